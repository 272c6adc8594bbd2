/*
 * Parses, orders, counts and tests divisibility of exact decimals kept as a sign, a digit string
 * and a power-of-ten exponent. parse normalises every literal so its digit string has no leading
 * or trailing zeros and zero is the empty string with the sign cleared, and compare and multipleOf
 * both rely on that form. compare orders values by the position of the leading digit before
 * looking at digits, and multipleOf reduces modulo the divisor with GMP, so huge exponents are
 * never expanded into digits.
 */
#include "internal/jsonschema/number.h"

#include <gmp.h>

#include <limits>

namespace zskill::jsonschema {

namespace {

// Exponents are clamped to ±2^60, far inside the int64 range, so later sums with digit counts stay
// representable.
constexpr std::int64_t kExpLimit = std::int64_t(1) << 60;

std::int64_t saturate(std::int64_t v) {
  if (v > kExpLimit) return kExpLimit;
  if (v < -kExpLimit) return -kExpLimit;
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Decimal::parse(std::string_view t, Decimal& out) {
  out = Decimal{};
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    out.negative = true;
    ++i;
  }
  // Integer and fraction digits go into one string; each fraction digit lowers the exponent by
  // one, so "1.25" becomes digits "125" with exponent -2.
  std::string digits;
  std::int64_t exp = 0;
  std::size_t start = i;
  while (i < t.size() && isDigit(t[i])) digits += t[i++];
  if (i == start) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t fs = i;
    while (i < t.size() && isDigit(t[i])) {
      digits += t[i++];
      --exp;
    }
    if (i == fs) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    std::size_t es = i;
    std::int64_t e = 0;
    while (i < t.size() && isDigit(t[i])) {
      if (e < kExpLimit) e = e * 10 + (t[i] - '0');
      ++i;
    }
    if (i == es) return false;
    exp = saturate(exp + (eneg ? -e : e));
  }
  if (i != t.size()) return false;
  // All-zero significands such as "-0.00" end here as canonical zero, with empty digits and the
  // sign cleared, so -0 and 0 compare equal.
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    out.negative = false;
    return true;
  }
  std::size_t last = digits.find_last_not_of('0');
  // Trailing zeros move into the exponent: "1.50" has digits "150" and exponent -2, and one
  // trailing zero turns it into "15" with exponent -1.
  exp = saturate(exp + std::int64_t(digits.size() - 1 - last));
  out.digits = digits.substr(lead, last - lead + 1);
  out.exp = exp;
  return true;
}

std::uint64_t Decimal::count() const {
  if (negative || digits.empty()) return 0;
  if (exp < 0) {
    // Fractional counts are refused by the keyword checks; round down.
    if (std::int64_t(digits.size()) + exp <= 0) return 0;
  }
  std::int64_t len = std::int64_t(digits.size()) + exp;
  // More than 19 integer digits saturates the count without building the number.
  if (len > 19) return std::numeric_limits<std::uint64_t>::max();
  unsigned __int128 v = 0;
  for (std::int64_t k = 0; k < len; ++k) {
    // Positions past the stored digits are the zeros implied by a positive exponent: 12e2 gives 1,
    // 2, 0, 0.
    v = v * 10 + (k < std::int64_t(digits.size()) ? digits[k] - '0' : 0);
  }
  if (v > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(v);
}

int compare(const Decimal& a, const Decimal& b) {
  if (a.zero() && b.zero()) return 0;
  int sa = a.zero() ? 0 : (a.negative ? -1 : 1);
  int sb = b.zero() ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  // Same sign, both non-zero: compare magnitudes.
  std::int64_t ma = std::int64_t(a.digits.size()) + a.exp;
  std::int64_t mb = std::int64_t(b.digits.size()) + b.exp;
  int mag = 0;
  if (ma != mb) {
    mag = ma < mb ? -1 : 1;
  } else {
    // With equal positions, the shorter digit string is padded with zeros, so "15" against "151"
    // is decided at the third digit.
    std::size_t n = std::max(a.digits.size(), b.digits.size());
    for (std::size_t i = 0; i < n && mag == 0; ++i) {
      char ca = i < a.digits.size() ? a.digits[i] : '0';
      char cb = i < b.digits.size() ? b.digits[i] : '0';
      if (ca != cb) mag = ca < cb ? -1 : 1;
    }
  }
  // For two negative values the larger magnitude is the smaller number, so the result flips: -10
  // is below -2.
  return sa < 0 ? -mag : mag;
}

bool multipleOf(const Decimal& value, const Decimal& divisor) {
  if (value.zero()) return true;
  if (divisor.zero()) return false;
  // Both significands have no trailing zeros, so a smaller exponent on the value leaves a factor of ten
  // in the divisor that the value cannot supply.
  if (value.exp < divisor.exp) return false;
  mpz_t v, d, p, ten, e;
  mpz_init_set_str(v, value.digits.c_str(), 10);
  mpz_init_set_str(d, divisor.digits.c_str(), 10);
  mpz_init(p);
  mpz_init_set_ui(ten, 10);
  mpz_init(e);
  mpz_mod(v, v, d);
  mpz_set_si(e, 0);
  // With value v·10^a and divisor d·10^b, the quotient is an integer exactly when v·10^(a−b) ≡ 0
  // (mod d). That is computed as (v mod d)·(10^(a−b) mod d) mod d. For 1e308 over 3, 1·(10^308 mod
  // 3) = 1, so the result is false.
  std::int64_t diff = value.exp - divisor.exp;
  // diff is non-negative after the early return above, so importing its bytes as a magnitude gives
  // the exponent difference itself.
  mpz_import(e, 1, 1, sizeof(diff), 0, 0, &diff);
  mpz_powm(p, ten, e, d);
  mpz_mul(v, v, p);
  mpz_mod(v, v, d);
  bool ok = mpz_sgn(v) == 0;
  mpz_clears(v, d, p, ten, e, nullptr);
  return ok;
}

}  // namespace zskill::jsonschema
