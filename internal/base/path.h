// Lexical path operations on "/"-separated paths: no file-system access except absPath's current directory.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zskill::base {

// Repeated separators collapsed, "." elements removed, ".." removed together with the element before it (kept at
// the start of a relative path, dropped at the root of an absolute one), no trailing separator; empty becomes ".".
std::string cleanPath(std::string_view path);

bool isAbsPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string joinPath(std::string_view a, std::string_view b);
template <class... Rest>
std::string joinPath(std::string_view a, std::string_view b, std::string_view c, Rest... rest) {
  return joinPath(joinPath(a, b), c, rest...);
}

// The last element (trailing separators ignored): "" -> ".", "/" -> "/".
std::string baseName(std::string_view path);
// Everything but the last element, cleaned: "a" -> ".", "/a" -> "/".
std::string dirName(std::string_view path);

// The path made absolute against the current directory, then cleaned.
Result<std::string> absPath(std::string_view path);

// The lexical path that leads from base to target (both cleaned): "." for equal paths, "../x" and the like to go
// up. Fails when one path is absolute and the other relative, or when base would need to climb out of a leading
// "..".
Result<std::string> relPath(std::string_view base, std::string_view target);

// True when child lies inside parent (or equals it): the relative path from parent to child exists and is neither
// ".." nor begins with "../".
bool within(std::string_view parent, std::string_view child);

}  // namespace zskill::base
