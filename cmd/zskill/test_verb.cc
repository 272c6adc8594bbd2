// The test verb: option parsing around the fixture test.
#include "cmd/zskill/fixture_test_runner.h"
#include "internal/flag/flag.h"

namespace zskill::cmd {

Status cmdTest(const Args& args, IO& io) {
  flag::FlagSet fs("test", flag::ErrorMode::Exit, io.err);
  const bool& keepRun = fs.boolOption("keep-run", false, "keep the fixture run under the workflow's .zelvo directory");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  if (fs.args().size() != 1) return failf("test takes exactly one skill directory");
  return runFixtureTest(fs.args()[0], keepRun, io);
}

}  // namespace zskill::cmd
