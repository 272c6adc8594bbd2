#include "internal/sys/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zskill::sys {
namespace {

Error osError(const std::string& op, const std::string& path, int err) {
  std::string s = strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  ErrorKind k = err == ENOENT ? ErrorKind::NotExist : ErrorKind::None;
  return Error(op + " " + path + ": " + s, k);
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<FileLock> FileLock::acquire(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError("open", path, errno));
  int r;
  do r = ::flock(fd, LOCK_EX);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    ::close(fd);
    return fail(osError("flock", path, e));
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
    fd_ = -1;
  }
}

}  // namespace zskill::sys
