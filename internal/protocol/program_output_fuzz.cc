// Program-output fuzz target: never crashes, every refusal is an InvalidProgramOutputError, and every accepted
// output is written back (compact and indented) as text that is accepted again and written the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocol/digest.h"
#include "internal/protocol/types.h"

using namespace zskill;
using namespace zskill::protocol;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = DecodeProgramOutput(text);
  if (!out) {
    check(out.error().is(ErrorKind::InvalidProgramOutput));
    check(invalidProgramOutputReason(out.error()) != nullptr);
    return 0;
  }
  std::string written = json::encode(*out);
  auto again = DecodeProgramOutput(written);
  check(again.has_value());
  check(json::encode(*again) == written);
  auto indented = DecodeProgramOutput(json::encodeIndent(*out));
  check(indented.has_value());
  check(json::encode(*indented) == written);
  // Writing adds escapes to raw strings, so the digest may change once; after that it is stable.
  if (out->Envelope) {
    auto third = DecodeProgramOutput(json::encode(*again));
    check(third.has_value());
    check(RequestDigest(third->Envelope->Request) == RequestDigest(again->Envelope->Request));
  }
  return 0;
}
