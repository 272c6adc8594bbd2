// Exact decimal numbers: a JSON number literal kept as sign, significant digits and a power of ten, so that
// comparisons and divisibility never lose precision whatever the size of the literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zskill::jsonschema {

struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  std::int64_t exp = 0;  // value = digits * 10^exp

  // Reads a JSON number literal; false when the text is not one.
  static bool parse(std::string_view text, Decimal& out);

  bool zero() const { return digits.empty(); }
  bool integer() const { return digits.empty() || exp >= 0; }
  // The value as an unsigned count, saturated at UINT64_MAX; negative values give 0.
  std::uint64_t count() const;
};

// -1, 0 or 1.
int compare(const Decimal& a, const Decimal& b);

// True when value / divisor is an integer (divisor must not be zero).
bool multipleOf(const Decimal& value, const Decimal& divisor);

}  // namespace zskill::jsonschema
