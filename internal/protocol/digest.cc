#include "internal/protocol/digest.h"

// OpenSSL's own SHA-256 functions: the EVP interface would set up the library's provider machinery and read its
// configuration file on first use, half of the work of a short command. They are marked deprecated in OpenSSL 3
// but remain part of its interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>

namespace zskill::protocol {

Sha256::Sha256() : ctx_(new SHA256_CTX) {
  if (SHA256_Init(static_cast<SHA256_CTX*>(ctx_)) != 1) std::abort();
}

Sha256::Sha256(const Sha256& other) : ctx_(new SHA256_CTX(*static_cast<const SHA256_CTX*>(other.ctx_))) {}

Sha256& Sha256::operator=(const Sha256& other) {
  *static_cast<SHA256_CTX*>(ctx_) = *static_cast<const SHA256_CTX*>(other.ctx_);
  return *this;
}

Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (SHA256_Update(static_cast<SHA256_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::digest() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  const unsigned int len = SHA256_DIGEST_LENGTH;
  if (SHA256_Final(md, static_cast<SHA256_CTX*>(ctx_)) != 1) std::abort();
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

std::string DigestBytes(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.digest();
}

std::string requestKeyBytes(const Request& r) {
  std::string key = r.Kind;
  key += '\0';
  key += r.ID;
  key += '\0';
  key += compactJSON(r.Payload.text);
  key += '\0';
  key += compactJSON(r.OutputSchema.text);
  return key;
}

std::string RequestDigest(const Request& r) { return DigestBytes(requestKeyBytes(r)); }

namespace {
void toCommitted(json::Raw& raw) {
  if (raw.empty()) return;
  json::Writer w;
  w.raw(raw.text);
  raw.text = w.take();
}
}  // namespace

Request committedRequest(Request r) {
  toCommitted(r.Payload);
  toCommitted(r.OutputSchema);
  return r;
}

bool sameRequest(const Request& a, const Request& b) {
  return RequestDigest(committedRequest(a)) == RequestDigest(committedRequest(b));
}

}  // namespace zskill::protocol
