// Parser fuzz target: never crashes, agrees with valid(), and whatever it accepts is written back as JSON that
// reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/json/value.h"

using namespace zskill::json;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text);
  check(v.has_value() == valid(text));
  std::string compact = compactJSON(text);
  if (!v) {
    check(compact == text);
    Writer w;
    w.raw(text);
    check(size == 0 || w.str() == "null");
    return 0;
  }
  check(v->begin <= v->end && v->end <= size);
  check(valid(compact));
  Writer plain;
  plain.value(*v);
  auto again = parse(plain.str());
  check(again.has_value());
  Writer second;
  second.value(*again);
  check(second.str() == plain.str());
  Writer raw("  ");
  raw.raw(text);
  check(valid(raw.str()));
  Writer rawCompact;
  rawCompact.raw(text);
  check(compactJSON(raw.str()) == rawCompact.str());
  return 0;
}
