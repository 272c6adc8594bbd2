/*
 * Resolves references against base URIs, splits off fragments, converts between local paths and
 * file: URIs, and checks the uri, uri-reference, iri and iri-reference formats, all through
 * uriparser. Parsed owns a parse result and frees it once. resolve handles empty and fragment-only
 * references as text and gives other references to uriparser, normalising the result. IRIs are
 * checked by percent-encoding non-ASCII bytes first, so the ASCII URI grammar can judge the rest.
 */
#include "internal/jsonschema/uri.h"

#include <unistd.h>
#include <uriparser/Uri.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

namespace zskill::jsonschema::uri {

namespace {

// Members are freed only after a successful parse, and copying is deleted so the destructor frees
// them once.
struct Parsed {
  UriUriA u{};
  bool ok = false;
  explicit Parsed(std::string_view s) {
    const char* err = nullptr;
    // The explicit end pointer lets s be a view without a terminating NUL.
    ok = uriParseSingleUriExA(&u, s.data(), s.data() + s.size(), &err) == URI_SUCCESS;
  }
  ~Parsed() {
    if (ok) uriFreeUriMembersA(&u);
  }
  Parsed(const Parsed&) = delete;
};

std::optional<std::string> toText(const UriUriA* u) {
  int chars = 0;
  if (uriToStringCharsRequiredA(u, &chars) != URI_SUCCESS) return std::nullopt;
  // The required count excludes the terminator, so one more byte is allocated and the tail is
  // trimmed afterwards by strlen.
  std::string out(std::size_t(chars) + 1, '\0');
  if (uriToStringA(out.data(), u, chars + 1, nullptr) != URI_SUCCESS) return std::nullopt;
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool hasScheme(const UriUriA& u) { return u.scheme.first != nullptr; }

// Upper-case hex, high nibble first, e.g. byte 0x2F becomes "%2F".
std::string fmtHex(unsigned char u) {
  static const char* digits = "0123456789ABCDEF";
  return std::string{'%', digits[u >> 4], digits[u & 15]};
}

}  // namespace

std::string_view withoutFragment(std::string_view u) {
  auto p = u.find('#');
  return p == std::string_view::npos ? u : u.substr(0, p);
}

std::string_view fragment(std::string_view u, bool* has) {
  auto p = u.find('#');
  // has separates "x#" (an empty fragment) from "x" (none), which both return an empty view.
  if (has) *has = p != std::string_view::npos;
  return p == std::string_view::npos ? std::string_view() : u.substr(p + 1);
}

std::optional<std::string> resolve(std::string_view base, std::string_view ref) {
  // Fragment-only references replace the base's fragment as text, so JSON pointer fragments reach
  // the caller without being normalised.
  if (!ref.empty() && ref.front() == '#') return std::string(withoutFragment(base)) + std::string(ref);
  if (ref.empty()) return std::string(withoutFragment(base));
  Parsed r(ref);
  if (!r.ok) return std::nullopt;
  if (hasScheme(r.u)) {
    uriNormalizeSyntaxA(&r.u);
    return toText(&r.u);
  }
  std::string b(withoutFragment(base));
  Parsed pb(b);
  if (!pb.ok || !hasScheme(pb.u)) return std::nullopt;
  // A base without a hierarchical part (urn:, tag:) takes no relative references.
  if (pb.u.hostText.first == nullptr && !pb.u.absolutePath && pb.u.pathHead != nullptr) return std::nullopt;
  UriUriA out{};
  if (uriAddBaseUriA(&out, &r.u, &pb.u) != URI_SUCCESS) return std::nullopt;
  uriNormalizeSyntaxA(&out);
  auto text = toText(&out);
  uriFreeUriMembersA(&out);
  return text;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a "%" followed by two hex digits is decoded, so "%7e" gives "~" and a stray "%zz" is
    // copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string fromPath(std::string_view path, const std::string& directory) {
  std::string abs(path);
  if (abs.empty() || abs.front() != '/') {
    // Relative names are resolved as references against the directory URI.
    const std::string& dir = directory;
    std::string ref;
    for (char c : abs) {
      unsigned char u = static_cast<unsigned char>(c);
      // Characters legal in a URI path are kept and all others are percent-encoded, so "my
      // schema.json" becomes "my%20schema.json" before resolution.
      if (std::isalnum(u) || std::strchr("-._~/!$&'()*+,;=:@", c)) ref += c;
      else ref += fmtHex(u);
    }
    auto res = resolve(dir, ref);
    return res ? *res : dir + ref;
  }
  std::vector<char> buf(abs.size() * 3 + 8 + 8);
  if (uriUnixFilenameToUriStringA(abs.c_str(), buf.data()) != URI_SUCCESS) return "file://" + abs;
  return std::string(buf.data());
}

std::optional<std::string> toPath(std::string_view u) {
  std::string s(withoutFragment(u));
  if (s.rfind("file:", 0) != 0) return std::nullopt;
  // Only this machine's files: "file:///path" or "file://localhost/path".
  if (s.rfind("file://", 0) == 0 && s.rfind("file:///", 0) != 0 && s.rfind("file://localhost/", 0) != 0)
    return std::nullopt;
  if (s.rfind("file://localhost/", 0) == 0) s = "file:///" + s.substr(17);
  std::vector<char> buf(s.size() + 1);
  if (uriUriStringToUnixFilenameA(s.c_str(), buf.data()) != URI_SUCCESS) return std::nullopt;
  return std::string(buf.data());
}

std::string currentDirectory() {
  std::vector<char> buf(4096);
  std::string dir = "/";
  if (getcwd(buf.data(), buf.size())) dir = buf.data();
  // A trailing slash makes relative references resolve inside the directory instead of replacing
  // its last segment.
  if (dir.back() != '/') dir += '/';
  std::vector<char> out(dir.size() * 3 + 16);
  if (uriUnixFilenameToUriStringA(dir.c_str(), out.data()) != URI_SUCCESS) return "file://" + dir;
  return std::string(out.data());
}

namespace {

bool parseStrict(std::string_view s, bool needScheme) {
  Parsed p(s);
  if (!p.ok) return false;
  // needScheme separates absolute URIs from references; both kinds must parse in full.
  if (needScheme && !hasScheme(p.u)) return false;
  return true;
}

// Non-ASCII characters percent-encoded, so that the ASCII grammar can check the rest.
std::string encodeNonASCII(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Each byte of a multi-byte UTF-8 character is encoded on its own, giving one %XX per byte.
    if (u >= 0x80) out += fmtHex(u);
    else out += c;
  }
  return out;
}

}  // namespace

bool isURI(std::string_view s) { return parseStrict(s, true); }
bool isURIReference(std::string_view s) { return parseStrict(s, false); }
bool isIRI(std::string_view s) { return parseStrict(encodeNonASCII(s), true); }
bool isIRIReference(std::string_view s) { return parseStrict(encodeNonASCII(s), false); }

}  // namespace zskill::jsonschema::uri
