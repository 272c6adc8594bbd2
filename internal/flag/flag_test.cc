/*
 * Tests drive FlagSet through a Fixture that declares one option of each kind on a set named
 * "prune" writing to a string stream. Each case feeds an argument vector to parse and then checks
 * the bound references, args(), isSet and the text written to the stream. The cases cover accepted
 * option forms, where parsing stops, boolean and integer spellings, failure messages in both error
 * modes, help requests, the summary layout and parseOnePositional. Each case builds a fresh
 * Fixture, because parse stores into the references and into the set's record of given options.
 */
#include "internal/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zskill::flag {
namespace {

using namespace std::chrono_literals;

// A repeatable option that collects comma-separated items, like the agent list.
class ListValue : public Value {
 public:
  // Each occurrence is appended whole and never split on commas, so "--agent a,b" gives the single
  // item "a,b".
  Status Set(std::string_view text) override {
    items.emplace_back(text);
    return {};
  }
  // With no items this yields "", which valueOption records as the default, so the summary shows
  // no default for a ListValue option.
  std::string String() const override {
    std::string s;
    for (const auto& i : items) s += (s.empty() ? "" : ",") + i;
    return s;
  }
  std::vector<std::string> items;
};

// err is declared before set so that the stream exists when set binds it, and set comes before the
// references, which the initializer list binds from set's option calls.
struct Fixture {
  std::ostringstream err;
  FlagSet set;
  std::string& skill;
  bool& dry;
  int64_t& keep;
  base::Duration& older;
  ListValue list;
  // The defaults (".", false, 0, 0s) differ from every parsed value in the tests, so a value left
  // unchanged shows up as a failed expectation.
  explicit Fixture(ErrorMode mode = ErrorMode::Return)
      : set("prune", mode, err),
        skill(set.stringOption("skill", ".", "skill `dir`ectory")),
        dry(set.boolOption("dry-run", false, "print runs without deleting them")),
        keep(set.intOption("keep-last", 0, "always keep this many newest terminal runs")),
        older(set.durationOption("older-than", 0s, "minimum terminal-run age, for example 24h or 720h")) {
    set.valueOption(list, "agent", "agent ids");
  }
};

TEST(FlagSet, ParsesForms) {
  Fixture f;
  // Trace: "-skill" takes "-x" as its value. "--keep-last=0x1_0" is hex 10 with an underscore
  // separator, so 16. "1h30m" is 90 minutes. "--agent a,b" and "-agent=c" each call Set once.
  // "pos" ends the options, so the trailing "--keep-last 3" stays positional and keep remains 16.
  ASSERT_TRUE(f.set.parse({"-skill", "-x", "--dry-run", "--keep-last=0x1_0", "-older-than", "1h30m", "--agent",
                           "a,b", "-agent=c", "pos", "--keep-last", "3"}));
  EXPECT_EQ(f.skill, "-x");  // a value may begin with a dash
  EXPECT_TRUE(f.dry);
  EXPECT_EQ(f.keep, 16);
  EXPECT_EQ(f.older, 90min);
  EXPECT_EQ(f.list.items, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(f.set.args(), (std::vector<std::string>{"pos", "--keep-last", "3"}));
  EXPECT_TRUE(f.set.isSet("skill"));
  // A fresh set reports the option as not set, so isSet reflects command-line presence and not the
  // value's content.
  EXPECT_FALSE(Fixture().set.isSet("skill"));
}

TEST(FlagSet, StopRules) {
  struct Case {
    std::vector<std::string> in, rest;
  };
  // A "--" is dropped and ends the options. A lone "-" and an empty argument are positional and
  // end the options. "-skill=" sets an empty value. A text option consumes the next argument even
  // when that argument is "--".
  const Case cases[] = {
      {{}, {}},
      {{"--", "-dry-run"}, {"-dry-run"}},
      {{"-dry-run", "-", "-keep-last"}, {"-", "-keep-last"}},
      {{"", "-dry-run"}, {"", "-dry-run"}},
      {{"-skill=", "x"}, {"x"}},
      {{"-skill", "--", "y"}, {"y"}},  // "--" taken as the value
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.set.parse(c.in));
    EXPECT_EQ(f.set.args(), c.rest);
  }
}

TEST(FlagSet, BooleanWords) {
  // These six spellings are the accepted true words; the loop below checks the matching false
  // words.
  for (std::string w : {"1", "t", "T", "true", "TRUE", "True"}) {
    Fixture f;
    ASSERT_TRUE(f.set.parse({"-dry-run=" + w})) << w;
    EXPECT_TRUE(f.dry);
  }
  for (std::string w : {"0", "f", "F", "false", "FALSE", "False"}) {
    Fixture f;
    // Starting from true makes each false word prove that it clears the option.
    f.dry = true;
    ASSERT_TRUE(f.set.parse({"--dry-run=" + w})) << w;
    EXPECT_FALSE(f.dry);
  }
  Fixture f;  // a boolean never takes the next argument
  // The boolean is set to true without consuming "false", which then ends the options as the first
  // positional argument.
  ASSERT_TRUE(f.set.parse({"-dry-run", "false"}));
  EXPECT_TRUE(f.dry);
  EXPECT_EQ(f.set.args(), std::vector<std::string>{"false"});
}

TEST(FlagSet, Integers) {
  // The cases cover the spellings: a sign, a leading 0 for octal, 0o/0b/0x prefixes with either
  // letter case, underscores between digits, and both int64 extremes.
  const std::pair<std::string, int64_t> ok[] = {
      {"42", 42}, {"+7", 7}, {"-7", -7}, {"010", 8}, {"0o17", 15}, {"0b101", 5}, {"0XfF", 255},
      {"1_000", 1000}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"0", 0},
  };
  for (const auto& [in, want] : ok) {
    Fixture f;
    ASSERT_TRUE(f.set.parse({"-keep-last", in})) << in;
    EXPECT_EQ(f.keep, want) << in;
  }
}

TEST(FlagSet, Failures) {
  struct Case {
    std::vector<std::string> in;
    std::string message;
  };
  // Unknown names are reported with a single dash whatever dash form was used. An empty name
  // before "=" and three dashes are syntax errors. A value that is 2^63 or wider is out of range,
  // while other bad integers, unitless or unknown-unit durations, overflowing hours and unknown
  // boolean words are parse errors.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"---dry-run"}, "bad flag syntax: ---dry-run"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-keep-last"}, "flag needs an argument: -keep-last"},
      {{"-dry-run", "--skill"}, "flag needs an argument: -skill"},
      {{"-keep-last", "ten"}, R"(invalid value "ten" for flag -keep-last: parse error)"},
      {{"-keep-last", ""}, R"(invalid value "" for flag -keep-last: parse error)"},
      {{"-keep-last", "08"}, R"(invalid value "08" for flag -keep-last: parse error)"},
      {{"-keep-last", "1__0"}, R"(invalid value "1__0" for flag -keep-last: parse error)"},
      {{"-keep-last", "1.5"}, R"(invalid value "1.5" for flag -keep-last: parse error)"},
      {{"-keep-last=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -keep-last: value out of range)"},
      {{"-keep-last=99999999999999999999999"},
       R"(invalid value "99999999999999999999999" for flag -keep-last: value out of range)"},
      {{"-older-than", "5"}, R"(invalid value "5" for flag -older-than: parse error)"},
      {{"-older-than", "1d"}, R"(invalid value "1d" for flag -older-than: parse error)"},
      {{"-older-than", "9999999999h"}, R"(invalid value "9999999999h" for flag -older-than: parse error)"},
      {{"-dry-run=yes"}, R"(invalid boolean value "yes" for -dry-run: parse error)"},
      {{"-dry-run="}, R"(invalid boolean value "" for -dry-run: parse error)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.set.parse(c.in);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(st.error().is(ErrorKind::ExitRequested));
    // In return mode the stream holds the message, a newline and then the full summary, and the
    // error has no ExitRequested kind.
    EXPECT_EQ(f.err.str(), c.message + "\n" + f.set.usage());

    // The same input in exit mode yields the same text, and an ExitRequested error whose int field
    // is 2.
    Fixture e(ErrorMode::Exit);
    auto ex = e.set.parse(c.in);
    ASSERT_FALSE(ex);
    const Error* exit = ex.error().find(ErrorKind::ExitRequested);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(*exit->fields<int>(), 2);
    EXPECT_EQ(e.err.str(), c.message + "\n" + e.set.usage());
  }
}

TEST(FlagSet, HelpRequest) {
  // h and help in either dash form count as a help request even with "=value". The "--nope" after
  // the request is never reached, so the error is the help request and not an unknown option, and
  // only the summary is written.
  for (std::string arg : {"-h", "--h", "-help", "--help", "-help=x", "--h=false"}) {
    Fixture f;
    auto st = f.set.parse({"-dry-run", arg, "--nope"});
    ASSERT_FALSE(st) << arg;
    EXPECT_EQ(st.error().message(), "flag: help requested");
    EXPECT_TRUE(st.error().is(ErrorKind::HelpRequested));
    EXPECT_EQ(f.err.str(), f.set.usage());

    Fixture e(ErrorMode::Exit);
    auto ex = e.set.parse({arg});
    ASSERT_FALSE(ex);
    const Error* exit = ex.error().find(ErrorKind::ExitRequested);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(*exit->fields<int>(), 0);
    EXPECT_EQ(e.err.str(), e.set.usage());
  }
  // A set that declares h itself takes it as an option.
  std::ostringstream err;
  // Once the set declares h, "-h" is an ordinary boolean: the parse succeeds and nothing is
  // written.
  FlagSet own("own", ErrorMode::Exit, err);
  bool& h = own.boolOption("h", false, "hosts");
  ASSERT_TRUE(own.parse({"-h"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(err.str(), "");
}

TEST(FlagSet, Summary) {
  std::ostringstream err;
  FlagSet set("outbox deliver", ErrorMode::Exit, err);
  set.durationOption("timeout", 5min, "timeout for each receipt delivery");
  set.stringOption("sink", "", "sink `id`");
  set.stringOption("skill", ".", "skill directory");
  set.stringOption("format", "table", "table or json");
  set.boolOption("all", false, "every run");
  set.boolOption("v", true, "verbose");
  set.boolOption("x", false, "one letter");
  set.intOption("n", 0, "count");
  set.intOption("k", -3, "with a default");
  set.durationOption("age", 0s, "zero duration is not shown");
  set.stringOption("m", "", "two\nlines");
  ListValue list;
  set.valueOption(list, "agent", "agent ids");
  // Entries are sorted by name ("age" < "agent" < "all"). Only single-letter booleans put their
  // usage on the entry line after a tab; "n" (an int) and "all" (a boolean) do not. Other usage
  // goes on the next line after "    \t", repeated after each newline in the text, as "m" shows.
  // The value word comes from the kind, is "value" for a Value, or is the back-quoted word with
  // the quotes dropped. Zero defaults (0s, false, 0, "") are omitted.
  EXPECT_EQ(set.usage(),
            "Usage of outbox deliver:\n"
            "  -age duration\n    \tzero duration is not shown\n"
            "  -agent value\n    \tagent ids\n"
            "  -all\n    \tevery run\n"
            "  -format string\n    \ttable or json (default \"table\")\n"
            "  -k int\n    \twith a default (default -3)\n"
            "  -m string\n    \ttwo\n    \tlines\n"
            "  -n int\n    \tcount\n"
            "  -sink id\n    \tsink id\n"
            "  -skill string\n    \tskill directory (default \".\")\n"
            "  -timeout duration\n    \ttimeout for each receipt delivery (default 5m0s)\n"
            "  -v\tverbose (default true)\n"
            "  -x\tone letter\n");
}

TEST(ParseOnePositional, MovesOnlyTheFirstArgument) {
  struct Case {
    std::vector<std::string> in, rest;
    std::string skill;
  };
  // Only a first argument that is empty or undashed moves to the end. For "dir extra --skill f",
  // "extra" then ends the options, so skill keeps "." and all arguments stay positional. A first
  // "-" stays in place and ends the options at once.
  const Case cases[] = {
      {{"dir", "--skill", "f"}, {"dir"}, "f"},
      {{"--skill", "f", "dir"}, {"dir"}, "f"},
      {{"dir", "extra", "--skill", "f"}, {"extra", "--skill", "f", "dir"}, "."},
      {{"", "--skill", "f"}, {""}, "f"},
      {{"dir"}, {"dir"}, "."},
      {{}, {}, "."},
      {{"-", "--skill", "f"}, {"-", "--skill", "f"}, "."},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto before = c.in;
    ASSERT_TRUE(parseOnePositional(f.set, c.in));
    EXPECT_EQ(f.set.args(), c.rest);
    EXPECT_EQ(f.skill, c.skill);
    // The caller's vector is left unchanged, so the reordering works on a copy.
    EXPECT_EQ(c.in, before);
  }
  Fixture f;
  // A parse failure after the move is returned with parse's own message.
  auto st = parseOnePositional(f.set, {"dir", "--nope"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "flag provided but not defined: -nope");
}

}  // namespace
}  // namespace zskill::flag
