#include "internal/sys/publish.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/sys/file.h"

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

// A temporary file that is removed when it goes out of scope, unless release() says its name is gone.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  Status create(const std::string& dir, const std::string& prefix) {
    std::string pattern = dir + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) return fail(pathError("open", pattern, errno));
    fd_ = fd;
    name_ = buf.data();
    return {};
  }
  // Sets the mode, writes the bytes, optionally fsyncs, and closes.
  Status fill(std::string_view bytes, unsigned mode, bool sync) {
    if (::fchmod(fd_, mode) != 0) return fail(pathError("chmod", name_, errno));
    if (auto st = writeAll(fd_, name_, bytes); !st) return st;
    if (sync && ::fsync(fd_) != 0) return fail(pathError("sync", name_, errno));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(pathError("close", name_, errno));
    return {};
  }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(pathError("open", path, errno));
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
  if (auto existing = readFile(path)) {
    if (*existing == bytes) return {};
    return fail(collision());
  } else if (!existing.error().is(ErrorKind::NotExist)) {
    return fail(existing.error());
  }

  std::string dir = dirOf(path);
  TempFile tmp;
  if (auto st = tmp.create(dir, options.tempPrefix); !st) return st;
  if (auto st = tmp.fill(bytes, 0600, true); !st) return st;

  int rc;
  do rc = ::link(tmp.name().c_str(), path.c_str());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error linkErr = pathError2("link", tmp.name(), path, errno);
    auto existing = readFile(path);
    if (!existing) return fail(std::move(linkErr));
    if (*existing == bytes) return {};
    return fail(options.collisionAfterLostRace ? collision() : std::move(linkErr));
  }
  return syncDir(dir);
}

Status writeReplace(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
  std::string dir = dirOf(path);
  TempFile tmp;
  if (auto st = tmp.create(dir, options.tempPrefix); !st) return st;
  if (auto st = tmp.fill(bytes, options.mode, options.durable); !st) return st;
  if (::rename(tmp.name().c_str(), path.c_str()) != 0) return fail(pathError2("rename", tmp.name(), path, errno));
  if (options.durable) return syncDir(dir);
  return {};
}

}  // namespace zskill::sys
