/*
 * Parses command-line options into typed values held by a FlagSet. Each option is a Value, either
 * a string, bool, int or duration created and owned by the set, or one the caller owns. The typed
 * makers return a reference to the stored field, and parse writes into it. parse consumes leading
 * options until the first positional argument or "--" and keeps the rest as args_. Every error
 * prints its message and the usage to the output stream. In Exit mode the error carries exit code
 * 2, or 0 for help.
 */
#include "internal/flag/flag.h"

#include <stdexcept>

#include "internal/base/quote.h"

namespace zskill::flag {

namespace {

const Error kParseError("parse error");
const Error kRangeError("value out of range");

// ASCII-only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores only between digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or prefix,
  // '_' for an underscore, '!' for anything else. "1_000" passes. "1__0", "_1" and "1_" fail.
  // "0x_ff" passes because the prefix counts as a digit.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer in decimal, or with the prefixes 0x, 0o, 0b or a leading 0 (octal); underscores may
// separate digits.
Result<int64_t> parseInt(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return fail(kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(kParseError);
  const std::string_view digits0 = s;
  unsigned base = 10;
  // A prefix letter is taken only when a digit follows it. "0x" alone falls to the octal branch,
  // where 'x' fails as a digit, and "0" alone parses as 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10..35, so any letter at or above the base fails as a digit.
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(kParseError);
    }
    if (d >= base) return fail(kParseError);
    // n * base + d ≤ UINT64_MAX exactly when n ≤ (UINT64_MAX - d) / base, so the test comes before
    // any wraparound. After an overflow the remaining characters are not examined.
    if (n > (UINT64_MAX - d) / base) {
      overflow = true;
      break;
    }
    n = n * base + d;
  }
  // Placement is checked on the digits with the prefix but without the sign, and only if the
  // number parsed.
  if (!overflow && underscores && !underscoreOK(digits0)) return fail(kParseError);
  const uint64_t cutoff = uint64_t{1} << 63;
  // A positive value must stay below 2^63. A negative one may reach 2^63, so INT64_MIN parses.
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return fail(kRangeError);
  // For "-9223372036854775808", n is 2^63 and 0 - n wraps to 2^63, which converts to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Result<bool> parseBool(std::string_view s) {
  // Only these six spellings of each value are accepted. "yes" or "on" fail.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return fail(kParseError);
}

class StringValue final : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  Status Set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string_view kindWord() const override { return "string"; }
  // Text values get their default quoted in usage.
  bool isText() const override { return true; }
  std::string& ref() { return v_; }

 private:
  std::string v_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  Status Set(std::string_view text) override {
    auto b = parseBool(text);
    if (!b) return fail(b.error());
    v_ = *b;
    return {};
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  // A bool option takes no value word in usage and never consumes the next argument.
  bool isBool() const override { return true; }
  std::string zeroString() const override { return "false"; }
  bool& ref() { return v_; }

 private:
  bool v_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  Status Set(std::string_view text) override {
    auto n = parseInt(text);
    if (!n) return fail(n.error());
    v_ = *n;
    return {};
  }
  std::string String() const override { return std::to_string(v_); }
  std::string_view kindWord() const override { return "int"; }
  std::string zeroString() const override { return "0"; }
  int64_t& ref() { return v_; }

 private:
  int64_t v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(base::Duration v) : v_(v) {}
  Status Set(std::string_view text) override {
    auto d = base::parseDuration(text);
    // Every duration error is reported as kParseError, without the detail from parseDuration.
    if (!d) return fail(kParseError);
    v_ = *d;
    return {};
  }
  std::string String() const override { return base::formatDuration(v_); }
  std::string_view kindWord() const override { return "duration"; }
  std::string zeroString() const override { return "0s"; }
  base::Duration& ref() { return v_; }

 private:
  base::Duration v_;
};

// The value word and the description with the back-quotes of the first quoted word removed.
std::pair<std::string, std::string> unquoteUsage(const Value& value, const std::string& usage) {
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = usage.substr(open + 1, close - open - 1);
      return {word, usage.substr(0, open) + word + usage.substr(close + 1)};
    }
  }
  return {value.isBool() ? std::string() : std::string(value.kindWord()), usage};
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorMode mode, std::ostream& output)
    : name_(std::move(name)), mode_(mode), out_(&output) {}

void FlagSet::add(Value* value, std::string name, std::string usage) {
  // Duplicate names throw. The default text is taken from the value now, so later changes to the
  // value do not change the default shown in usage.
  if (options_.contains(name)) throw std::logic_error(name_ + " option redefined: " + name);
  Option o{name, std::move(usage), value->String(), value};
  options_.emplace(std::move(name), std::move(o));
}

std::string& FlagSet::stringOption(std::string name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  std::string& ref = v->ref();
  add(v.get(), std::move(name), std::move(usage));
  // The set owns the value on the heap, so the returned reference stays valid as owned_ grows, for
  // as long as the set lives.
  owned_.push_back(std::move(v));
  return ref;
}

bool& FlagSet::boolOption(std::string name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  bool& ref = v->ref();
  add(v.get(), std::move(name), std::move(usage));
  owned_.push_back(std::move(v));
  return ref;
}

int64_t& FlagSet::intOption(std::string name, int64_t def, std::string usage) {
  auto v = std::make_unique<IntValue>(def);
  int64_t& ref = v->ref();
  add(v.get(), std::move(name), std::move(usage));
  owned_.push_back(std::move(v));
  return ref;
}

base::Duration& FlagSet::durationOption(std::string name, base::Duration def, std::string usage) {
  auto v = std::make_unique<DurationValue>(def);
  base::Duration& ref = v->ref();
  add(v.get(), std::move(name), std::move(usage));
  owned_.push_back(std::move(v));
  return ref;
}

// The caller keeps ownership, and the value must outlive the set.
void FlagSet::valueOption(Value& value, std::string name, std::string usage) {
  add(&value, std::move(name), std::move(usage));
}

// True only for options given on the command line, not for options left at their default.
bool FlagSet::isSet(std::string_view name) const { return given_.find(name) != given_.end(); }

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, o] : options_) {
    std::string line = "  -" + name;
    auto [word, usage] = unquoteUsage(*o.value, o.usage);
    if (!word.empty()) line += " " + word;
    // A line as short as "  -v" keeps the description after a tab. Longer lines move it to the
    // next line under an indent.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      // Newlines inside the description keep the same indent.
      if (c == '\n') line += "\n    \t";
      else line.push_back(c);
    }
    // The default is shown only when it differs from the value's zero string.
    if (o.defValue != o.value->zeroString()) {
      if (o.value->isText()) line += " (default " + base::quote(o.defValue) + ")";
      else line += " (default " + o.defValue + ")";
    }
    out += line;
    out.push_back('\n');
  }
  return out;
}

Status FlagSet::failure(std::string message) {
  *out_ << message << '\n' << usage();
  out_->flush();
  if (mode_ == ErrorMode::Exit) return fail(Error::typed(ErrorKind::ExitRequested, std::move(message), 2));
  return fail(Error(std::move(message)));
}

Status FlagSet::helpRequest() {
  *out_ << usage();
  out_->flush();
  Error help{std::string(kHelpRequested), ErrorKind::HelpRequested};
  if (mode_ == ErrorMode::Exit) {
    Error e = Error::typed(ErrorKind::ExitRequested, help.message(), 0);
    e.withCause(std::move(help));
    return fail(std::move(e));
  }
  return fail(std::move(help));
}

// Returns true when one option was consumed, and false when the options end: no arguments left,
// "-" alone, an argument without a dash, or a consumed "--".
Result<bool> FlagSet::parseOne() {
  if (rest_.empty()) return false;
  const std::string s = rest_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects "---x", "-=x" and "--=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    auto st = failure("bad flag syntax: " + s);
    return std::unexpected(st.error());
  }
  rest_.erase(rest_.begin());
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = options_.find(name);
  if (it == options_.end()) {
    // -help and -h request help only when no option by that name is defined.
    Status st = (name == "help" || name == "h") ? helpRequest()
                                                : failure("flag provided but not defined: -" + name);
    return std::unexpected(st.error());
  }
  Value& v = *it->second.value;
  // A bool takes a value only through "=". In "-v false", the word "false" stays a positional
  // argument.
  if (v.isBool()) {
    if (hasValue) {
      if (auto st = v.Set(value); !st) {
        auto f = failure("invalid boolean value " + base::quote(value) + " for -" + name + ": " +
                         st.error().message());
        return std::unexpected(f.error());
      }
    } else if (auto st = v.Set("true"); !st) {
      auto f = failure("invalid boolean flag " + name + ": " + st.error().message());
      return std::unexpected(f.error());
    }
  } else {
    // Any other option takes the next argument as its value, even when that argument starts with a
    // dash.
    if (!hasValue && !rest_.empty()) {
      hasValue = true;
      value = rest_.front();
      rest_.erase(rest_.begin());
    }
    if (!hasValue) {
      auto f = failure("flag needs an argument: -" + name);
      return std::unexpected(f.error());
    }
    if (auto st = v.Set(value); !st) {
      auto f = failure("invalid value " + base::quote(value) + " for flag -" + name + ": " + st.error().message());
      return std::unexpected(f.error());
    }
  }
  // Recorded only after the value was set successfully.
  given_[name] = true;
  return true;
}

Status FlagSet::parse(const std::vector<std::string>& arguments) {
  rest_ = arguments;
  args_.clear();
  while (true) {
    auto took = parseOne();
    if (!took) {
      // On error, args_ holds the arguments that were not consumed.
      args_ = rest_;
      return fail(std::move(took.error()));
    }
    if (!*took) break;
  }
  args_ = std::move(rest_);
  rest_.clear();
  return {};
}

Status parseOnePositional(FlagSet& set, const std::vector<std::string>& arguments) {
  // ["run", "-x", "1"] becomes ["-x", "1", "run"]. The options are parsed, and args_ ends as
  // ["run"].
  if (arguments.empty() || arguments.front().starts_with("-")) return set.parse(arguments);
  std::vector<std::string> reordered(arguments.begin() + 1, arguments.end());
  reordered.push_back(arguments.front());
  return set.parse(reordered);
}

}  // namespace zskill::flag
