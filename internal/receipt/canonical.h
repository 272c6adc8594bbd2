// Canonical JSON of receipts: one byte sequence per value, so that a digest over the bytes identifies the value.
//
// Structure, member order and string escaping follow RFC 8785; numbers are integers only, written as their exact
// decimal text over the whole signed 64-bit range. No white space outside strings and no trailing newline.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/record.h"
#include "internal/json/value.h"

namespace zskill::receipt {

struct RunReceipt;

// The canonical form of JSON text produced by the ordinary writer: the text is read back into a generic value
// (numbers kept as written) and written with writeCanonical.
Result<std::string> canonicalFromJSON(std::string_view encoded);

// The canonical bytes of anything the ordinary JSON writer encodes (in practice a RunReceipt).
template <class T>
Result<std::string> CanonicalBytes(const T& value) {
  return canonicalFromJSON(json::encode(value));
}

// The canonical bytes of a receipt, written straight from its members: the same bytes as the generic path above
// (a receipt always encodes, so this never fails).
Result<std::string> CanonicalBytes(const RunReceipt& r);

// Appends the canonical bytes of r without its receipt digest and returns the offset at which insertReceiptDigest
// puts the digest member, so that the form that gives the digest and the sealed form come from one writing.
std::size_t appendCanonicalUnsealed(std::string& out, const RunReceipt& r);
void insertReceiptDigest(std::string& bytes, std::size_t at, std::string_view digest);

// Appends the canonical form of one value to buf; on failure buf is left as it was.
Status writeCanonical(std::string& buf, const json::Value& v);

// Appends one canonical JSON string, quotation marks included; s must be valid UTF-8.
void appendCanonicalString(std::string& out, std::string_view s);

// One canonical JSON string, quotation marks included. Text that is not valid UTF-8 is refused.
Result<std::string> marshalString(std::string_view s);

// Member-name order: UTF-16 code units compared as unsigned numbers, a proper prefix first.
bool utf16Less(std::string_view a, std::string_view b);

}  // namespace zskill::receipt
