/*
 * Renders text as an escaped double-quoted literal by walking it one UTF-8 character at a time.
 * decodeRune gives a code point and its byte width, isPrint uses the utf8proc general category to
 * decide whether the character is written as it is, and quote picks an escape form for everything
 * else. A byte that does not decode is escaped on its own, and decoding starts again at the next
 * byte.
 */
#include "internal/base/quote.h"

#include <utf8proc.h>

namespace zskill::base {

char32_t decodeRune(std::string_view s, std::size_t pos, std::size_t& width) {
  width = 1;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c0 = at(0);
  if (c0 < 0x80) return c0;
  // cont checks the bound before it reads, so a sequence cut off at the end of s fails instead of
  // reading past it. For example, with "\xE2\x82" the check at index 2 fails, width stays 1, and
  // each byte is later escaped separately.
  auto cont = [&](std::size_t i) { return i < left && (at(i) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only start overlong two-byte forms, so the range begins at C2. A
  // stray continuation byte (80..BF) matches no branch and reaches the final return.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kInvalidRune;
    width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (at(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kInvalidRune;
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kInvalidRune;
    width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kInvalidRune;
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) | (char32_t(at(2) & 0x3F) << 6) |
                 (at(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kInvalidRune;
    width = 4;
    return r;
  }
  return kInvalidRune;
}

bool isPrint(char32_t r) {
  // Space belongs to a separator category, which the switch rejects, so it is accepted here first.
  // The bound check also keeps kInvalidRune from reaching utf8proc.
  if (r == U' ') return true;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  // Writes exactly the given number of nibbles, most significant first. For example, v = 0x1b with
  // 2 digits gives "1b".
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 1;
    char32_t r = decodeRune(s, i, width);
    if (r == kInvalidRune) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    // Quote and backslash are punctuation, so they must be caught here, before the isPrint branch
    // would copy them without an escape.
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0D: out += "\\r"; break;
        case 0x09: out += "\\t"; break;
        case 0x0B: out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

}  // namespace zskill::base
