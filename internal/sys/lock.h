// Exclusive advisory whole-file locks (flock) on lock files of mode 0600.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace zskill::sys {

// Holds an exclusive flock on a file until destroyed (or release()d). Move-only.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Opens path for reading, creating it with mode 0600 when absent, and waits without a time limit for the
  // exclusive lock; then sets the file's mode to 0600 (a failure of that is ignored). The file is never removed.
  // A final symbolic link is not followed (see openError). Errors: "open <path>: <reason>" or
  // "flock <path>: <reason>".
  static Result<FileLock> acquire(const std::string& path);

  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace zskill::sys
