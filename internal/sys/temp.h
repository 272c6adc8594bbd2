// Temporary files and directories named after a pattern.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zskill::sys {

// The system temporary directory: $TMPDIR when set and not empty, otherwise "/tmp".
std::string tempDir();

// A created temporary file, open for writing.
struct TempFile {
  std::string path;
  int fd = -1;
};

// Creates a new file of mode 0600 in dir (the system temporary directory when empty) whose name is the pattern
// with its last "*" replaced by a random part (appended when the pattern has no "*"), e.g. "zelvo-journal-*.json".
// A pattern holding "/" is refused. The caller closes fd and removes the file.
Result<TempFile> createTemp(std::string_view dir, std::string_view pattern);

// As createTemp, and the file is held under an exclusive advisory lock (flock) for as long as fd stays open, so
// that removeAbandonedTemps can tell it from a file whose creator ended without removing it. The caller removes
// the file before closing fd.
Result<TempFile> createLockedTemp(std::string_view dir, std::string_view pattern);

// Removes the files of dir (the system temporary directory when empty) named after pattern, owned by this user,
// locked by nobody and last modified at least olderThan ago: those that createLockedTemp made for a process that was
// killed before it could remove them. The age spares the files of writers that do not lock theirs (an earlier
// version of this program sharing the directory). Failures are ignored; a file in use is never touched.
void removeAbandonedTemps(std::string_view dir, std::string_view pattern,
                          std::chrono::seconds olderThan = std::chrono::seconds(0));

// Creates a new directory of mode 0700 named like createTemp's files; gives its path.
Result<std::string> makeTempDir(std::string_view dir, std::string_view pattern);

// Writes all bytes to fd. Error: "write <path>: <reason>".
Status writeAll(int fd, std::string_view data, const std::string& path);

}  // namespace zskill::sys
