/*
 * Runs the fixture test of a skill: it reads the scripted answers of fixtures/responses.json and
 * the commands of fixtures/test.json, then drives one engine run, answering every request from the
 * script until the run reaches a terminal outcome. runFixtureTest reads both files, hands them to
 * runArmed, and runs the teardown commands after runArmed returns, whatever its status. runArmed
 * runs setup, picks the runs directory, then loops over StartRunWithOptions and Resume. Each
 * answer is checked against the request's output schema before its after_response commands run and
 * the engine resumes. Every command goes through runFixtureCommands and runOne, one process at a
 * time.
 */
#include "cmd/zskill/fixture_test_runner.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "cmd/zskill/progress.h"
#include "cmd/zskill/skillmeta.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/json/value.h"
#include "internal/protocol/types.h"
#include "internal/protocol/validate_result.h"
#include "internal/sys/process.h"
#include "internal/sys/publish.h"
#include "internal/sys/temp.h"

namespace zskill::cmd {

// Maps the JSON member names of fixtures/test.json onto the fields. readFixtureConfig uses the
// table for its strict decode. The static table is built on the first call and shared after that.
const json::Fields<fixtureConfig>& fixtureConfig::jsonFields() {
  static const json::Fields<fixtureConfig> f{
      json::field("version", &fixtureConfig::Version),
      json::field("setup", &fixtureConfig::Setup),
      json::field("after_response", &fixtureConfig::AfterResponse),
      json::field("teardown", &fixtureConfig::Teardown),
  };
  return f;
}

namespace {

constexpr std::string_view kResponsesFile = "fixtures/responses.json";
constexpr std::string_view kConfigFile = "fixtures/test.json";

// Runs one command to its end, its standard output and standard error collected together through one pipe, in
// the order written.
Status runOne(const std::string& skillDir, const ArgumentVector& argv, std::optional<std::string_view> input) {
  sys::ProcessSpec proc;
  proc.argv = argv;
  proc.dir = skillDir;
  // Every fixture command sees ZELVO_FIXTURE=1 in its environment.
  proc.env = {{"ZELVO_FIXTURE", "1"}};
  // Without input, stdinData keeps its default, so setup and teardown commands get no scripted
  // bytes.
  if (input) proc.stdinData = std::string(*input);
  proc.stdoutMode = sys::Output::Capture;
  // Standard error goes into the same captured pipe, so the failure message below shows both
  // streams interleaved as the command wrote them.
  proc.stderrMode = sys::Output::Stdout;
  auto res = sys::run(proc);
  // This path is a failure to run the process at all. A command that ran but exited badly is
  // reported through res->status below.
  if (!res) return fail(std::move(res.error()));
  if (res->status) return {};
  // Example: a failing `sh -c "exit 3"` reports `["sh" "-c" "exit 3"] failed: <status message>:
  // <trimmed output>`.
  return failf("{} failed: {}: {}", quoteArgumentVector(argv), res->status.error().message(),
               trimSpace(res->stdoutData));
}

// Steps between setup and teardown: setup, the runs directory, the run and its answers. The temporary runs
// directory, when one is made, is gone when this returns.
Status runArmed(const std::string& skillDir, bool keepRun, const fixtureConfig& config,
                const std::map<std::string, json::Raw>& responses, IO& io) {
  // Setup runs before any runs directory or engine exists. A setup failure ends the test here, and
  // the caller still runs teardown.
  if (auto st = runFixtureCommands(skillDir, config.Setup, std::nullopt); !st)
    return fail(wrapf(std::move(st.error()), "fixture setup"));

  // Removes the temporary runs directory on every return path below. The path stays empty with
  // keepRun, so nothing is removed then. Removal errors go into ec and are ignored.
  struct Remover {
    std::string path;
    ~Remover() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } remover;

  // Starts as a failure only so the Result has a value; both branches below replace it.
  Result<engine::Engine> eng = fail(Error("no engine"));
  if (keepRun) {
    eng = newEngine(skillDir);
  } else {
    auto tmp = sys::makeTempDir("", "zelvo-test-runs-*");
    if (!tmp) return fail(std::move(tmp.error()));
    remover.path = *tmp;
    // The engine's runs live in <tmp>/runs, so the whole run disappears with the temporary
    // directory.
    eng = newEngineWithRunsDir(skillDir, base::joinPath(*tmp, "runs"));
  }
  if (!eng) return fail(std::move(eng.error()));

  // Each step carries an error, a progress with a request envelope to answer, or a terminal
  // progress.
  engine::ProgressResult step = eng->StartRunWithOptions(std::nullopt, std::nullopt);
  while (true) {
    if (step.error) return fail(std::move(*step.error));
    if (!step.progress) return failf("the engine reported neither progress nor failure");
    const engine::Progress& progress = *step.progress;
    // A progress that is neither terminal nor carries a request also leaves the loop and is
    // rejected after it.
    if (progress.Terminal || !progress.Envelope) break;

    const protocol::RequestEnvelope& request = *progress.Envelope;
    const std::string& id = request.Request.ID;
    // Scripted answers are keyed only by request ID, so a request asked again gets the same result
    // again.
    auto scripted = responses.find(id);
    if (scripted == responses.end())
      return failf("no scripted response for request {} (sequence {})", base::quote(id), request.Sequence);

    protocol::ResponseEnvelope response;
    response.RunID = progress.RunID;
    response.Sequence = request.Sequence;
    response.RequestID = id;
    response.Status = protocol::StatusCompleted;
    response.Result = scripted->second;
    // The envelope is encoded here but sent only if validation and the effects below succeed.
    const std::string encoded = json::encode(response);

    // A scripted result that does not match the request's output schema stops the test before any
    // effect runs or the engine resumes.
    if (auto st = protocol::ValidateResult(request.Request.OutputSchema.text, scripted->second.text); !st)
      return fail(wrapf(std::move(st.error()), "fixture response for {}", base::quote(id)));

    // The after_response commands of this request get the scripted result text on standard input.
    // They finish before Resume, so their effects are in place when the engine continues.
    if (auto effects = config.AfterResponse.find(id); effects != config.AfterResponse.end())
      if (auto st = runFixtureCommands(skillDir, effects->second, scripted->second.text); !st)
        return fail(wrapf(std::move(st.error()), "fixture effect for {}", base::quote(id)));

    // The run ID is copied before step, which progress refers into, is replaced by the assignment.
    const std::string runID = progress.RunID;
    step = eng->Resume(runID, encoded, false);
  }

  // Reached only through the break, so step.progress is set here.
  const engine::Progress& progress = *step.progress;
  if (!progress.Terminal) return failf("the engine reported neither a request nor an outcome");
  const protocol::TerminalOutcome& outcome = *progress.Terminal;
  // The outcome line is printed for every terminal status, before a non-completed status is turned
  // into a failure.
  io.out << "test: run " << progress.RunID << " reached " << outcome.Status << '\n';
  io.out.flush();
  if (outcome.Status != protocol::StatusCompleted)
    return failf("terminal status {}: {}", outcome.Status, outcome.Reason);
  return {};
}

}  // namespace

// Example: {"echo", "a b"} gives ["echo" "a b"], and an empty vector gives [].
std::string quoteArgumentVector(const ArgumentVector& argv) {
  std::string s = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) s += ' ';
    s += base::quote(argv[i]);
  }
  s += ']';
  return s;
}

Result<fixtureConfig> readFixtureConfig(const std::string& skillDir) {
  fixtureConfig config;
  auto bytes = sys::readFile(base::joinPath(skillDir, kConfigFile));
  if (!bytes) {
    // Only a missing file counts as the empty configuration. Any other read failure is returned
    // unwrapped.
    if (bytes.error().kind() == ErrorKind::NotExist) {
      config.Version = 1;
      return config;
    }
    return fail(std::move(bytes.error()));
  }
  const std::string& text = *bytes;
  std::size_t pos = 0;
  // parseAt stops after the first JSON value and advances pos, so decode errors are reported
  // before the trailing-content check.
  auto value = json::parseAt(text, pos);
  if (!value) return fail(wrapf(std::move(value.error()), "fixtures/test.json does not decode"));
  if (auto st = json::decodeValue(text, *value, config, json::Mode::Strict); !st)
    return fail(wrapf(std::move(st.error()), "fixtures/test.json does not decode"));
  // Unlike the bootstrap profile, anything but white space after the object is refused, so
  // `{"version":1} {}` fails.
  if (json::skipSpace(text, pos) != text.size()) return failf("fixtures/test.json must contain one JSON object");
  // An object without version decodes to 0 and is refused here.
  if (config.Version != 1) return failf("fixtures/test.json version must be 1");
  return config;
}

Status runFixtureCommands(const std::string& skillDir, const std::vector<ArgumentVector>& commands,
                          std::optional<std::string_view> input) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The number is one-based: an empty second command reports "command 2 is empty". Commands
    // before it have already run.
    if (commands[i].empty()) return failf("command {} is empty", i + 1);
    if (auto st = runOne(skillDir, commands[i], input); !st) return st;
  }
  return {};
}

// responses.json is required while test.json is optional. Failures while reading either one end
// the test before setup, so teardown does not run.
Status runFixtureTest(const std::string& skillDir, bool keepRun, IO& io) {
  auto bytes = sys::readFile(base::joinPath(skillDir, kResponsesFile));
  if (!bytes) return fail(wrapf(std::move(bytes.error()), "fixtures/responses.json is required"));
  std::map<std::string, json::Raw> responses;
  if (auto st = json::decode(*bytes, responses); !st)
    return fail(wrapf(std::move(st.error()), "fixtures/responses.json does not decode"));

  auto config = readFixtureConfig(skillDir);
  if (!config) return fail(std::move(config.error()));

  // From here on the teardown runs however the test ends.
  Status result = runArmed(skillDir, keepRun, *config, responses, io);
  // The temporary runs directory was already removed inside runArmed, so teardown never sees it.
  if (auto st = runFixtureCommands(skillDir, config->Teardown, std::nullopt); !st) {
    Error teardown = wrapf(std::move(st.error()), "fixture teardown");
    // If the run succeeded, a teardown failure is the only error. If both failed, they are joined
    // with the run's error first.
    if (result) return fail(std::move(teardown));
    return fail(Error::join({std::move(result.error()), std::move(teardown)}));
  }
  return result;
}

}  // namespace zskill::cmd
