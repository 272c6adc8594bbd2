/*
 * Decides which directory is a workflow's project root and keeps project writes inside it.
 * findWorkflowRoot builds on findRepoRoot, which tries three sources in turn: an explicit root
 * option, then the root of a running repository-local runtime, then the nearest .git found walking
 * upward. The runtime's location comes from ZELVO_LAUNCHER_PATH or the replaceable executablePath
 * hook. resolveSymlinks and currentDir supply real paths for these checks. ensureContainedWrite
 * pairs a lexical within test on the target with a second test on its nearest existing ancestor,
 * symbolic links resolved.
 */
#include "cmd/zskill/root.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "cmd/zskill/localruntime.h"
#include "cmd/zskill/skillmeta.h"
#include "internal/sys/file.h"

namespace zskill::cmd {

namespace {

Result<std::string> osExecutablePath() {
#if defined(__APPLE__)
  // The first call, with size 0, fails but stores the needed length in size. The second call fills
  // a buffer of that length. The strlen trim then drops any trailing NUL bytes.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return failf("executable path: buffer too small");
  buf.resize(std::strlen(buf.c_str()));
  return base::absPath(buf);
#else
  std::vector<char> buf(PATH_MAX);
  while (true) {
    // readlink neither NUL-terminates nor reports truncation, so a result that fills the whole
    // buffer may be cut. The buffer doubles and the call is retried: with PATH_MAX 4096, n == 4096
    // leads to a retry with 8192 bytes.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(sys::pathError("readlink", "/proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
#endif
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Tests can replace this hook; an empty function is treated as an unknown path below.
std::function<Result<std::string>()> executablePath = osExecutablePath;

std::string launcherPathOverride() {
  const char* v = std::getenv("ZELVO_LAUNCHER_PATH");
  return v ? std::string(trimSpace(v)) : std::string();
}

std::optional<std::string> repositoryRootFromLocalRuntime() {
  std::string exe = launcherPathOverride();
  if (exe.empty()) {
    // Any failure to learn the executable path only means "not a local runtime"; it is never
    // reported as an error.
    auto p = executablePath ? executablePath() : failf("executable path unknown");
    if (!p) return std::nullopt;
    exe = *p;
  }
  auto abs = base::absPath(exe);
  if (!abs) return std::nullopt;
  const std::string name = lowerCase(base::baseName(*abs));
  // The name is lowercased before comparing, so "ZSkill.EXE" matches as well.
  if (name != "zskill" && name != "zskill.exe") return std::nullopt;
  const std::string bin = base::dirName(*abs);
  const std::string zelvo = base::dirName(bin);
  // For example, /repo/.zelvo/bin/zskill gives bin=/repo/.zelvo/bin and zelvo=/repo/.zelvo, so the
  // result is /repo.
  if (base::baseName(bin) != "bin" || base::baseName(zelvo) != ".zelvo") return std::nullopt;
  return base::dirName(zelvo);
}

Result<std::string> findRepoRoot(std::string_view start, std::string_view rootOption) {
  if (!rootOption.empty()) {
    auto abs = base::absPath(rootOption);
    if (!abs) return fail(abs.error());
    struct stat st;
    if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return failf("repository root {} is not a directory", *abs);
    return *abs;
  }
  // The runtime's root is used only when the start directory lies within it; otherwise the search
  // falls through to the .git walk.
  if (auto runtimeRoot = repositoryRootFromLocalRuntime(); runtimeRoot && base::within(*runtimeRoot, start))
    return base::cleanPath(*runtimeRoot);
  std::string path = base::cleanPath(start);
  while (true) {
    if (exists(base::joinPath(path, ".git"))) return path;
    std::string parent = base::dirName(path);
    // dirName returns its argument unchanged at the top ("/" or "."), so this ends the walk with
    // an error instead of looping.
    if (parent == path) return failf("cannot find repository root from {}; pass --root", start);
    path = std::move(parent);
  }
}

Result<std::string> currentDir() {
  std::vector<char> buf(PATH_MAX);
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles until the path
  // fits; any other errno is reported.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return failf("getwd: {}", sys::errnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> resolveSymlinks(std::string_view path) {
  const std::string p(path.empty() ? "." : path);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return fail(sys::pathError("lstat", p, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::string> findWorkflowRoot(std::string_view skillDir, std::string_view rootOption,
                                     std::string_view language) {
  auto root = findRepoRoot(skillDir, rootOption);
  if (root) return root;
  // The current-directory fallback applies only to TypeScript and Python workflows without --root;
  // every other failure is returned as it was.
  if (!rootOption.empty() || (language != "typescript" && language != "python")) return root;
  auto cwd = currentDir();
  if (!cwd) return root;
  auto resolvedCwd = resolveSymlinks(*cwd);
  if (!resolvedCwd) return fail(Error::wrap("resolve current directory", resolvedCwd.error()));
  auto resolvedSkill = resolveSymlinks(skillDir);
  if (!resolvedSkill) return fail(Error::wrap("resolve skill directory", resolvedSkill.error()));
  if (base::within(*resolvedCwd, *resolvedSkill)) return base::cleanPath(*resolvedCwd);
  return root;
}

Status ensureContainedWrite(std::string_view root, std::string_view path) {
  if (!base::within(root, path)) return failf("adapter path escapes repository: {}", path);
  std::string current(path);
  while (true) {
    struct stat st;
    // Climbs until some ancestor exists. lstat counts a dangling link as existing, and resolving
    // it below then fails.
    if (::lstat(current.c_str(), &st) == 0) break;
    const int err = errno;
    if (err != ENOENT) return fail(sys::pathError("lstat", current, err));
    std::string parent = base::dirName(current);
    if (parent == current) return failf("cannot resolve adapter path {}", path);
    current = std::move(parent);
  }
  auto resolved = resolveSymlinks(current);
  if (!resolved) return fail(resolved.error());
  // This second check catches an existing ancestor that is a symbolic link pointing out of root,
  // which the lexical test above cannot see.
  if (!base::within(root, *resolved)) return failf("adapter path resolves outside repository: {}", path);
  return {};
}

}  // namespace zskill::cmd
