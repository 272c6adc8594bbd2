// Validator fuzz target: the input is a schema and an instance separated by the first NUL byte. Compiling and
// validating must end with a result or an error, never a crash; the outcome is the same on a second run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/json/value.h"
#include "internal/jsonschema/schema.h"

using namespace zskill;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string outcome(const json::Value& schema, const json::Value& instance) {
  jsonschema::CompileOptions o;
  o.loader = [](const std::string& uri) -> Result<std::string> { return failf("no documents: {}", uri); };
  jsonschema::Compiler c(o);
  if (auto st = c.addResource("schema.json", schema); !st) return "register: " + st.error().message();
  auto s = c.compile("schema.json");
  if (!s) return "compile: " + s.error().message();
  auto st = s->validate(instance);
  return st ? "" : st.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\0');
  if (split == std::string_view::npos) return 0;
  auto schema = json::parse(text.substr(0, split));
  auto instance = json::parse(text.substr(split + 1));
  if (!schema || !instance) return 0;
  std::string first = outcome(*schema, *instance);
  check(first == outcome(*schema, *instance));
  return 0;
}
