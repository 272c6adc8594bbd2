// The double-quoted rendering used for every quoted text in messages and generated files ("%q").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zskill::base {

// Decodes one UTF-8 character at s[pos]. Returns its code point and sets width to the bytes it takes; a byte that
// does not start a valid sequence (overlong forms, surrogates and code points above U+10FFFF included) gives -1
// with width 1.
char32_t decodeRune(std::string_view s, std::size_t pos, std::size_t& width);
inline constexpr char32_t kInvalidRune = static_cast<char32_t>(-1);

// True for the characters written as themselves: Unicode categories L, M, N, P and S, and the ASCII space.
bool isPrint(char32_t r);

// The text between double quotes with backslash escapes: \" and \\; printable characters as they are; \a \b \f
// \n \r \t \v; \xhh for other characters below U+0020, for U+007F and for each byte that is not valid UTF-8;
// \uhhhh or \Uhhhhhhhh for other non-printable characters (lower-case hexadecimal digits).
std::string quote(std::string_view s);

// The same rendering under the name used for generated front matter.
inline std::string yamlString(std::string_view s) { return quote(s); }

}  // namespace zskill::base
