// File primitives with errors written as "<operation> <path>: <reason>" (reason in lower case).
//
// A missing file or directory gives an error of kind ErrorKind::NotExist, a name taken by exclusive creation one
// of kind ErrorKind::Exist; callers test the kind, never the text.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace zskill::sys {

// "<op> <path>: <reason>" for an errno value, with the kind NotExist (ENOENT) or Exist (EEXIST) where it applies.
Error pathError(std::string_view op, std::string_view path, int err);

// The lower-case text of an errno value, e.g. "no such file or directory".
std::string errnoText(int err);

// The error of an open(2) of path with flags that failed with err: pathError("open", ...), except that a final
// symbolic link refused by O_NOFOLLOW reads "refusing to follow symbolic link <path>: state files are never opened
// through a link".
Error openError(std::string_view path, int flags, int err);

// Refuses, naming the link, when a symbolic link on the way from root down to dir (dir included) resolves outside
// root: "refusing to write through symbolic link <link>: it leads outside the skill directory <root resolved>".
// root is the directory that holds the state (a skill directory) and dir lies lexically inside it. A link that
// cannot be resolved (dangling, or a loop) is refused too, as "refusing to write through symbolic link <link>: it
// cannot be resolved: <reason>". Entries that do not exist yet are not examined: what is created later is created
// inside the last one that exists. Nothing is created or changed.
Status ensureResolvesInside(const std::string& root, const std::string& dir);

// An open file descriptor that is closed (errors ignored) when it goes out of scope.
class File {
 public:
  // open(2) with the given flags and mode (O_CLOEXEC is always added); errors are "open <path>: <reason>" (see
  // openError).
  static Result<File> open(const std::string& path, int flags, mode_t mode = 0);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // One write request for the whole of data; fewer bytes written is the error "write <path>: short write".
  Status writeOnce(std::string_view data);
  // Appends data with one write request to a file opened in append mode, by a caller that holds the lock its
  // appends are serialised by. A write that fails or writes short leaves the file as it was: it is cut back to its
  // length before the write and flushed, and the write error is returned; when that cannot be done, the error of the
  // truncation or of its flush is joined after the write error. A successful write is not flushed (see sync).
  Status appendOnce(std::string_view data);
  // Writes all of data, repeating the request after partial writes.
  Status writeAll(std::string_view data);
  // fsync(2); errors are "sync <path>: <reason>".
  Status sync();
  // Closes the descriptor and reports the failure of close(2); the File is empty afterwards.
  Status close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Reading a whole file and flushing a directory (readFile, syncDir) live in publish.h with the same error form.

// Creates path exclusively (write-only, must not exist) with mode, then closes it. An existing name gives an
// error of kind Exist ("open <path>: file exists").
Status createExclusive(const std::string& path, mode_t mode);

// Appends line to the existing file path: opened write-only in append mode without creating it, written with one
// write request (undone when it fails, see File::appendOnce), flushed to stable storage, closed (a failure to close
// is ignored).
Status appendDurably(const std::string& path, std::string_view line);

// Creates path and every missing parent with mode (subject to the umask); an existing directory is success.
// A name that exists as something else fails with "mkdir <path>: not a directory".
Status mkdirAll(const std::string& path, mode_t mode);

// Creates one directory with mode; errors are "mkdir <path>: <reason>" (kind Exist when it exists).
Status mkdir(const std::string& path, mode_t mode);

// Sets the permission bits of path; errors are "chmod <path>: <reason>".
Status chmod(const std::string& path, mode_t mode);

// Fault injection for tests: while a ScopedFault is alive, every file operation of this module first asks the
// hook (operation name: "open", "write", "sync", "truncate", "close", "mkdir", "chmod"; and the path). A non-zero
// errno makes that operation fail with it without doing anything; for "write", kShortWrite writes only the first
// half of the data and reports a short write. The flush of a create-once or replacing write (publish.h) asks the
// hook too, as "sync" of the name it shows in errors.
namespace testing {
inline constexpr int kShortWrite = -1;
using FaultHook = std::function<int(std::string_view op, std::string_view path)>;
class ScopedFault {
 public:
  explicit ScopedFault(FaultHook hook);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  FaultHook previous_;
};
// The hook's answer for op on path: 0 when no ScopedFault is alive. For the other file modules of this library.
int injected(std::string_view op, std::string_view path);
}  // namespace testing

}  // namespace zskill::sys
