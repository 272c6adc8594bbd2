#include "internal/sys/publish.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/sys/file.h"
#include "internal/sys/temp.h"

namespace zskill::sys {
namespace {

// "<op> <from> <to>: <reason>" for operations on two names (link, rename).
Error pathError2(std::string_view op, std::string_view from, std::string_view to, int err) {
  return pathError(op, fmt::format("{} {}", from, to), err);
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, const std::string& name, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", name, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A temporary file that is removed when it goes out of scope. A named one is held under its lock
// (createLockedTemp) until then, so that a later writer can remove it when this one is killed first; an unnamed
// one (O_TMPFILE) has no name at all until it is linked into place, so a killed writer leaves nothing behind.
class PublishTemp {
 public:
  ~PublishTemp() {
    if (!name_.empty()) ::unlink(name_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  // A named file in dir after the pattern prefix + "*"; temporaries of that pattern whose writers were killed
  // are removed first.
  Status create(const std::string& dir, const std::string& prefix) {
    removeAbandonedTemps(dir, prefix + "*");
    auto f = createLockedTemp(dir, prefix + "*");
    if (!f) return fail(f.error());
    fd_ = f->fd;
    name_ = f->path;
    return {};
  }
  // An unnamed file in dir; false when the file system offers none (the caller then uses create).
  bool createUnnamed(const std::string& dir) {
    // The link into place goes through /proc/self/fd; without it there is no way to name the file.
    if (::access("/proc/self/fd", X_OK) != 0) return false;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fd_ = fd;
    unnamedIn_ = dir;
    return true;
  }
  // Sets the mode, writes the bytes and optionally fsyncs. The file stays open (and a named one locked) until it
  // has been linked or renamed into place and the PublishTemp goes out of scope.
  Status fill(std::string_view bytes, unsigned mode, bool sync) {
    const std::string shown = this->shown();
    if (::fchmod(fd_, mode) != 0) return fail(pathError("chmod", shown, errno));
    if (auto st = writeAll(fd_, shown, bytes); !st) return st;
    if (!sync) return {};
    if (int e = testing::injected("sync", shown)) return fail(pathError("sync", shown, e));
    if (::fsync(fd_) != 0) return fail(pathError("sync", shown, errno));
    return {};
  }
  // Links the file to target (retried when interrupted); gives 0 or the errno of the link.
  int linkTo(const std::string& target) {
    int rc;
    if (name_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      do rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
      while (rc != 0 && errno == EINTR);
    } else {
      do rc = ::link(name_.c_str(), target.c_str());
      while (rc != 0 && errno == EINTR);
    }
    return rc == 0 ? 0 : errno;
  }
  const std::string& name() const { return name_; }
  // The name shown in errors: the temporary name, or the directory of an unnamed file.
  std::string shown() const { return name_.empty() ? unnamedIn_ : name_; }

 private:
  int fd_ = -1;
  std::string name_;
  std::string unnamedIn_;
};

}  // namespace

namespace {

Result<std::string> readFileFlags(const std::string& path, int flags) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(openError(path, flags, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) { return readFileFlags(path, 0); }

Result<std::string> readFileNoFollow(const std::string& path) { return readFileFlags(path, O_NOFOLLOW); }

Status secureMkdirAll(const std::string& dir) {
  std::string path = dir.empty() ? "." : dir;
  if (auto st = mkdirAll(path, 0700); !st) return st;
  if (::chmod(path.c_str(), 0700) != 0) return fail(pathError("chmod", path, errno));
  return {};
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", dir, errno));
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("sync", dir, err));
  }
  ::close(fd);
  return {};
}

Status writeOnce(const std::string& path, std::string_view bytes, const CreateOnceOptions& options) {
  auto collision = [&]() {
    return options.collision ? options.collision(path) : Error(fmt::format("content collision at {}", path));
  };
  if (auto existing = readFileNoFollow(path)) {
    if (*existing == bytes) return {};
    return fail(collision());
  } else if (!existing.error().is(ErrorKind::NotExist)) {
    return fail(existing.error());
  }

  std::string dir = dirOf(path);
  PublishTemp tmp;
  if (!tmp.createUnnamed(dir))
    if (auto st = tmp.create(dir, options.tempPrefix); !st) return st;
  if (auto st = tmp.fill(bytes, 0600, true); !st) return st;

  if (int err = tmp.linkTo(path); err != 0) {
    Error linkErr = pathError2("link", tmp.shown(), path, err);
    auto existing = readFileNoFollow(path);
    if (!existing) return fail(std::move(linkErr));
    if (*existing == bytes) return {};
    return fail(options.collisionAfterLostRace ? collision() : std::move(linkErr));
  }
  return syncDir(dir);
}

Status writeReplace(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
  std::string dir = dirOf(path);
  PublishTemp tmp;
  if (auto st = tmp.create(dir, options.tempPrefix); !st) return st;
  if (auto st = tmp.fill(bytes, options.mode, options.durable); !st) return st;
  if (::rename(tmp.name().c_str(), path.c_str()) != 0) return fail(pathError2("rename", tmp.name(), path, errno));
  if (options.durable) return syncDir(dir);
  return {};
}

}  // namespace zskill::sys
