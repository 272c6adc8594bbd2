/*
 * Creates uniquely named temporary files and directories and sweeps away abandoned ones. tryNames
 * splits the pattern at its last "*", puts 10 random hex digits (5 bytes) there, and calls a
 * creation callback until a name is not already taken. createTemp passes an O_EXCL open and
 * makeTempDir passes mkdir. createLockedTemp adds an exclusive flock, which pairs with
 * removeAbandonedTemps: a sweep deletes only files whose lock it can take without waiting, so a
 * file whose holder is alive is never removed.
 */
#include "internal/sys/temp.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "internal/sys/file.h"
#include "internal/sys/random.h"

namespace zskill::sys {
namespace {

struct Pattern {
  std::string prefix, suffix;
};

// "j-*.json" gives prefix "j-" and suffix ".json"; a pattern without "*" gives an empty suffix, so
// the random part is appended.
Result<Pattern> splitPattern(std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos)
    return failf("pattern contains path separator: {}", std::string(pattern));
  auto star = pattern.rfind('*');
  if (star == std::string_view::npos) return Pattern{std::string(pattern), ""};
  return Pattern{std::string(pattern.substr(0, star)), std::string(pattern.substr(star + 1))};
}

std::string joinDir(std::string_view dir) {
  std::string d = dir.empty() ? tempDir() : std::string(dir);
  // "/tmp/" becomes "/tmp", so the joined name has no "//"; a lone "/" is kept because its size is
  // 1.
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Tries names until one can be created; create gives 0 or an errno.
template <class F>
Result<std::string> tryNames(std::string_view dir, std::string_view pattern, F create) {
  auto p = splitPattern(pattern);
  if (!p) return fail(p.error());
  std::string d = joinDir(dir);
  int lastErr = EEXIST;
  std::string path;
  // Only EEXIST, a name already taken, leads to another try, for at most 10000 tries. Any other
  // errno stops at once. The error reads "open <last path>: <reason>", which makeTempDir renames.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto r = randomHex(5);
    if (!r) return fail(r.error());
    path = d + "/" + p->prefix + *r + p->suffix;
    int e = create(path);
    if (e == 0) return path;
    lastErr = e;
    if (e != EEXIST) break;
  }
  return fail(pathError("open", path, lastErr));
}

}  // namespace

std::string tempDir() {
  const char* t = getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

Result<TempFile> createTemp(std::string_view dir, std::string_view pattern) {
  int fd = -1;
  auto path = tryNames(dir, pattern, [&](const std::string& p) {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd < 0 ? errno : 0;
  });
  if (!path) return fail(path.error());
  return TempFile{*path, fd};
}

Result<TempFile> createLockedTemp(std::string_view dir, std::string_view pattern) {
  for (;;) {
    auto f = createTemp(dir, pattern);
    if (!f) return f;
    int rc;
    // This is a blocking lock, retried when a signal interrupts it. A failure closes and unlinks
    // the new file, so nothing is left behind.
    do rc = ::flock(f->fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(f->fd);
      ::unlink(f->path.c_str());
      return fail(pathError("lock", f->path, err));
    }
    // Between creation and locking, a sweep may have taken the unlocked file for an abandoned one and removed it:
    // then the name no longer leads to this file, and a new one is made.
    struct stat byName, byFd;
    if (::stat(f->path.c_str(), &byName) == 0 && ::fstat(f->fd, &byFd) == 0 && byName.st_dev == byFd.st_dev &&
        byName.st_ino == byFd.st_ino)
      return f;
    ::close(f->fd);
  }
}

void removeAbandonedTemps(std::string_view dir, std::string_view pattern, std::chrono::seconds olderThan) {
  auto p = splitPattern(pattern);
  if (!p) return;
  const std::string d = joinDir(dir);
  DIR* listing = ::opendir(d.c_str());
  if (listing == nullptr) return;
  const uid_t me = ::geteuid();
  // With olderThan 60 s at time T, only files last modified at or before T-60 qualify; the default
  // 0 lets any file not dated in the future qualify.
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(olderThan.count());
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    // The name must be longer than prefix plus suffix, so the random part is not empty: "j-.json"
    // is skipped for "j-*.json".
    if (name.size() <= p->prefix.size() + p->suffix.size() || !name.starts_with(p->prefix) ||
        !name.ends_with(p->suffix))
      continue;
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from hanging on a FIFO. A
    // read-only descriptor is enough for flock.
    int fd = ::openat(::dirfd(listing), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat byFd, byName;
    // Ownership, type and age are checked through the descriptor. A non-blocking lock then fails
    // for a file whose creator still holds it. Last, the name must still lead to the same device
    // and inode, so the unlink removes the file that was inspected and not a file put under that
    // name meanwhile. The lock is held until close.
    if (::fstat(fd, &byFd) == 0 && S_ISREG(byFd.st_mode) && byFd.st_uid == me && byFd.st_mtime <= cutoff &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(::dirfd(listing), e->d_name, &byName, AT_SYMLINK_NOFOLLOW) == 0 && byName.st_dev == byFd.st_dev &&
        byName.st_ino == byFd.st_ino)
      ::unlinkat(::dirfd(listing), e->d_name, 0);
    ::close(fd);
  }
  ::closedir(listing);
}

Result<std::string> makeTempDir(std::string_view dir, std::string_view pattern) {
  auto path = tryNames(dir, pattern, [&](const std::string& p) { return ::mkdir(p.c_str(), 0700) < 0 ? errno : 0; });
  if (!path) {
    // mkdir's failures read better as "mkdir": rebuild the message.
    const std::string& m = path.error().message();
    // Swaps the 5-character "open " for "mkdir " and keeps the error kind, so callers can still
    // test for NotExist.
    if (m.rfind("open ", 0) == 0) return fail(Error("mkdir " + m.substr(5), path.error().kind()));
    return fail(path.error());
  }
  return *path;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than given: the loop advances past what was written and retries
    // when interrupted. Empty data succeeds without a call.
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

}  // namespace zskill::sys
