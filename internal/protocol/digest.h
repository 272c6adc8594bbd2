// Content digests: "sha256:" and 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "internal/json/value.h"
#include "internal/protocol/types.h"

namespace zskill::protocol {

// An incremental SHA-256 hash whose result is written in the digest form.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  // A copy goes on from the bytes fed so far, independently of the original.
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  void update(std::string_view bytes);
  // "sha256:" and the hash of everything fed so far; the hash cannot be fed afterwards.
  std::string digest();

 private:
  void* ctx_;
};

// The digest of any byte string (the empty one included).
std::string DigestBytes(std::string_view bytes);

// The bytes that name one request: kind, 0, id, 0, compact payload, 0, compact output schema (nothing when absent).
std::string requestKeyBytes(const Request& r);

// The digest of a request's key bytes: the same for requests that differ only in white space.
std::string RequestDigest(const Request& r);

// The request in the form a run log holds it: payload and output schema as the ordinary writer embeds raw JSON
// (compacted, "<", ">" and "&" escaped inside strings). A request read back from a log is already in this form,
// so a request a program emits and the same request read from the log have the same digest in this form.
Request committedRequest(Request r);

// Whether two requests are the same operation, compared by RequestDigest in the committed form.
bool sameRequest(const Request& a, const Request& b);

// The JSON text without white space outside strings (unchanged when not exactly one valid value).
using json::compactJSON;

}  // namespace zskill::protocol
