// Temporary files and directories named after a pattern.
#pragma once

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

// Creates a new directory of mode 0700 named like createTemp's files; gives its path.
Result<std::string> makeTempDir(std::string_view dir, std::string_view pattern);

// Writes all bytes to fd. Error: "write <path>: <reason>".
Status writeAll(int fd, std::string_view data, const std::string& path);

}  // namespace zskill::sys
