/*
 * Locates, verifies and installs the repository-local runtime executable under <root>/.zelvo/bin.
 * verifyLocalRuntime checks that the file exists and is regular, then asks it for its version
 * through the replaceable runtimeVersionOf hook and compares the answer exactly. On failure it
 * reports the install command from localRuntimeInstallCommandFor. pinRuntimeAtRoot works in the
 * other direction. It copies the running executable into the repository, but only after its
 * version probe matches runtimeVersion() and ensureLocalStateContained shows that .zelvo cannot
 * lead outside the root. ensureLocalStateIgnored then gives .zelvo an ignore file.
 */
#include "cmd/zskill/localruntime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "cmd/zskill/root.h"
#include "cmd/zskill/skillmeta.h"
#include "cmd/zskill/version.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/sys/file.h"
#include "internal/sys/process.h"
#include "internal/sys/publish.h"
#include "internal/sys/temp.h"

namespace zskill::cmd {

std::string runtimeCommandPackage() { return std::string(kRuntimeModulePath) + "/cmd/zskill"; }

std::string runtimeSDKPackage() { return std::string(kRuntimeModulePath) + "/zelvo"; }

std::string localRuntimePath(std::string_view root) { return base::joinPath(root, ".zelvo", "bin", "zskill"); }

std::function<Result<std::string>(const std::string& path)> runtimeVersionOf = probeRuntimeVersion;

// Example: output "zskill v1.4.0 linux\n" trims and splits into three words and yields "1.4.0".
// Output "1.4.0" has one word and fails. Only one leading "v" is dropped.
Result<std::string> parseVersionLine(const std::string& path, std::string_view output) {
  const std::string_view trimmed = trimSpace(output);
  const std::vector<std::string_view> words = splitSpace(trimmed);
  if (words.size() < 2 || words[0] != "zskill")
    return failf("{} returned an invalid version line: {}", path, base::quote(trimmed));
  std::string_view v = words[1];
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

Result<std::string> probeRuntimeVersion(const std::string& path) {
  // Standard output and error share one pipe, so their lines keep the order they were written in.
  sys::ProcessSpec proc;
  proc.argv = {path, "version"};
  proc.stdoutMode = sys::Output::Capture;
  proc.stderrMode = sys::Output::Stdout;
  auto res = sys::run(proc);
  // A launch failure leaves no output and takes its status from the run error. A program that ran
  // but failed keeps its collected output, which is appended to the message, e.g. "run /r/zskill
  // version: exit status 2: <output>".
  const std::string collected = res ? res->stdoutData : std::string();
  Status status = res ? res->status : Status(fail(res.error()));
  if (!status) {
    Error e(fmt::format("run {} version: {}: {}", path, status.error().message(), trimSpace(collected)));
    e.withCause(status.error());
    return fail(std::move(e));
  }
  return parseVersionLine(path, collected);
}

Status verifyLocalRuntime(const std::string& path, std::string_view version, std::string_view language) {
  // Built before any check so every failure message below can carry the same repair command.
  const std::string repair = localRuntimeInstallCommandFor(language, version, targetOS());
  struct stat st;
  // stat follows symbolic links, so a link to a regular executable is accepted, while ENOENT
  // (including a dangling link) is reported as a missing runtime.
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return failf("{} workflow needs Zelvo {} at {}; repair: {}", language, version, path, repair);
    return fail(sys::pathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) return failf("repository-local Zelvo runtime is not a regular file: {}", path);
  auto probed = runtimeVersionOf(path);
  if (!probed) return fail(Error::wrap("repository-local Zelvo runtime is unusable", probed.error()));
  // Exact string comparison: "1.4.0" does not match "v1.4.0" or "1.4".
  if (*probed != version)
    return failf("repository-local Zelvo runtime version is {}, but this workflow needs {}; repair: {}", *probed,
                 version, repair);
  return {};
}

std::string localRuntimeInstallCommandFor(std::string_view language, std::string_view version, std::string_view os) {
  if (language == "go" && os == "windows")
    return fmt::format(
        "New-Item -ItemType Directory -Force .zelvo\\bin | Out-Null; $env:GOBIN=\"$PWD\\.zelvo\\bin\"; "
        "$env:GOPROXY=\"{},direct\"; go install {}@v{}",
        kGoModuleProxy, runtimeCommandPackage(), version);
  if (language == "go")
    return fmt::format("mkdir -p .zelvo/bin && GOBIN=\"$PWD/.zelvo/bin\" GOPROXY={},direct go install {}@v{}",
                       kGoModuleProxy, runtimeCommandPackage(), version);
  // Any language other than go or rust falls through to the generic hint below.
  if (language == "rust") return fmt::format("cargo install zelvoskill@{} --root .zelvo --locked", version);
  return "install the matching Zelvo package";
}

std::string packageVersion() {
  std::string v = runtimeVersion();
  // A runtime version that isSemanticVersion rejects, such as a development build label, is
  // reported as "0.0.0".
  return isSemanticVersion(v) ? v : "0.0.0";
}

std::string lowerCase(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 1;
    char32_t r = base::decodeRune(s, i, w);
    // An undecodable byte is copied through unchanged. Decoded characters are re-encoded after
    // lower-casing, so the output length can differ from the input.
    if (r == base::kInvalidRune) {
      out.push_back(s[i]);
    } else {
      utf8proc_uint8_t enc[4];
      auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)), enc);
      out.append(reinterpret_cast<const char*>(enc), static_cast<std::size_t>(n));
    }
    i += w;
  }
  return out;
}

Status ensureLocalStateContained(std::string_view root) {
  std::optional<std::string> resolvedRoot;
  // .zelvo is checked before .zelvo/bin. If .zelvo is missing, or is a file (ENOTDIR), bin cannot
  // exist, and the early success below ends the loop.
  for (const std::string& dir : {base::joinPath(root, ".zelvo"), base::joinPath(root, ".zelvo", "bin")}) {
    struct stat info;
    if (::lstat(dir.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing below can lead anywhere yet
      return fail(sys::pathError("lstat", dir, errno));
    }
    // The root is resolved lazily, only once some entry exists, and compared in resolved form.
    // That way a root reached through a link of its own still contains its own plain
    // subdirectories.
    if (!resolvedRoot) {
      auto r = resolveSymlinks(root);
      if (!r) return fail(std::move(r.error()));
      resolvedRoot = std::move(*r);
    }
    // A link that cannot be resolved (dangling, or a loop) cannot be shown to stay inside either.
    auto resolved = resolveSymlinks(dir);
    if (!resolved || !base::within(*resolvedRoot, *resolved))
      return failf("refusing to write through symbolic link {}: it leads outside the repository {}", dir,
                   *resolvedRoot);
  }
  return {};
}

Status ensureLocalStateIgnored(std::string_view root) {
  // Containment is checked before mkdirAll so no directory is created through a link that leaves
  // the repository.
  if (auto st = ensureLocalStateContained(root); !st) return st;
  const std::string dir = base::joinPath(root, ".zelvo");
  if (auto st = sys::mkdirAll(dir, 0755); !st) return st;
  const std::string path = base::joinPath(dir, ".gitignore");
  struct stat info;
  // lstat: a symbolic link of that name counts as present and is never written through.
  if (::lstat(path.c_str(), &info) == 0) return {};
  if (errno != ENOENT) return fail(sys::pathError("lstat", path, errno));
  // O_EXCL and O_NOFOLLOW make the open fail rather than overwrite or follow anything created at
  // that name after the lstat.
  auto file = sys::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!file) return fail(file.error());
  if (auto st = file->writeAll("*\n"); !st) return st;
  return file->close();
}

Status pinRuntimeAtRoot(std::string_view root, std::ostream& out) {
  // The launcher override takes precedence. The executablePath hook is consulted only when it is
  // empty, and an unset hook is an error.
  std::string source = launcherPathOverride();
  if (source.empty()) {
    auto exe = executablePath ? executablePath() : failf("executable path unknown");
    if (!exe) return fail(Error::wrap("locate current Zelvo runtime", exe.error()));
    source = *exe;
  }
  auto absSource = base::absPath(source);
  if (!absSource) return fail(Error::wrap("resolve current Zelvo runtime", absSource.error()));
  const std::string name = lowerCase(base::baseName(*absSource));
  // Any other name returns success before anything is probed or written, so no .zelvo directory
  // appears.
  if (name != "zskill" && name != "zskill.exe") return {};

  const std::string target = localRuntimePath(root);
  // Running from the pinned copy itself: nothing is probed or copied, because copying a file onto
  // itself through a temporary is pointless.
  if (base::cleanPath(*absSource) == base::cleanPath(target)) return ensureLocalStateIgnored(root);

  auto version = runtimeVersionOf(*absSource);
  if (!version) return fail(Error::wrap("verify current Zelvo runtime", version.error()));
  if (*version != runtimeVersion())
    return failf("current Zelvo launcher version is {}, but the runtime is {}", *version, runtimeVersion());
  // The whole executable is read into memory before the target directory is touched, so a read
  // failure leaves an earlier pin intact.
  auto bytes = sys::readFile(*absSource);
  if (!bytes) return fail(Error::wrap("read current Zelvo runtime", bytes.error()));

  const std::string dir = base::dirName(target);
  if (auto st = ensureLocalStateContained(root); !st) return st;
  if (auto st = sys::mkdirAll(dir, 0755); !st) return st;
  // The temporary lives in the target directory, so the rename below stays on one file system and
  // replaces the target whole.
  auto tmp = sys::createTemp(dir, ".zskill-pin-*");
  if (!tmp) return fail(tmp.error());
  // Runs on every return. It closes the descriptor unless it was handed off, and unlinks the
  // temporary; after a successful rename that name no longer exists.
  struct Cleanup {
    sys::TempFile& f;
    ~Cleanup() {
      if (f.fd >= 0) ::close(f.fd);
      ::unlink(f.path.c_str());
    }
  } cleanup{*tmp};
  if (auto st = sys::writeAll(tmp->fd, *bytes, tmp->path); !st) return st;
  if (::fchmod(tmp->fd, 0755) != 0) return fail(sys::pathError("chmod", tmp->path, errno));
  const int fd = tmp->fd;
  // Cleared before close so Cleanup never closes the same descriptor a second time, even when
  // close fails.
  tmp->fd = -1;
  if (::close(fd) != 0) return fail(sys::pathError("close", tmp->path, errno));
  if (::rename(tmp->path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return fail(Error::wrap("pin repository-local Zelvo runtime",
                            Error(fmt::format("rename {} {}: {}", tmp->path, target, sys::errnoText(err)))));
  }
  if (auto st = ensureLocalStateIgnored(root); !st) return st;
  out << "init: pinned Zelvo " << *version << " at " << target << "\n";
  return {};
}

Status pinCurrentRuntime(std::string_view dir, std::ostream& out) {
  auto root = findRepoRoot(dir, "");
  // Outside any repository there is nothing to pin, which counts as success.
  if (!root) return {};
  return pinRuntimeAtRoot(*root, out);
}

}  // namespace zskill::cmd
