/*
 * Checks how runMain turns the two flag error modes into output and exit statuses, using a private
 * two-verb table in place of verbTable. The run verb parses in exit mode: help prints usage to
 * stderr with status 0, and an undefined option prints its error and usage with status 2, with no
 * zskill: line. The agents verb parses in return mode, so the same inputs come back as errors and
 * end with status 1 and a prefixed message line.
 */
#include "cmd/zskill/entry.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/flag/flag.h"

namespace zskill::cmd {
namespace {

// Handlers as the verbs write them: parse an option set, then work.
Status exitModeVerb(const Args& args, IO& io) {
  flag::FlagSet set("run", flag::ErrorMode::Exit, io.err);
  set.stringOption("input", "", "input file");
  // Accepts options after the positional, as the "dir --help" and "dir --input f" cases show,
  // leaving one positional argument in args().
  if (auto st = flag::parseOnePositional(set, args); !st) return st;
  io.out << "ran " << set.args().size() << "\n";
  return {};
}

Status returnModeVerb(const Args& args, IO& io) {
  flag::FlagSet set("agents", flag::ErrorMode::Return, io.err);
  set.boolOption("json", false, "print JSON");
  if (auto st = set.parse(args); !st) return st;
  // Written before the failure, showing that output already produced is kept when the handler then
  // fails.
  io.out << "partial\n";
  return failf("agents failed");
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const Args& args) {
  // A function-local static table, injected through runMain's third parameter so that the real
  // verbs never run.
  static const std::vector<Verb> table = {{"run", exitModeVerb}, {"agents", returnModeVerb}};
  std::istringstream in;
  std::ostringstream out, err;
  IO io{in, out, err};
  const int status = runMain(args, io, table);
  return {status, out.str(), err.str()};
}

TEST(Entry, OptionErrorModes) {
  const std::string runUsage = "Usage of run:\n  -input string\n    \tinput file\n";
  const std::string agentsUsage = "Usage of agents:\n  -json\n    \tprint JSON\n";
  struct Case {
    Args args;
    Outcome want;
  };
  const Case cases[] = {
      {{"run", "dir", "--input", "f"}, {0, "ran 1\n", ""}},
      {{"run", "-h"}, {0, "", runUsage}},
      {{"run", "dir", "--help"}, {0, "", runUsage}},
      {{"run", "--nope", "dir"}, {2, "", "flag provided but not defined: -nope\n" + runUsage}},
      {{"agents", "-h"}, {1, "", agentsUsage + "zskill: flag: help requested\n"}},
      {{"agents", "--nope"},
       {1, "", "flag provided but not defined: -nope\n" + agentsUsage + "zskill: flag provided but not defined: -nope\n"}},
      {{"agents"}, {1, "partial\n", "zskill: agents failed\n"}},
  };
  for (const auto& c : cases) {
    const Outcome got = run(c.args);
    // c.args.back() only labels failures and is not unique across cases ("agents" labels one of
    // them).
    EXPECT_EQ(got.status, c.want.status) << c.args.back();
    EXPECT_EQ(got.out, c.want.out) << c.args.back();
    EXPECT_EQ(got.err, c.want.err) << c.args.back();
  }
}

}  // namespace
}  // namespace zskill::cmd
