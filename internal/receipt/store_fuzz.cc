// Loading a store object from arbitrary bytes: strict decoding, trailing-content check, digest comparison and
// canonical verification must report errors, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/json/value.h"
#include "internal/receipt/canonical.h"
#include "internal/receipt/store.h"

using namespace zskill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The digest the first value claims, so that the digest comparison passes and verification is reached.
  std::string claimed = "sha256:0000000000000000000000000000000000000000000000000000000000000000";
  std::size_t pos = 0;
  if (auto v = json::parseAt(bytes, pos); v && v->kind == json::Kind::Object)
    if (const json::Value* d = v->find("receipt_digest"); d && d->kind == json::Kind::String) claimed = d->text;
  if (auto r = receipt::decodeObject(bytes, claimed)) {
    // A loaded object is exactly the canonical form of a valid receipt.
    auto again = receipt::CanonicalBytes(*r);
    if (!again || *again != bytes || !r->Validate()) __builtin_trap();
  }
  return 0;
}
