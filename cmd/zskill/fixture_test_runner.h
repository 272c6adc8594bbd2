// The fixture test: a skill workflow run from start to a terminal outcome with every request answered from the
// scripted results in fixtures/responses.json, and the optional fixture commands of fixtures/test.json run
// before the run (setup), after each validated answer (after_response) and when the test ends (teardown).
//
// cmdTest is the `test` verb and also the fixture test of `doctor --test` (called with the skill directory alone).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zskill/verbs.h"
#include "internal/base/error.h"
#include "internal/json/record.h"

namespace zskill::cmd {

// One fixture command: the program, then its arguments.
using ArgumentVector = std::vector<std::string>;

// fixtures/test.json, read strictly.
struct fixtureConfig {
  std::int64_t Version = 0;
  std::vector<ArgumentVector> Setup;
  std::map<std::string, std::vector<ArgumentVector>> AfterResponse;  // request id -> commands
  std::vector<ArgumentVector> Teardown;

  static const json::Fields<fixtureConfig>& jsonFields();
};

// The test verb: `zskill test <skill-dir> [--keep-run]`.
Status cmdTest(const Args& args, IO& io);

// The fixture test of one skill directory. Without keepRun the run lives in a private temporary directory that
// is removed before the teardown commands run; with it, the run stays in <skill>/.zelvo like any other run.
Status runFixtureTest(const std::string& skillDir, bool keepRun, IO& io);

// Reads <skill>/fixtures/test.json; a missing file is version 1 with no commands.
Result<fixtureConfig> readFixtureConfig(const std::string& skillDir);

// Runs the commands one after the other, without a shell, in skillDir (as given), with ZELVO_FIXTURE=1 and the
// given bytes (or an empty input) on standard input. Stops at the first empty or failing command.
Status runFixtureCommands(const std::string& skillDir, const std::vector<ArgumentVector>& commands,
                          std::optional<std::string_view> input);

// A command as shown in failure messages: ["prog" "arg"].
std::string quoteArgumentVector(const ArgumentVector& argv);

}  // namespace zskill::cmd
