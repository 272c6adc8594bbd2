// Small UTF-8 helpers shared by the receipt code.
#pragma once

#include <cstddef>
#include <string_view>

namespace zskill::receipt::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i. Returns false (and advances i by one byte) for a byte that does
// not start a valid sequence: bad lead or continuation bytes, overlong forms, surrogates and values past U+10FFFF.
inline bool decode(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  std::size_t n;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07, min = 0x10000;
  else {
    ++i;
    return false;
  }
  if (i + n >= s.size()) {  // sequence cut short by the end of the text
    ++i;
    return false;
  }
  char32_t v = cp;
  for (std::size_t k = 1; k <= n; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    v = (v << 6) | (d & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    ++i;
    return false;
  }
  cp = v;
  i += n + 1;
  return true;
}

inline bool valid(std::string_view s) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size())
    if (!decode(s, i, cp)) return false;
  return true;
}

}  // namespace zskill::receipt::utf8
