// Reader messages shared by the record codecs.
#include "internal/json/record.h"

#include <charconv>

#include <fmt/format.h>

namespace zskill::json {

namespace {
// An empty path names the top-level value. Otherwise, for example, "child.count" becomes "field
// child.count".
std::string target(const std::string& path) { return path.empty() ? "value" : "field " + path; }
}  // namespace

Error kindError(const Value& v, const std::string& path, std::string_view typeName) {
  return Error(fmt::format("cannot read {} into {} of type {}", kindName(v.kind), target(path), typeName),
               ErrorKind::Parse);
}

Error unknownFieldError(const std::string& path, std::string_view name) {
  if (path.empty()) return Error(fmt::format("unknown field {}", quote(name)), ErrorKind::Parse);
  return Error(fmt::format("unknown field {} in {}", quote(name), path), ErrorKind::Parse);
}

// Kind, fraction or exponent, leftover characters and range are each checked. For example, 1.0 and
// 1e2 are refused, and 9223372036854775808 fails with result_out_of_range while
// -9223372036854775808 fits.
Result<std::int64_t> parseInteger(const Value& v, const std::string& path) {
  if (v.kind != Kind::Number) return fail(kindError(v, path, "integer"));
  const std::string& t = v.text;
  std::int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.find_first_of(".eE") != std::string::npos || r.ec != std::errc() || r.ptr != t.data() + t.size())
    return fail(Error(fmt::format("cannot read number {} into {} of type integer", t, target(path)),
                      ErrorKind::Parse));
  return n;
}

// For example, ("child", "count") gives "child.count". List elements append their own "[i]" to the
// path.
std::string joinPath(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out = path;
  out += '.';
  out += name;
  return out;
}

}  // namespace zskill::json
