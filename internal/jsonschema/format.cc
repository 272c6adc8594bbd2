// The format checks. Each takes the string as decoded UTF-8 text.
#include "internal/jsonschema/format.h"

#include <idn2.h>
#include <re2/re2.h>
#include <uriparser/Uri.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/jsonschema/uri.h"

namespace zskill::jsonschema {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// n ASCII digits at s[pos], as a number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!digit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool isDate(std::string_view s) {
  int y, m, d;
  // The layout is fixed at ten characters, four-digit year, two-digit month and two-digit day,
  // with dashes at positions 4 and 7.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return false;
  // Only the lower bound of the day is checked here, because the upper bound depends on the month
  // and year.
  if (m < 1 || m > 12 || d < 1) return false;
  // Indexing with m - 1 is in range because the month was already limited to 1 through 12.
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets one extra day in leap years. Years divisible by 100 count as leap only when they
  // are also divisible by 400.
  int max = days[m - 1] + (m == 2 && leapYear(y) ? 1 : 0);
  return d <= max;
}

bool isTime(std::string_view s) {
  int h, m, sec;
  // Nine characters is the shortest possible input: hh:mm:ss plus at least one offset character.
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  if (!digits(s, 0, 2, h) || !digits(s, 3, 2, m) || !digits(s, 6, 2, sec)) return false;
  // Second 60 is let through here and checked further down against UTC, because a leap second is
  // only valid at the last minute of the UTC day.
  if (h > 23 || m > 59 || sec > 60) return false;
  std::size_t i = 8;
  // The fractional part is optional, but a '.' must be followed by at least one digit.
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == start) return false;
  }
  // An offset is required, so a local time with no 'Z' or numeric offset fails here.
  if (i >= s.size()) return false;
  int offset = 0;  // minutes east of UTC
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // A numeric offset has to be exactly "+hh:mm" or "-hh:mm" and must end the string.
    if (s.size() != i + 6 || s[i + 3] != ':' || !digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
    // Offset minutes are positive east of UTC. For example "+05:30" gives 330 and "-01:00" gives
    // -60.
    offset = (oh * 60 + om) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  if (sec == 60) {
    // This converts local minutes to UTC by subtracting the offset and wrapping into 0..1439. For
    // example 18:59:60-05:00 gives 1139 + 300 = 1439, which is 23:59, so it is accepted.
    int utc = ((h * 60 + m - offset) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool isDateTime(std::string_view s) {
  // The date and time must be joined by 'T' or 't', and the time part has to carry its own offset.
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
  return isDate(s.substr(0, 10)) && isTime(s.substr(11));
}

bool isDuration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return false;
  std::size_t i = 1;
  // Each component reads a run of digits and then takes the next character as its unit. It fails
  // when there are no digits or when the string ends before a unit.
  auto component = [&](char& unit) -> bool {
    std::size_t start = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == start || i >= s.size()) return false;
    unit = s[i++];
    return true;
  };
  // Weeks stand alone.
  if (s.back() == 'W') {
    // In the week form, every character between 'P' and 'W' must be a digit. The size test rejects
    // "PW", which has no number.
    for (std::size_t k = 1; k + 1 < s.size(); ++k)
      if (!digit(s[k])) return false;
    return s.size() > 2;
  }
  const std::string dateUnits = "YMD";
  const std::string timeUnits = "HMS";
  std::string seen;
  bool any = false;
  // Date components are read up to an optional 'T'. Any unit outside Y, M, D is rejected.
  while (i < s.size() && s[i] != 'T') {
    char u;
    if (!component(u)) return false;
    auto pos = dateUnits.find(u);
    if (pos == std::string::npos) return false;
    // Each unit must come directly after the previous one in Y, M, D order. So "P1Y2M" passes,
    // while "P1Y2D" and "P1M1Y" fail.
    if (!seen.empty() && dateUnits.find(seen.back()) >= pos) return false;
    // Units must be consecutive: Y then M then D (years and days need months between them).
    if (!seen.empty() && dateUnits.find(seen.back()) + 1 != pos) return false;
    seen += u;
    any = true;
  }
  // Once a 'T' appears, at least one time component must follow, so "P1DT" and "PT" are rejected.
  if (i < s.size()) {
    ++i;  // 'T'
    std::string tseen;
    bool anyTime = false;
    while (i < s.size()) {
      char u;
      if (!component(u)) return false;
      auto pos = timeUnits.find(u);
      if (pos == std::string::npos) return false;
      // Time units follow the same rule of consecutive order in H, M, S. For example "PT1H1S"
      // fails.
      if (!tseen.empty() && timeUnits.find(tseen.back()) + 1 != pos) return false;
      tseen += u;
      anyTime = true;
    }
    if (!anyTime) return false;
    any = true;
  }
  return any;
}

// The input must be four decimal parts between dots, each from 0 to 255.
bool isIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && digit(s[i]) && i - start < 4) v = v * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    // Empty parts, values above 255 and leading zeros are rejected. "0" passes, but "01" and "256"
    // fail.
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    // Anything after the fourth part is rejected, as is any separator other than '.'.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool isIPv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  // A leading "::" counts as the one allowed compression, and "::" on its own is a complete
  // address.
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // An IPv4 tail.
    std::size_t next = s.find(':', i);
    std::string_view part = s.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    // A final part containing a dot is read as an embedded IPv4 address, which takes up two 16-bit
    // groups.
    if (next == std::string_view::npos && part.find('.') != std::string_view::npos) {
      if (!isIPv4(part)) return false;
      groups += 2;
      i = s.size();
      break;
    }
    // Each group must be one to four hex digits.
    if (part.empty() || part.size() > 4) return false;
    for (char c : part)
      if (!hexDigit(c)) return false;
    ++groups;
    if (next == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = next + 1;
    // A second colon right after a separator marks "::". Only one is allowed, and it may end the
    // string.
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  // With "::" present, fewer than eight explicit groups are needed, since the gap stands for at
  // least one group; without it exactly eight are required. For example "1:2:3:4:5:6:7::" has
  // seven groups and passes.
  return compressed ? groups < 8 : groups == 8;
}

// Label separators that IDNA maps to a full stop.
std::string normalizeDots(std::string_view s) {
  std::string out;
  // Each three-byte sequence from the list becomes one '.', and every other byte is copied
  // unchanged.
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i).starts_with("\xE3\x80\x82") || s.substr(i).starts_with("\xEF\xBC\x8E") ||
        s.substr(i).starts_with("\xEF\xBD\xA1")) {
      out += '.';
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The string is split on '.' and empty pieces are kept. So "a..b" and "a." both produce an empty
// label, which callers reject.
std::vector<std::string_view> labels(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool ldh(std::string_view label) {
  // A label passes only if it is 1 to 63 letters, digits or hyphens and does not start or end with
  // a hyphen.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!alpha(c) && !digit(c) && c != '-') return false;
  return true;
}

bool startsACE(std::string_view l) {
  // The "xn--" prefix is matched without regard to letter case.
  return l.size() >= 4 && (l[0] == 'x' || l[0] == 'X') && (l[1] == 'n' || l[1] == 'N') && l[2] == '-' && l[3] == '-';
}


// Decoding uses utf8proc_iterate. Any invalid sequence makes the whole result empty rather than
// partial.
std::u32string codepoints(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return {};
    out += char32_t(cp);
    p += n;
    left -= n;
  }
  return out;
}

bool greek(char32_t c) { return (c >= 0x370 && c <= 0x3FF && c != 0x375) || (c >= 0x1F00 && c <= 0x1FFF); }
bool hebrew(char32_t c) { return c >= 0x590 && c <= 0x5FF; }
bool hiraganaKatakanaHan(char32_t c) {
  return (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF && c != 0x30FB) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3134F) || c == 0x3005 || c == 0x3007 || (c >= 0x3021 && c <= 0x3029);
}

// The contextual rules for the code points IDNA2008 allows only in context (CONTEXTO).
bool contextO(const std::u32string& l) {
  // Some rules depend on the whole label rather than on neighbouring characters, so flags are
  // collected during the scan and checked after it.
  bool arabicIndic = false, extended = false, katakanaDot = false, hkh = false;
  for (std::size_t i = 0; i < l.size(); ++i) {
    char32_t c = l[i];
    if (c == 0xB7) {
      // This code point is accepted only between two lowercase 'l' characters.
      if (i == 0 || i + 1 >= l.size() || l[i - 1] != 'l' || l[i + 1] != 'l') return false;
    } else if (c == 0x375) {
      if (i + 1 >= l.size() || !greek(l[i + 1])) return false;
    } else if (c == 0x5F3 || c == 0x5F4) {
      if (i == 0 || !hebrew(l[i - 1])) return false;
    } else if (c == 0x30FB) {
      katakanaDot = true;
    } else if (c >= 0x660 && c <= 0x669) {
      arabicIndic = true;
    } else if (c >= 0x6F0 && c <= 0x6F9) {
      extended = true;
    }
    if (hiraganaKatakanaHan(c)) hkh = true;
  }
  // Digits from the two Arabic-Indic digit ranges may not be mixed within one label.
  if (arabicIndic && extended) return false;
  // The code point flagged as katakanaDot needs at least one character from hiraganaKatakanaHan
  // somewhere in the label. That function excludes the code point itself, so it cannot satisfy its
  // own rule.
  if (katakanaDot && !hkh) return false;
  return true;
}

bool rtl(char32_t c) {
  // Bidi classes R, AL and AN count as right-to-left. Their presence in any label makes the bidi
  // rule apply to the whole name.
  auto b = utf8proc_get_property(utf8proc_int32_t(c))->bidi_class;
  return b == UTF8PROC_BIDI_CLASS_R || b == UTF8PROC_BIDI_CLASS_AL || b == UTF8PROC_BIDI_CLASS_AN;
}

// The bidi rule for one label of a name that holds right-to-left text.
bool bidiLabel(const std::u32string& l) {
  // Trailing nonspacing marks are skipped when finding the last character, and a label made only
  // of such marks is rejected.
  if (l.empty()) return false;
  auto cls = [](char32_t c) { return utf8proc_get_property(utf8proc_int32_t(c))->bidi_class; };
  auto first = cls(l[0]);
  std::size_t end = l.size();
  while (end > 0 && cls(l[end - 1]) == UTF8PROC_BIDI_CLASS_NSM) --end;
  if (end == 0) return false;
  auto last = cls(l[end - 1]);
  // A label that starts right-to-left may hold only the listed classes, must not mix EN and AN
  // digits, and must end in R, AL, EN or AN.
  if (first == UTF8PROC_BIDI_CLASS_R || first == UTF8PROC_BIDI_CLASS_AL) {
    bool en = false, an = false;
    for (char32_t c : l) {
      auto b = cls(c);
      switch (b) {
        case UTF8PROC_BIDI_CLASS_EN: en = true; break;
        case UTF8PROC_BIDI_CLASS_AN: an = true; break;
        case UTF8PROC_BIDI_CLASS_R: case UTF8PROC_BIDI_CLASS_AL: case UTF8PROC_BIDI_CLASS_ES:
        case UTF8PROC_BIDI_CLASS_CS: case UTF8PROC_BIDI_CLASS_ET: case UTF8PROC_BIDI_CLASS_ON:
        case UTF8PROC_BIDI_CLASS_BN: case UTF8PROC_BIDI_CLASS_NSM: break;
        default: return false;
      }
    }
    if (en && an) return false;
    return last == UTF8PROC_BIDI_CLASS_R || last == UTF8PROC_BIDI_CLASS_AL || last == UTF8PROC_BIDI_CLASS_EN ||
           last == UTF8PROC_BIDI_CLASS_AN;
  }
  // Any other label must start with L, hold only the left-to-right set of classes, and end in L or
  // EN.
  if (first != UTF8PROC_BIDI_CLASS_L) return false;
  for (char32_t c : l) {
    switch (cls(c)) {
      case UTF8PROC_BIDI_CLASS_L: case UTF8PROC_BIDI_CLASS_EN: case UTF8PROC_BIDI_CLASS_ES:
      case UTF8PROC_BIDI_CLASS_CS: case UTF8PROC_BIDI_CLASS_ET: case UTF8PROC_BIDI_CLASS_ON:
      case UTF8PROC_BIDI_CLASS_BN: case UTF8PROC_BIDI_CLASS_NSM: break;
      default: return false;
    }
  }
  return last == UTF8PROC_BIDI_CLASS_L || last == UTF8PROC_BIDI_CLASS_EN;
}

// The U-label of a label (the label itself when it is not an A-label); empty when it cannot be decoded.
std::u32string uLabel(std::string_view label) {
  if (!startsACE(label)) return codepoints(label);
  std::string l(label);
  char* u = nullptr;
  // libidn2 allocates the decoded string, which is copied into code points and then released with
  // idn2_free.
  if (idn2_to_unicode_8z8z(l.c_str(), &u, 0) != IDN2_OK) return {};
  std::u32string out = codepoints(u);
  idn2_free(u);
  return out;
}

// A label in IDNA2008 form: checked by libidn2 (contextual rules, bidi, round trip of A-labels).
bool idnaLabel(std::string_view label) {
  std::string l(label);
  char* out = nullptr;
  // The label is converted to its ASCII form using nontransitional processing. Any libidn2 error
  // rejects the label.
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(l.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return false;
  std::string ace(out);
  idn2_free(out);
  // The 63-octet label limit applies to the encoded form, not to the Unicode text.
  if (ace.size() > 63) return false;
  if (startsACE(ace)) {
    // The decoded label must be valid as a U-label and encode back to the same A-label.
    char* u = nullptr;
    if (idn2_to_unicode_8z8z(ace.c_str(), &u, 0) != IDN2_OK) return false;
    std::string ul(u);
    idn2_free(u);
    // An A-label that decodes to plain ASCII is rejected, since such a label encodes no non-ASCII
    // text.
    bool ascii = true;
    for (unsigned char c : ul)
      if (c >= 0x80) ascii = false;
    if (ascii) return false;
  }
  // The contextual rules are checked on the decoded U-label. If decoding fails, the empty result
  // passes contextO, and the check falls to bidiLabel in hostnameImpl.
  return contextO(uLabel(label));
}

bool hostnameImpl(std::string_view s, bool idn, bool rfc1123 = false) {
  // Only the IDN form folds the alternative label separators into '.'.
  std::string h = idn ? normalizeDots(s) : std::string(s);
  // Empty input is rejected. The raw length limit is loosened for IDN input because its real limit
  // is checked on the encoded total further down.
  if (h.empty() || h.size() > 253 + (idn ? 1000 : 0)) return false;
  std::size_t total = 0;
  auto ls = labels(h);
  for (auto l : ls) {
    if (l.empty()) return false;
    bool ascii = true;
    for (unsigned char c : l)
      if (c >= 0x80) ascii = false;
    if (ascii) {
      if (!ldh(l)) return false;
      if (!rfc1123) {
        // Outside RFC 1123 mode, an ASCII label with "--" at the third and fourth positions is
        // allowed only as an "xn--" label, and that label must then pass the IDNA checks.
        if (l.size() >= 4 && l[2] == '-' && l[3] == '-' && !startsACE(l)) return false;
        if (startsACE(l) && !idnaLabel(l)) return false;
      }
      // The total counts each label plus one dot, using encoded lengths, for the 253-octet name
      // limit.
      total += l.size() + 1;
    } else {
      // A non-ASCII label is accepted only in IDN mode, and it is its ASCII-encoded length that
      // counts toward the total.
      if (!idn || !idnaLabel(l)) return false;
      char* out = nullptr;
      std::string lab(l);
      if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(lab.c_str()), reinterpret_cast<uint8_t**>(&out),
                         IDN2_NONTRANSITIONAL) != IDN2_OK)
        return false;
      total += std::strlen(out) + 1;
      idn2_free(out);
    }
  }
  // The final dot is removed from the count. For example "a.bc" gives 2 + 3 = 5, and 5 - 1 = 4.
  if (total - 1 > 253) return false;
  if (!rfc1123) {
    // Bidi: a name with any right-to-left text needs every label to satisfy the bidi rule.
    std::vector<std::u32string> us;
    // Every label is decoded first, because a single right-to-left character anywhere requires
    // every label to pass bidiLabel.
    bool anyRTL = false;
    for (auto l : ls) {
      us.push_back(uLabel(l));
      for (char32_t c : us.back())
        if (rtl(c)) anyRTL = true;
    }
    if (anyRTL)
      for (const auto& u : us)
        if (!bidiLabel(u)) return false;
  }
  return true;
}

bool isHostname(std::string_view s) { return hostnameImpl(s, false); }
bool isRFC1123Hostname(std::string_view s) { return hostnameImpl(s, false, true); }
bool isIDNHostname(std::string_view s) { return hostnameImpl(s, true); }

bool atext(unsigned char c, bool intl) {
  // In the international form, any byte at 0x80 or above is allowed in the local part.
  if (intl && c >= 0x80) return true;
  // The c != 0 guard is needed because strchr would otherwise match the string's terminating NUL.
  return alpha(c) || digit(c) || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool emailImpl(std::string_view s, bool intl) {
  // The last '@' is used to split, so a quoted local part may itself contain '@'. A missing '@',
  // or an empty local part or domain, fails.
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  // In a quoted local part, a backslash escapes the next byte, which is skipped. An unescaped
  // quote or a control character other than tab is rejected.
  if (local.front() == '"') {
    if (local.size() < 2 || local.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      unsigned char c = local[i];
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '"' || (c < 0x20 && c != '\t')) return false;
      if (c >= 0x80 && !intl) return false;
    }
  } else {
    // An unquoted local part is a dot-atom: no leading, trailing or doubled dots.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    for (unsigned char c : local)
      if (c != '.' && !atext(c, intl)) return false;
  }
  // A bracketed domain is an address literal, checked as IPv6 after an "IPv6:" prefix and as IPv4
  // otherwise.
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    std::string_view lit = domain.substr(1, domain.size() - 2);
    if (lit.starts_with("IPv6:")) return isIPv6(lit.substr(5));
    return isIPv4(lit);
  }
  return intl ? isIDNHostname(domain) : isHostname(domain);
}

bool isEmail(std::string_view s) { return emailImpl(s, false); }
bool isIDNEmail(std::string_view s) { return emailImpl(s, true); }

bool isUUID(std::string_view s) {
  // The layout is 8-4-4-4-12 hex digits with dashes at 8, 13, 18 and 23. Version and variant
  // digits are not checked.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!hexDigit(s[i])) {
      return false;
    }
  }
  return true;
}

bool isJSONPointer(std::string_view s) {
  // The empty pointer is valid. Otherwise the pointer starts with '/', and each '~' must be
  // followed by '0' or '1'.
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  return true;
}

bool isRelativeJSONPointer(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && digit(s[i])) ++i;
  // The leading number is required and has no leading zeros. It is followed by '#' or a JSON
  // pointer, which may be empty. For example "0#" and "1/a" pass, while "01" fails.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(i);
  if (rest == "#") return true;
  return isJSONPointer(rest);
}

bool isRegex(std::string_view s) {
  RE2::Options o;
  // An invalid pattern only makes ok() false, and the parse error is not logged.
  o.set_log_errors(false);
  RE2 re(s, o);
  return re.ok();
}

// URI checks: the grammar by uriparser, with the details it lets through checked here.
bool uriDetails(std::string_view s, bool iri) {
  // Control characters, space, DEL and the listed delimiters are rejected. Non-ASCII bytes are
  // rejected unless the input is an IRI.
  for (unsigned char c : s) {
    if (c < 0x21 || c == 0x7f) return false;
    if (!iri && c >= 0x80) return false;
    if (std::strchr("\"<>\\^`{|}", c) && c != 0) return false;
  }
  // Each '%' must be followed by two hex digits.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2]))) return false;
  // Authority: port digits only, at most one '@', IP literals checked.
  std::size_t start = 0;
  // A colon counts as the end of a scheme only when it comes before the first '/', '?' or '#'. The
  // checks below start after it.
  auto colon = s.find(':');
  auto firstDelim = s.find_first_of("/?#");
  if (colon != std::string_view::npos && (firstDelim == std::string_view::npos || colon < firstDelim))
    start = colon + 1;
  if (s.substr(start).starts_with("//")) {
    std::string_view rest = s.substr(start + 2);
    std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    auto at = auth.find('@');
    if (at != std::string_view::npos) {
      // The authority may hold at most one '@', and the userinfo before it may not contain
      // brackets.
      if (auth.find('@', at + 1) != std::string_view::npos) return false;
      if (auth.substr(0, at).find_first_of("[]") != std::string_view::npos) return false;
      auth = auth.substr(at + 1);
    }
    std::string_view host = auth, port;
    // A bracketed host starting with 'v' is an IPvFuture form and must contain a '.'; any other
    // bracketed host must be IPv6. Only ":port" may follow the ']'.
    if (auth.starts_with("[")) {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view lit = auth.substr(1, close - 1);
      if (!lit.empty() && (lit[0] == 'v' || lit[0] == 'V')) {
        if (lit.find('.') == std::string_view::npos) return false;
      } else if (!isIPv6(lit)) {
        return false;
      }
      std::string_view after = auth.substr(close + 1);
      if (!after.empty() && after[0] != ':') return false;
      if (!after.empty()) port = after.substr(1);
    } else {
      // For an unbracketed host, the last ':' separates the port, and any bracket in the host is
      // rejected.
      auto c = auth.rfind(':');
      if (c != std::string_view::npos) {
        host = auth.substr(0, c);
        port = auth.substr(c + 1);
      }
      if (host.find_first_of("[]") != std::string_view::npos) return false;
    }
    // The port may be empty but otherwise must be all digits.
    for (char c : port)
      if (!digit(c)) return false;
  } else {
    // Outside an authority, brackets are not allowed before the query.
    std::string_view path = s.substr(start, s.find_first_of("?#", start) - start);
    if (path.find_first_of("[]") != std::string_view::npos) return false;
  }
  return true;
}

// The local character checks and the uri grammar check must both pass. Only the reference forms
// accept the empty string.
bool isURIFormat(std::string_view s) { return uriDetails(s, false) && uri::isURI(s); }
bool isURIReferenceFormat(std::string_view s) { return s.empty() || (uriDetails(s, false) && uri::isURIReference(s)); }
bool isIRIFormat(std::string_view s) { return uriDetails(s, true) && uri::isIRI(s); }
bool isIRIReferenceFormat(std::string_view s) { return s.empty() || (uriDetails(s, true) && uri::isIRIReference(s)); }

bool isURITemplate(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // A '}' met outside an expression is unbalanced.
    if (c == '}') return false;
    if (c == '{') {
      auto close = s.find('}', i);
      if (close == std::string_view::npos) return false;
      std::string_view expr = s.substr(i + 1, close - i - 1);
      if (expr.empty()) return false;
      // The first character may be an operator. The reserved operators "=,!@|" are rejected, and a
      // valid operator is removed before the variable list is read.
      if (expr[0] != 0 && std::strchr("+#./;?&=,!@|", expr[0])) {
        if (std::strchr("=,!@|", expr[0])) return false;
        expr.remove_prefix(1);
      }
      std::size_t p = 0;
      while (true) {
        auto comma = expr.find(',', p);
        std::string_view varspec = expr.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
        // An empty varspec, as in "{a,}" or "{,a}", is rejected.
        if (varspec.empty()) return false;
        std::string_view name = varspec;
        auto mod = varspec.find_first_of(":*");
        if (mod != std::string_view::npos) {
          name = varspec.substr(0, mod);
          std::string_view m = varspec.substr(mod);
          // A modifier is '*' or ':' followed by 1 to 4 digits without a leading zero. For example
          // ":10" passes, while ":0" and ":10000" fail.
          if (m == "*") {
          } else if (m[0] == ':') {
            std::string_view len = m.substr(1);
            if (len.empty() || len.size() > 4 || len[0] == '0') return false;
            for (char d : len)
              if (!digit(d)) return false;
          } else {
            return false;
          }
        }
        // A variable name uses letters, digits, '_', percent-encoded triplets and single inner
        // dots.
        if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
          return false;
        for (std::size_t k = 0; k < name.size(); ++k) {
          char ch = name[k];
          if (ch == '%') {
            if (k + 2 >= name.size() || !hexDigit(name[k + 1]) || !hexDigit(name[k + 2])) return false;
            k += 2;
          } else if (!alpha(ch) && !digit(ch) && ch != '_' && ch != '.') {
            return false;
          }
        }
        if (comma == std::string_view::npos) break;
        p = comma + 1;
      }
      i = close + 1;
      continue;
    }
    // Literal text outside expressions may not contain space, control characters or the listed
    // delimiters, and each '%' there must start a valid escape.
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '|')
      return false;
    if (c == '%' && (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2]))) return false;
    ++i;
  }
  return true;
}

struct Entry {
  const char* name;
  FormatCheck check;
};

// Each schema format name is mapped to its check function, and formatCheck searches this table in
// order.
const Entry kFormats[] = {
    {"date-time", isDateTime},
    {"date", isDate},
    {"time", isTime},
    {"duration", isDuration},
    {"email", isEmail},
    {"idn-email", isIDNEmail},
    {"hostname", isHostname},
    {"idn-hostname", isIDNHostname},
    {"ipv4", isIPv4},
    {"ipv6", isIPv6},
    {"uri", isURIFormat},
    {"uri-reference", isURIReferenceFormat},
    {"iri", isIRIFormat},
    {"iri-reference", isIRIReferenceFormat},
    {"uri-template", isURITemplate},
    {"uuid", isUUID},
    {"json-pointer", isJSONPointer},
    {"relative-json-pointer", isRelativeJSONPointer},
    {"regex", isRegex},
};

}  // namespace

FormatCheck formatCheck(std::string_view name, bool legacyHostnames) {
  // With legacyHostnames set, "hostname" uses the RFC 1123 check, which skips the "--" and bidi
  // rules. An unknown name returns nullptr.
  if (legacyHostnames && name == "hostname") return isRFC1123Hostname;
  for (const auto& e : kFormats)
    if (name == e.name) return e.check;
  return nullptr;
}

}  // namespace zskill::jsonschema
