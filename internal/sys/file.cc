/*
 * Wraps the POSIX calls that write state files and directories, and turns each errno into an Error
 * whose text names the operation and the path. File owns one descriptor and can be moved to a new
 * owner. Its writes, the truncation that appendOnce uses to undo a failed append, sync and close
 * all report errors through pathError. createExclusive and appendDurably combine File::open with
 * these steps. ensureResolvesInside walks a directory path and checks its symbolic links without
 * changing anything. Every operation first asks one process-wide fault hook, which a
 * testing::ScopedFault installs for its lifetime, and fails with any non-zero errno the hook
 * returns.
 */
#include "internal/sys/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "internal/base/path.h"

namespace zskill::sys {

namespace {

// A function-local static, so every operation and every ScopedFault share one hook. The hook is
// empty until a ScopedFault installs one.
testing::FaultHook& faultHook() {
  static testing::FaultHook hook;
  return hook;
}

// Returns 0, meaning "no fault", whenever no hook is installed. Each caller makes this check
// before its real system call.
int injected(std::string_view op, std::string_view path) {
  const auto& hook = faultHook();
  return hook ? hook(op, path) : 0;
}

}  // namespace

namespace testing {
// The constructor stores the hook it displaced and the destructor puts it back, so nested scopes
// unwind to the hook that was active before each one.
ScopedFault::ScopedFault(FaultHook hook) : previous_(std::exchange(faultHook(), std::move(hook))) {}
ScopedFault::~ScopedFault() { faultHook() = std::move(previous_); }
int injected(std::string_view op, std::string_view path) { return sys::injected(op, path); }
}  // namespace testing

std::string errnoText(int err) {
  // strerrordesc_np gives null for an unknown value, which then reads "errno N".
  const char* desc = strerrordesc_np(err);
  std::string s = desc ? desc : "errno " + std::to_string(err);
  // Lowercases ASCII letters only. For example, "Input/output error" becomes "input/output error".
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  ErrorKind kind = ErrorKind::None;
  // Any other errno keeps the kind None, so callers can test only these two cases by kind.
  if (err == ENOENT) kind = ErrorKind::NotExist;
  if (err == EEXIST) kind = ErrorKind::Exist;
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(msg), kind);
}

Error openError(std::string_view path, int flags, int err) {
  // open(2) reports a final link refused under O_NOFOLLOW as ELOOP. Without that flag, ELOOP keeps
  // the system's own wording.
  if (err == ELOOP && (flags & O_NOFOLLOW) != 0)
    return Error(fmt::format("refusing to follow symbolic link {}: state files are never opened through a link", path));
  return pathError("open", path, err);
}

Status ensureResolvesInside(const std::string& root, const std::string& dir) {
  auto rel = base::relPath(root, dir);
  // A dir that is not lexically under root is refused before any entry is examined.
  if (!rel || !base::within(root, dir)) return failf("{} is not inside {}", dir, root);
  std::string resolvedRoot;
  std::string current = base::cleanPath(root);
  // A rel of "." means dir is root itself, so the loop does not run and root is not examined as a
  // link here.
  std::string_view rest = *rel == "." ? std::string_view() : std::string_view(*rel);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // Adds one component per pass. For a rel of ".zelvo/receipts/objects", current becomes
    // root/.zelvo, then root/.zelvo/receipts, and so on, and rest shrinks until it is empty.
    current = base::joinPath(current, rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing below can lead anywhere yet
      return fail(pathError("lstat", current, errno));
    }
    // An entry that is not a link lies where its parent lies, and every parent so far lies inside.
    if (!S_ISLNK(st.st_mode)) continue;
    // Root is resolved at most once, and only when the first link is met, so a path with no links
    // never calls realpath.
    if (resolvedRoot.empty()) {
      char* r = ::realpath(root.c_str(), nullptr);
      if (r == nullptr) return fail(pathError("realpath", root, errno));
      resolvedRoot = r;
      std::free(r);
    }
    // realpath resolves the whole path up to this entry, so links in earlier components are
    // followed as well.
    char* r = ::realpath(current.c_str(), nullptr);
    if (r == nullptr) {  // dangling, a loop, or not searchable: it may yet point inside, so say what is known
      const int err = errno;
      return failf("refusing to write through symbolic link {}: it cannot be resolved: {}", current, errnoText(err));
    }
    const std::string resolved = r;
    std::free(r);
    // Compares resolved paths. In the tests, a sibling directory whose name extends the root's,
    // such as real-x beside real, is refused.
    if (!base::within(resolvedRoot, resolved))
      return failf("refusing to write through symbolic link {}: it leads outside the skill directory {}", current,
                   resolvedRoot);
  }
  return {};
}

Result<File> File::open(const std::string& path, int flags, mode_t mode) {
  // A fault fails the call before any descriptor is opened.
  if (int e = injected("open", path)) return fail(pathError("open", path, e));
  int fd;
  do {
    // The open is retried while interrupted by a signal, so EINTR never reaches the caller.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(openError(path, flags, errno));
  return File(fd, path);
}

// The source is left holding -1, so its destructor does not close the descriptor that now belongs
// here.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor this object held is closed before it adopts the other one, so it is not
    // leaked.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::writeOnce(std::string_view data) {
  std::size_t len = data.size();
  if (int e = injected("write", path_)) {
    if (e != testing::kShortWrite) return fail(pathError("write", path_, e));
    // For the 10-byte "torn-line\n", only "torn-" is written. The check below compares against the
    // full size, so this is reported as a short write.
    len = data.size() / 2;
  }
  ssize_t n;
  do {
    n = ::write(fd_, data.data(), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(pathError("write", path_, errno));
  // Any count below data.size() is an error. There is no second write request.
  if (static_cast<std::size_t>(n) != data.size()) return fail(Error("write " + path_ + ": short write"));
  return {};
}

Status File::appendOnce(std::string_view data) {
  // Appends go to the end of the file, and the caller's lock keeps other writers out, so the length now is where
  // this write begins.
  struct stat before{};
  // The length before the write is where the undo cuts back to. If that length cannot be read,
  // nothing is written.
  if (::fstat(fd_, &before) != 0) return fail(pathError("stat", path_, errno));
  auto written = writeOnce(data);
  if (written) return {};
  Error writeError = std::move(written.error());
  struct stat after{};
  // An unchanged size means the failed write left nothing to undo, so only its error is returned.
  // If this fstat itself fails, the truncation is tried anyway.
  if (::fstat(fd_, &after) == 0 && after.st_size == before.st_size) return fail(std::move(writeError));
  // The truncation asks the hook as well, so tests can make the undo fail.
  int err = injected("truncate", path_);
  if (err == 0) {
    int rc;
    do rc = ::ftruncate(fd_, before.st_size);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
  }
  if (err != 0) return fail(Error::join({std::move(writeError), pathError("truncate", path_, err)}));
  // The cut-back file is flushed, so the undo is on storage before the write error is returned.
  if (auto st = sync(); !st) return fail(Error::join({std::move(writeError), std::move(st.error())}));
  return fail(std::move(writeError));
}

Status File::writeAll(std::string_view data) {
  if (int e = injected("write", path_)) {
    if (e != testing::kShortWrite) return fail(pathError("write", path_, e));
    data = data.substr(0, data.size() / 2);
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path_, errno));
    }
    // A zero-byte write would otherwise loop forever.
    if (n == 0) return fail(Error("write " + path_ + ": short write"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::sync() {
  if (int e = injected("sync", path_)) return fail(pathError("sync", path_, e));
  if (::fsync(fd_) != 0) return fail(pathError("sync", path_, errno));
  return {};
}

Status File::close() {
  // The field is cleared before closing, so neither a second close nor the destructor touches a
  // descriptor number that may since have been reused.
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return fail(pathError("close", path_, EBADF));
  int rc = ::close(fd);
  // errno is saved at once, before the hook call can change it.
  int err = errno;
  // The hook runs after the real close, so an injected failure still releases the descriptor.
  if (int e = injected("close", path_)) return fail(pathError("close", path_, e));
  // The descriptor is released even when close reports EINTR; it must not be closed again.
  if (rc != 0 && err != EINTR) return fail(pathError("close", path_, err));
  return {};
}

Status createExclusive(const std::string& path, mode_t mode) {
  // O_EXCL makes an existing name fail with EEXIST, which pathError gives the kind Exist.
  auto f = File::open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!f) return fail(f.error());
  return f->close();
}

Status appendDurably(const std::string& path, std::string_view line) {
  // Without O_CREAT, a missing file fails with ENOENT, which has the kind NotExist.
  auto f = File::open(path, O_WRONLY | O_APPEND);
  if (!f) return fail(f.error());
  if (auto st = f->appendOnce(line); !st) return st;
  return f->sync();  // the descriptor is closed by the destructor; a close failure is of no consequence here
}

Status mkdir(const std::string& path, mode_t mode) {
  if (int e = injected("mkdir", path)) return fail(pathError("mkdir", path, e));
  if (::mkdir(path.c_str(), mode) != 0) return fail(pathError("mkdir", path, errno));
  return {};
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first (trailing separators of path and of the parent are skipped).
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b/c/", end becomes 6 and the slash is found at 4, so the parent is "/a/b".
  std::size_t slash = path.rfind('/', end - 1);
  // A slash at 0 means the parent is "/", which is not recursed into. A name with no slash has no
  // parent to create.
  if (slash != std::string::npos && slash > 0) {
    std::size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    if (auto r = mkdirAll(path.substr(0, pend), mode); !r) return r;
  }
  if (auto r = mkdir(path, mode); !r) {
    // Lost a race with another creator, or the name ends in "." or "..": fine when a directory is there now.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return r;
  }
  return {};
}

Status chmod(const std::string& path, mode_t mode) {
  if (int e = injected("chmod", path)) return fail(pathError("chmod", path, e));
  if (::chmod(path.c_str(), mode) != 0) return fail(pathError("chmod", path, errno));
  return {};
}

}  // namespace zskill::sys
