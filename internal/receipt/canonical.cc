#include "internal/receipt/canonical.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "internal/base/quote.h"

namespace zskill::receipt {

namespace {

// Number text inside a message: digits, signs, dots and exponents only, so plain quotation marks suffice; anything
// else is escaped through the canonical string writer's rules.
std::string quoteNumber(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0, w = 0; i < s.size(); i += w)
    if (base::decodeRune(s, i, w) == base::kInvalidRune) return false;
  return true;
}


// Objects up to this many members find repeated names by a linear search rather than a hash map.
constexpr std::size_t kLinearMembers = 16;

Status writeValue(std::string& out, const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Null:
      out += "null";
      return {};
    case json::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return {};
    case json::Kind::Number: {
      const std::string& t = v.text;
      if (t.find_first_of(".eE") != std::string::npos)
        return failf("receipt: non-integer JSON number {} is not supported", quoteNumber(t));
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        return failf("receipt: invalid integer {}", quoteNumber(t));
      out += t;
      return {};
    }
    case json::Kind::String: {
      if (!validUTF8(v.text)) return failf("receipt: invalid UTF-8 string");
      appendCanonicalString(out, v.text);
      return {};
    }
    case json::Kind::Array: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        if (auto st = writeValue(out, v.items[i]); !st) return st;
      }
      out += ']';
      return {};
    }
    case json::Kind::Object: {
      // A generic object maps each name to one value: a name given twice keeps its last value.
      std::vector<const json::Member*> members;
      members.reserve(v.members.size());
      if (v.members.size() <= kLinearMembers) {
        for (const auto& m : v.members) {
          auto same = std::find_if(members.begin(), members.end(),
                                   [&](const json::Member* seen) { return seen->name == m.name; });
          if (same == members.end()) members.push_back(&m);
          else *same = &m;
        }
      } else {
        std::unordered_map<std::string_view, std::size_t> index;
        for (const auto& m : v.members) {
          auto [it, added] = index.emplace(m.name, members.size());
          if (added) members.push_back(&m);
          else members[it->second] = &m;
        }
      }
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return utf16Less(a->name, b->name); });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        if (!validUTF8(members[i]->name)) return failf("receipt: invalid UTF-8 string");
        appendCanonicalString(out, members[i]->name);
        out += ':';
        if (auto st = writeValue(out, members[i]->value); !st) return st;
      }
      out += '}';
      return {};
    }
  }
  return failf("receipt: unknown JSON value kind");
}

// UTF-16 code units of a text; bytes that are not valid UTF-8 count as U+FFFD.
std::vector<char16_t> utf16Units(std::string_view s) {
  std::vector<char16_t> units;
  units.reserve(s.size());
  for (std::size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t cp = base::decodeRune(s, i, w);
    if (cp == base::kInvalidRune) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

}  // namespace

Result<std::string> canonicalFromJSON(std::string_view encoded) {
  auto v = json::parse(encoded);
  if (!v) return fail(v.error());
  std::string out;
  if (auto st = writeValue(out, *v); !st) return fail(st.error());
  return out;
}

Status writeCanonical(std::string& buf, const json::Value& v) {
  if (buf.empty()) {
    if (auto st = writeValue(buf, v); !st) {
      buf.clear();
      return st;
    }
    return {};
  }
  std::string out;
  if (auto st = writeValue(out, v); !st) return st;
  buf += out;
  return {};
}

void appendCanonicalString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the characters not yet copied, all written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\r': out += "\\r"; break;
      case '\f': out += "\\f"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

Result<std::string> marshalString(std::string_view s) {
  if (!validUTF8(s)) return failf("receipt: invalid UTF-8 string");
  std::string out;
  appendCanonicalString(out, s);
  return out;
}

bool utf16Less(std::string_view a, std::string_view b) {
  // Up to the first differing byte both texts are the same ASCII characters, and when that byte is ASCII in both
  // (or one text ends there) the order of the bytes is the order of the code units.
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i] && static_cast<unsigned char>(a[i]) < 0x80) ++i;
  const bool aEnds = i == a.size(), bEnds = i == b.size();
  if ((aEnds || static_cast<unsigned char>(a[i]) < 0x80) && (bEnds || static_cast<unsigned char>(b[i]) < 0x80))
    return bEnds ? false : aEnds || static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  auto ua = utf16Units(a);
  auto ub = utf16Units(b);
  return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

}  // namespace zskill::receipt
