/*
 * Holds an exclusive flock on a lock file for as long as a FileLock owns the descriptor. Moving
 * hands the descriptor to the new owner and leaves the source holding nothing. Release or
 * destruction unlocks and closes the descriptor.
 */
#include "internal/sys/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/sys/file.h"

namespace zskill::sys {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Any lock this object holds is dropped before it takes over o's.
    release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<FileLock> FileLock::acquire(const std::string& path) {
  int fd;
  // A lock file that is a symbolic link is refused: neither created nor re-moded through it.
  constexpr int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  do fd = ::open(path.c_str(), flags, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(openError(path, flags, errno));
  int r;
  // flock blocks until every other holder has released the file, and is retried when a signal
  // interrupts it.
  do r = ::flock(fd, LOCK_EX);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    ::close(fd);
    return fail(pathError("flock", path, e));
  }
  (void)::fchmod(fd, 0600);
  FileLock l;
  l.fd_ = fd;
  l.path_ = path;
  return l;
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // Setting -1 makes any later release or the destructor do nothing.
    fd_ = -1;
  }
}

}  // namespace zskill::sys
