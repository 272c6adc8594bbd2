// The parser, the ordinary writer and the text helpers of the JSON layer.
#include "internal/json/value.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "internal/json/utf8.h"

namespace zskill::json {

// The switch covers all six enumerators; the trailing return is reached only for a Kind holding
// some other value, such as one produced by a cast.
std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Walks the members from last to first, so when a name appears twice the later member wins. Names
// are compared byte for byte, so "B" does not find "b"; equalFold is the case-insensitive
// comparison.
const Value* Value::find(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->name == name) return &it->value;
  return nullptr;
}

// Only the four JSON white-space bytes are skipped. The result never passes text.size(), and a pos
// already past the end comes back unchanged.
std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    char c = text[pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos;
  }
  return pos;
}

namespace {

// 'x' for printable ASCII, otherwise an escaped form, as shown in syntax errors.
std::string quoteChar(unsigned char c) {
  // The apostrophe and the quotation mark are handled before the printable range, so the
  // apostrophe is shown escaped and the quotation mark bare. Any other byte outside 0x20 to 0x7e
  // without a named escape is shown in hex, for example 0x01 as '\x01'.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
  }
  return fmt::format("'\\x{:02x}'", c);
}

// A pos at or past the end yields the end-of-input message, so callers can pass an index just
// beyond the text without checking it first. For "  x" at pos 2, the message is "invalid character
// 'x' looking for beginning of value at offset 2".
Error syntaxError(std::string_view text, std::size_t pos, std::string_view context) {
  if (pos >= text.size()) return Error("unexpected end of JSON input", ErrorKind::Parse);
  return Error(fmt::format("invalid character {} {} at offset {}", quoteChar(static_cast<unsigned char>(text[pos])),
                           context, pos),
               ErrorKind::Parse);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads four hexadecimal digits at pos; -1 when they are not there.
int hex4(std::string_view text, std::size_t pos) {
  // The bounds check comes before any read, so a short tail fails cleanly. Worked example: "00e9"
  // gives ((0*16+0)*16+14)*16+9 = 233, which is 0xE9.
  if (pos + 4 > text.size()) return -1;
  int r = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int h = hexValue(text[pos + i]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// True when one of the eight bytes at p is a quotation mark, a backslash, below 0x20 or not ASCII (bit tricks on a
// 64-bit word: a byte below n, for n <= 0x80, borrows into its top bit in w - n*0x01..01 while its own top bit is
// clear; a byte equal to c is a byte below 1 in w ^ c*0x01..01).
bool needsLook(const char* p) {
  // The caller must guarantee eight readable bytes at p; memcpy reads them regardless of
  // alignment. Worked example: a quotation-mark byte XORed with the repeated 0x22 becomes 0x00,
  // and 0x00 minus 0x01 borrows to 0xFF, setting the top bit while ~x also has it set. An 'a'
  // (0x61) minus 0x20 is 0x41, so it stays clear. Bytes of 0x80 and above are caught by w & high,
  // so the subtraction trick only has to handle bytes with a clear top bit.
  constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto below = [&](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & high; };
  return ((w & high) | below(w, 0x20) | below(w ^ (ones * '"'), 1) | below(w ^ (ones * '\\'), 1)) != 0;
}

// Reads the string starting at the quotation mark at pos into out (decoded); pos ends just past the closing quote.
Status scanString(std::string_view text, std::size_t& pos, std::string& out) {
  // pos must index the opening quotation mark. out is cleared first so that a buffer reused for
  // several keys starts empty.
  std::size_t i = pos + 1;
  const std::size_t n = text.size();
  out.clear();
  while (true) {
    // Copy a run of plain bytes at once, passing over eight bytes at a time while none of them needs a look.
    std::size_t start = i;
    while (i + 8 <= n && !needsLook(text.data() + i)) i += 8;
    // Finishes the run byte by byte. This covers the tail of fewer than eight bytes and the word
    // that the fast loop stopped on, where the exact stopping byte is not yet known.
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    // The plain run is flushed before the stopping byte is examined, so that out stays in input
    // order.
    out.append(text.data() + start, i - start);
    // The text ran out before a closing quotation mark. This holds whatever byte came last, and
    // the tests check it for each kind of stopping byte.
    if (i >= n) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      pos = i + 1;
      return {};
    }
    // A raw byte below 0x20 must be escaped inside a JSON string. The error names that byte's own
    // offset.
    if (c < 0x20) return fail(syntaxError(text, i, "in string literal"));
    if (c >= 0x80) {
      char32_t cp;
      std::size_t len = utf8::decode(text.substr(i), cp);
      // A byte that begins no well-formed sequence becomes one U+FFFD and only that byte is
      // consumed. For example, ED A0 80 gives three replacements: ED is refused because the
      // sequence would be a surrogate, then A0 and 80 are stray continuation bytes.
      if (len == 0) {
        utf8::append(out, 0xFFFD);
        ++i;
      } else {
        // A well-formed sequence is already UTF-8, so it is copied unchanged.
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    // Escape.
    if (i + 1 >= n) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
    // e is the byte after the backslash; the check above guarantees it exists.
    char e = text[i + 1];
    switch (e) {
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case '/': out += '/'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'u': break;
      // The error points at the escape letter itself. For "\x", the offset is 2.
      default: return fail(syntaxError(text, i + 1, "in string escape code"));
    }
    int u = hex4(text, i + 2);
    if (u < 0) {
      std::size_t j = i + 2;
      while (j < n && j < i + 6 && hexValue(text[j]) >= 0) ++j;
      return fail(syntaxError(text, j, "in \\u hexadecimal character escape"));
    }
    i += 6;
    char32_t cp = static_cast<char32_t>(u);
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate pairs only with an immediately following low surrogate escape.
      if (i + 1 < n && text[i] == '\\' && text[i + 1] == 'u') {
        int lo = hex4(text, i + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          // Worked example: D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
          // is encoded as F0 9F 98 80.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          i += 6;
        } else {
          cp = 0xFFFD;
        }
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      // A low surrogate with no high surrogate before it becomes U+FFFD.
      cp = 0xFFFD;
    }
    utf8::append(out, cp);
  }
}

// Reads a number at pos; pos ends just past it.
Status scanNumber(std::string_view text, std::size_t& pos) {
  // pos must be below text.size() and index '-' or a digit; the caller checks this before calling.
  // The function only checks the grammar and advances pos; it converts nothing to a number.
  std::size_t i = pos;
  const std::size_t n = text.size();
  if (text[i] == '-') {
    ++i;
    if (i >= n) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
    if (!isDigit(text[i])) return fail(syntaxError(text, i, "in numeric literal"));
  }
  // A leading '0' ends the integer part on its own. In "01", scanning stops after the "0", and the
  // caller then reports the '1' as text after the value.
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(text[i])) ++i;
  }
  // A fraction needs at least one digit, so "1.e5" fails at the 'e' at offset 2.
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
    if (!isDigit(text[i])) return fail(syntaxError(text, i, "after decimal point in numeric literal"));
    while (i < n && isDigit(text[i])) ++i;
  }
  // The exponent sign is optional, but at least one digit must follow. "1e+" therefore ends the
  // input too early, and "1ex" fails at the 'x'.
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
    if (!isDigit(text[i])) return fail(syntaxError(text, i, "in exponent of numeric literal"));
    while (i < n && isDigit(text[i])) ++i;
  }
  pos = i;
  return {};
}

// Compares byte by byte against the expected word, and the error names the byte that was expected.
// For "trux", the error is at offset 3, expecting 'e'. The bytes after the word are not examined
// here; the caller finds any stray bytes when it looks for what comes next.
Status scanLiteral(std::string_view text, std::size_t& pos, std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    std::size_t i = pos + k;
    if (i >= text.size()) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
    if (text[i] != word[k])
      return fail(syntaxError(text, i, fmt::format("in literal {} (expecting '{}')", word, word[k])));
  }
  pos += word.size();
  return {};
}

// Reads an object key (a string then a colon) at pos, which is past white space.
Status scanKey(std::string_view text, std::size_t& pos, std::string& key) {
  // The caller has already skipped white space. A '}' here, as after the trailing comma in
  // {"a":1,}, is reported as "looking for beginning of object key string".
  if (pos >= text.size()) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
  if (text[pos] != '"') return fail(syntaxError(text, pos, "looking for beginning of object key string"));
  if (auto st = scanString(text, pos, key); !st) return st;
  // White space is allowed between the key and the colon.
  pos = skipSpace(text, pos);
  if (pos >= text.size()) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
  if (text[pos] != ':') return fail(syntaxError(text, pos, "after object key"));
  ++pos;
  return {};
}

}  // namespace

// Uses an explicit stack of partly built containers instead of recursion. Each pass of the outer
// loop reads where a value begins: a scalar completes at once, while a non-empty container is
// pushed and the loop goes on to find its first value. The inner loop then attaches the completed
// value to the top container and reads a comma or the closing bracket. A closed container is
// popped and becomes the completed value for its own parent. pos is written only on success.
Result<Value> parseAt(std::string_view text, std::size_t& pos) {
  struct Frame {
    Value v;
    std::string key;  // objects: the name of the member being read
  };
  std::vector<Frame> stack;
  std::size_t i = pos;
  const std::size_t n = text.size();
  while (true) {
    // Looking for the beginning of a value.
    i = skipSpace(text, i);
    if (i >= n) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
    Value v;
    // Set after white space is skipped, so the span starts at the value's first byte.
    v.begin = i;
    char c = text[i];
    bool complete = true;
    switch (c) {
      case '{':
      case '[': {
        // stack.size() counts the non-empty containers that are open. The check runs before the
        // test for an empty container, so even "[]" is refused at the limit. With 10001 '[' bytes,
        // the last one, at offset 10000, finds 10000 frames and fails there.
        if (stack.size() >= kMaxDepth)
          return fail(Error(fmt::format("exceeded maximum nesting depth of {} at offset {}", kMaxDepth, i),
                            ErrorKind::Parse));
        v.kind = c == '{' ? Kind::Object : Kind::Array;
        ++i;
        std::size_t j = skipSpace(text, i);
        // An empty container is complete at once and is never pushed. Its span runs from the
        // opening bracket to just past the closing one.
        if (j < n && text[j] == (c == '{' ? '}' : ']')) {
          i = j + 1;
          break;
        }
        stack.emplace_back(std::move(v));
        if (c == '{') stack.back().v.members.reserve(4);  // most objects have a few members: fewer moves as they grow
        complete = false;
        if (c == '{') {
          i = j;
          // The first key of an object is read here. The next pass of the loop then reads that
          // member's value.
          if (auto st = scanKey(text, i, stack.back().key); !st) return fail(st.error());
        }
        break;
      }
      case '"':
        v.kind = Kind::String;
        if (auto st = scanString(text, i, v.text); !st) return fail(st.error());
        break;
      case 't':
      case 'f':
        v.kind = Kind::Bool;
        v.boolean = c == 't';
        if (auto st = scanLiteral(text, i, c == 't' ? "true" : "false"); !st) return fail(st.error());
        break;
      // kind keeps its default of Null; scanLiteral only checks the spelling.
      case 'n':
        if (auto st = scanLiteral(text, i, "null"); !st) return fail(st.error());
        break;
      default:
        if (c == '-' || isDigit(c)) {
          v.kind = Kind::Number;
          if (auto st = scanNumber(text, i); !st) return fail(st.error());
          // The literal is copied exactly as written, so "1.50", "-0" and "2e+10" keep their form.
          v.text.assign(text.data() + v.begin, i - v.begin);
          break;
        }
        return fail(syntaxError(text, i, "looking for beginning of value"));
    }
    // A container was just opened: go back and read its first value.
    if (!complete) continue;
    v.end = i;
    // A value is complete: attach it to its container, closing containers as they end.
    while (true) {
      // With no open container, v is the top-level value. Text after it is left to the caller, and
      // parse checks it.
      if (stack.empty()) {
        pos = i;
        return v;
      }
      Frame& top = stack.back();
      if (top.v.kind == Kind::Object) {
        // The key is moved into the member. clear() then resets the moved-from string, whose
        // contents are otherwise unspecified, before the next key is read into it.
        top.v.members.emplace_back(std::move(top.key), std::move(v));
        top.key.clear();
      } else {
        top.v.items.emplace_back(std::move(v));
      }
      i = skipSpace(text, i);
      if (i >= n) return fail(Error("unexpected end of JSON input", ErrorKind::Parse));
      char d = text[i];
      if (d == ',') {
        ++i;
        if (top.v.kind == Kind::Object) {
          i = skipSpace(text, i);
          if (auto st = scanKey(text, i, top.key); !st) return fail(st.error());
        }
        // Return to the outer loop for the next value; for an object, its key has already been
        // read.
        break;  // next value
      }
      if ((top.v.kind == Kind::Object && d == '}') || (top.v.kind == Kind::Array && d == ']')) {
        ++i;
        // top refers into stack, so the container is moved out before pop_back. The continue then
        // attaches it to its parent. In "[[1]]", the first ']' closes the inner array, the
        // continue attaches it to the outer one, and the second ']' empties the stack.
        v = std::move(top.v);
        v.end = i;
        stack.pop_back();
        continue;
      }
      // Reached for a closing bracket of the wrong kind, or for any other byte.
      return fail(syntaxError(text, i,
                              top.v.kind == Kind::Object ? "after object key:value pair" : "after array element"));
    }
  }
}

// Only white space may follow the value. "{} {}" fails at offset 3.
Result<Value> parse(std::string_view text) {
  std::size_t pos = 0;
  auto v = parseAt(text, pos);
  if (!v) return v;
  pos = skipSpace(text, pos);
  if (pos < text.size()) return fail(syntaxError(text, pos, "after top-level value"));
  return v;
}

namespace {

// Checks that text holds exactly one value without building it. Mirrors parseAt's grammar.
bool scanValid(std::string_view text) {
  // Follows the same grammar and depth limit as parseAt without building or decoding anything. The
  // stack keeps only the opening bytes, so valid() and parse() agree on the inputs the tests give
  // them.
  std::vector<char> stack;  // '{' or '['
  std::size_t i = skipSpace(text, 0);
  const std::size_t n = text.size();
  std::string scratch;
  // Stops past the closing quotation mark. It refuses raw control bytes and unknown escapes. It
  // does not check surrogate escapes or non-ASCII bytes, which matches parseAt, which accepts
  // both.
  auto skipString = [&](std::size_t& p) -> bool {
    std::size_t j = p + 1;
    while (j < n) {
      unsigned char c = static_cast<unsigned char>(text[j]);
      if (c == '"') {
        p = j + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (j + 1 >= n) return false;
        char e = text[j + 1];
        if (e == 'u') {
          if (hex4(text, j + 2) < 0) return false;
          j += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          j += 2;
        } else {
          return false;
        }
        continue;
      }
      ++j;
    }
    return false;
  };
  // Unlike scanKey, this skips white space itself before the key.
  auto key = [&](std::size_t& p) -> bool {
    p = skipSpace(text, p);
    if (p >= n || text[p] != '"' || !skipString(p)) return false;
    p = skipSpace(text, p);
    if (p >= n || text[p] != ':') return false;
    ++p;
    return true;
  };
  while (true) {
    i = skipSpace(text, i);
    if (i >= n) return false;
    char c = text[i];
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxDepth) return false;
      ++i;
      std::size_t j = skipSpace(text, i);
      if (j < n && text[j] == (c == '{' ? '}' : ']')) {
        i = j + 1;
      } else {
        stack.push_back(c);
        if (c == '{' && !key(i)) return false;
        continue;
      }
    } else if (c == '"') {
      if (!skipString(i)) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view w = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // substr is clamped at the end, so a cut-off word such as "nul" compares unequal and is
      // refused.
      if (text.substr(i, w.size()) != w) return false;
      i += w.size();
    } else if (c == '-' || isDigit(c)) {
      if (!scanNumber(text, i)) return false;
    } else {
      return false;
    }
    // After a complete value.
    while (true) {
      i = skipSpace(text, i);
      // At top level only trailing white space may remain, so i must reach n exactly.
      if (stack.empty()) return i == n;
      if (i >= n) return false;
      char d = text[i];
      if (d == ',') {
        ++i;
        if (stack.back() == '{' && !key(i)) return false;
        break;
      }
      if (d == (stack.back() == '{' ? '}' : ']')) {
        ++i;
        stack.pop_back();
        continue;
      }
      return false;
    }
  }
}

// Copies the string at text[pos] (the opening quote) to out as written, adding the writer's escapes for
// "<", ">", "&", U+2028 and U+2029 when escape is on. The string is known to be well formed.
void copyString(std::string_view text, std::size_t& pos, std::string& out, bool escape) {
  std::size_t i = pos + 1;
  out += '"';
  while (true) {
    std::size_t start = i;
    while (true) {
      char c = text[i];
      if (c == '"' || c == '\\') break;
      // 0xE2 is the lead byte of the three-byte forms of U+2028 and U+2029. Other sequences
      // starting with it, such as E2 82 AC, go through the else branch one byte at a time.
      if (escape && (c == '<' || c == '>' || c == '&' || c == '\xe2')) break;
      ++i;
    }
    out.append(text.data() + start, i - start);
    char c = text[i];
    if (c == '"') {
      out += '"';
      pos = i + 1;
      return;
    }
    if (c == '\\') {
      out.append(text.data() + i, 2);
      i += 2;
      continue;
    }
    if (c == '<') {
      out += "\\u003c";
      ++i;
    } else if (c == '>') {
      out += "\\u003e";
      ++i;
    } else if (c == '&') {
      out += "\\u0026";
      ++i;
    } else {  // 0xE2: maybe U+2028 or U+2029 (E2 80 A8 / E2 80 A9)
      // The bounds check keeps the look-ahead inside the text before the two following bytes are
      // compared.
      if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
        out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out += c;
        ++i;
      }
    }
  }
}

}  // namespace

bool valid(std::string_view text) { return scanValid(text); }

std::size_t unpairedSurrogateAt(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const void* slash = std::memchr(text.data() + i, '\\', n - i);
    if (slash == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(slash) - text.data());
    const int u = i + 1 < n && text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
    if (u < 0xD800 || u >= 0xE000) {
      i += u < 0 ? 2 : 6;  // another escape
      continue;
    }
    // A low surrogate reached here had no high surrogate before it, because a valid pair is
    // consumed whole below.
    if (u >= 0xDC00) return i;
    const int low = i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u' ? hex4(text, i + 8) : -1;
    if (low < 0xDC00 || low >= 0xE000) return i;
    // Both escapes of the pair are consumed, six bytes each.
    i += 12;
  }
  return std::string_view::npos;
}

std::string unpairedSurrogateReason(std::size_t offset) {
  return fmt::format("byte {} begins an unpaired surrogate escape", offset);
}

// Validation first ensures that copyString's well-formedness precondition holds. Strings are
// copied with escaping off, so their bytes and escapes are kept exactly. Outside strings, every
// byte that is not white space is copied in order.
std::string compactJSON(std::string_view text) {
  if (text.empty() || !valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      copyString(text, i, out, false);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

// The simple case folding of one character: the single-character folding where Unicode gives one; for the few
// characters whose full folding is longer, their simple folding (the lower-case letter) where one exists,
// otherwise the character itself.
char32_t simpleFold(char32_t c) {
  // ASCII folds only A to Z, by adding 32.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  utf8proc_int32_t buf[4];
  int boundclass = 0;
  // UTF8PROC_CASEFOLD gives the full folding. When it is a single character, the simple folding is
  // the same.
  auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 4, UTF8PROC_CASEFOLD, &boundclass);
  if (n == 1) return static_cast<char32_t>(buf[0]);
  // For the characters listed here, the full folding is longer but a simple folding exists, and
  // utf8proc_tolower supplies it. Any other character with a longer full folding stays itself,
  // which is why "ss" never matches the sharp s.
  bool hasSimple = c == 0x1E9E || (c >= 0x1F88 && c <= 0x1F8F) || (c >= 0x1F98 && c <= 0x1F9F) ||
                   (c >= 0x1FA8 && c <= 0x1FAF) || c == 0x1FBC || c == 0x1FCC || c == 0x1FFC;
  return hasSimple ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))) : c;
}

}  // namespace

// Decodes one character from each side and compares them one to one. Both strings must therefore
// hold the same number of characters, and a one-to-two folding can never match. Equal characters
// skip folding. The result is true only when both ends are reached together.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = 0, cb = 0;
    std::size_t la = utf8::decode(a.substr(i), ca);
    std::size_t lb = utf8::decode(b.substr(j), cb);
    // An invalid byte counts as one U+FFFD and advances one byte, so two different invalid bytes
    // compare equal.
    if (la == 0) ca = 0xFFFD, la = 1;
    if (lb == 0) cb = 0xFFFD, lb = 1;
    i += la;
    j += lb;
    if (ca != cb && simpleFold(ca) != simpleFold(cb)) return false;
  }
  return i == a.size() && j == b.size();
}

// ---- Writer ----

namespace {

// Copies runs of plain ASCII at once. A run stops at control bytes, non-ASCII bytes, the quotation
// mark, the backslash, and "<", ">" and "&". 0x7f is not a stopping byte and is written raw.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      std::size_t len = utf8::decode(s.substr(i), cp);
      if (len == 0) {
        // One escaped replacement per invalid byte, so ED A0 80 gives three.
        out += "\\ufffd";
        ++i;
      } else if (cp == 0x2028) {
        out += "\\u2028";
        i += len;
      } else if (cp == 0x2029) {
        out += "\\u2029";
        i += len;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    // The byte is consumed before the switch, so every case only appends.
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
  }
  out += '"';
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

// In compact form (empty indent) nothing is written. Otherwise one indent is written per open
// level. endObject and endArray pop before calling this, so a closing bracket lines up with its
// parent's depth.
void Writer::newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (std::size_t k = 0; k < stack_.size(); ++k) out_ += indent_;
}

// After a key, the comma and line break were already written by key(), so the value follows
// directly. A top-level value gets no separator. An array element gets a comma unless it is the
// first, and then a line break.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
}

// The new level starts empty, so the first key writes no comma.
void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back(Level{true, true});
}

// Needs a matching beginObject, since back() is read. An empty object stays "{}" with no line
// break inside.
void Writer::endObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
}

// Must be called inside an object. It writes the comma and line break itself and sets afterKey_,
// so the value that follows skips beforeValue's separators.
void Writer::key(std::string_view name) {
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
  appendQuoted(out_, name);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back(Level{false, true});
}

void Writer::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::number(std::string_view literal) {
  beforeValue();
  out_ += literal;
}

// 24 bytes holds the 20 characters of the most negative int64, so to_chars cannot run out of room
// here.
void Writer::integer(std::int64_t n) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

// Empty or invalid text becomes null, so the output stays one JSON value; validation also meets
// copyString's precondition. The loop re-lays the tokens relative to base, the writer's current
// depth. The break after an opening bracket is held back, so "{}" stays on one line.
void Writer::raw(std::string_view json) {
  if (json.empty() || !valid(json)) {
    null();
    return;
  }
  beforeValue();
  // Re-flow the value token by token: white space dropped, strings copied with the writer's added escapes,
  // and in the indented form line breaks placed as for any other value at this level.
  const std::size_t base = stack_.size();
  std::size_t depth = 0;
  bool open = false;  // just after '{' or '[': the line break waits until the container proves non-empty
  auto brk = [&](std::size_t d) {
    if (indent_.empty()) return;
    out_ += '\n';
    for (std::size_t k = 0; k < base + d; ++k) out_ += indent_;
  };
  std::size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      // depth is lowered before the break, so the closing bracket sits on its opener's
      // indentation. A valid text never lets it drop below zero.
      --depth;
      if (open) open = false;
      else brk(depth);
      out_ += c;
      ++i;
      continue;
    }
    // The first token inside a container that was just opened triggers the pending break at the
    // new depth.
    if (open) {
      brk(depth);
      open = false;
    }
    if (c == '"') {
      copyString(json, i, out_, true);
    } else if (c == '{' || c == '[') {
      out_ += c;
      ++depth;
      open = true;
      ++i;
    } else if (c == ',') {
      out_ += ',';
      brk(depth);
      ++i;
    } else if (c == ':') {
      out_ += indent_.empty() ? ":" : ": ";
      ++i;
    } else {
      out_ += c;
      ++i;
    }
  }
}

void Writer::value(const Value& root) {
  // Iterative, so that a deeply nested value cannot exhaust the stack.
  struct Item {
    const Value* v;
    std::size_t next;
  };
  std::vector<Item> todo;
  auto start = [&](const Value& v) {
    switch (v.kind) {
      case Kind::Null: null(); return;
      case Kind::Bool: boolean(v.boolean); return;
      case Kind::Number: number(v.text); return;
      case Kind::String: string(v.text); return;
      case Kind::Array: beginArray(); break;
      case Kind::Object: beginObject(); break;
    }
    todo.push_back(Item{&v, 0});
  };
  start(root);
  while (!todo.empty()) {
    Item& top = todo.back();
    const Value& v = *top.v;
    if (v.kind == Kind::Array) {
      if (top.next == v.items.size()) {
        endArray();
        todo.pop_back();
        continue;
      }
      start(v.items[top.next++]);
    } else {
      if (top.next == v.members.size()) {
        endObject();
        todo.pop_back();
        continue;
      }
      const Member& m = v.members[top.next++];
      key(m.name);
      start(m.value);
    }
  }
}

}  // namespace zskill::json
