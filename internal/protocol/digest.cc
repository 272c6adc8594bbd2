#include "internal/protocol/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace zskill::protocol {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) std::abort();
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
