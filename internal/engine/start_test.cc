/*
 * Tests the engine's entry points against temporary skill directories. They check that run IDs are
 * generated and validated, that engines create their runs directory, and that StartRun logs
 * preparation failures and program failures as events. They also check that the runner command is
 * resolved from skill.json or main.go, and that error chains map to failure codes. Each test
 * builds its own TempDir and engine through testutil helpers, and reads results back through the
 * run log with eventTypes, lastData and logEvents. The only state shared across tests is the
 * ZELVO_PYTHON environment variable, which the runner test sets per case and unsets at its end.
 */
#include <sys/stat.h>

#include <regex>

#include "internal/engine/testutil.h"

namespace zskill::engine {
namespace {

using namespace testing;

TEST(RunID, FormAndPlainFileNames) {
  auto id = newRunID();
  ASSERT_TRUE(id.has_value());
  // The expected form is "run_", a decimal number, "_" and ten lowercase hex digits; the id is
  // streamed on failure so a mismatch shows the actual value.
  EXPECT_TRUE(std::regex_match(*id, std::regex("run_[0-9]+_[0-9a-f]{10}"))) << *id;
  // A second call must give a different id, so two quick starts do not collide.
  EXPECT_NE(*newRunID(), *id);
  // Rejected inputs cover the empty name, dot entries, separators and absolute paths, none of
  // which is a plain file name inside the runs directory.
  for (std::string bad : {"", ".", "..", "a/b", "../run_1_aa", "/etc/passwd"})
    EXPECT_FALSE(checkRunID(bad).has_value()) << bad;
  EXPECT_TRUE(checkRunID("run_1_abc").has_value());
  // "..x" is accepted because it has no separator and is not exactly "..", so the check is on
  // plain file names and does not require the "run_" prefix.
  EXPECT_TRUE(checkRunID("..x").has_value());
}

TEST(RunID, RefusedBeforeAnyFileIsTouched) {
  TempDir tmp;
  Engine e = makeEngine((tmp.path() / "s").string());
  // Joined as a path, this id would point outside the runs directory.
  const std::string bad = "../escape";
  EXPECT_FALSE(e.Pending(bad).has_value());
  EXPECT_TRUE(e.Respond(bad, "{}").error.has_value());
  EXPECT_TRUE(e.Resume(bad, "{}", false).error.has_value());
  EXPECT_FALSE(e.Replay(bad).has_value());
  EXPECT_FALSE(e.Receipt(bad).has_value());
  EXPECT_FALSE(e.MaterializeReceipt(bad).has_value());
  EXPECT_FALSE(e.Log(bad).has_value());
  // No lock may appear under .zelvo or through runs/.., showing every entry point refuses the id
  // before a lock file is created.
  EXPECT_FALSE(fs::exists(tmp.path() / "s" / ".zelvo" / "escape.lock"));
  EXPECT_FALSE(fs::exists(tmp.path() / "s" / ".zelvo" / "runs" / ".." / "escape.lock"));
}

TEST(Engine, NewCreatesPrivateRunsDirectory) {
  TempDir tmp;
  // The parents "missing/skill" do not exist yet, so New must create the whole chain.
  auto e = Engine::New((tmp.path() / "missing" / "skill").string());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->RunsDir, (tmp.path() / "missing" / "skill" / ".zelvo" / "runs").string());
  struct stat st;
  ASSERT_EQ(stat(e->RunsDir.c_str(), &st), 0);
  // Only the permission bits are compared; the runs directory must be owner-only, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Defaults: no supervisor version, and stderr goes to file descriptor 2.
  EXPECT_TRUE(e->SupervisorVersion.empty());
  EXPECT_EQ(e->Stderr, 2);

  // NewWithRunsDir puts runs outside the skill directory and still creates that directory.
  auto w = Engine::NewWithRunsDir((tmp.path() / "skill").string(), (tmp.path() / "t" / "runs").string());
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "t" / "runs"));
  EXPECT_EQ(w->SkillDir, (tmp.path() / "skill").string());
}

// The preparation of a run: each manifest problem ends the start after run.opened and run.initialization_failed.
TEST(StartRun, PreparationFailures) {
  // Each case builds a fresh skill directory from its manifest field and starts a run with the
  // given supervisor version.
  struct Case {
    std::string name;
    std::string manifest;  // empty: no skill.json; "DIR": skill.json is a directory
    std::string version;   // the supervisor's
    std::string message;   // of the wrapped error (prefix when it ends with "*")
    std::string code;
  } cases[] = {
      {"no-runner", "", "0.6.0", "runner_missing", "runner_missing"},
      {"manifest-dir", "DIR", "0.6.0", "manifest_read_failed: *", "manifest_read_failed"},
      {"not-json", "{", "0.6.0", "manifest_invalid: *", "manifest_invalid"},
      {"wrong-type", R"({"version":"1"})", "0.6.0", "manifest_invalid: *", "manifest_invalid"},
      {"version-2", R"({"version":2,"zelvo_version":"0.6.0","language":"python","run":["x"]})", "0.6.0",
       "manifest_invalid: skill.json requires version 1, zelvo_version, and run", "manifest_invalid"},
      {"v-prefix", R"({"version":1,"zelvo_version":"v0.6.0","language":"python","run":["x"]})", "0.6.0",
       "manifest_invalid: skill.json requires version 1, zelvo_version, and run", "manifest_invalid"},
      {"empty-run", R"({"version":1,"zelvo_version":"0.6.0","language":"python","run":[]})", "0.6.0",
       "manifest_invalid: skill.json requires version 1, zelvo_version, and run", "manifest_invalid"},
      {"skill-version",
       R"({"version":1,"zelvo_version":"0.6.0","skill_version":"1.2","language":"python","run":["x"]})", "0.6.0",
       "manifest_invalid: skill_version must be an exact semantic version", "manifest_invalid"},
      {"language", R"({"version":1,"zelvo_version":"0.6.0","language":"Go","run":["x"]})", "0.6.0",
       "manifest_invalid: language is unsupported", "manifest_invalid"},
      {"no-supervisor", R"({"version":1,"zelvo_version":"0.6.0","language":"go","run":["x"]})", "",
       "runtime_version_missing", "runtime_version_missing"},
      {"incompatible", R"({"version":1,"zelvo_version":"0.6.0+build.1","language":"go","run":["x"]})", "0.6.0",
       "runtime_incompatible", "runtime_incompatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = tmp.path() / c.name;
    fs::create_directories(dir);
    // A directory at the skill.json path makes the read fail, which gives manifest_read_failed
    // rather than the runner_missing of an absent file.
    if (c.manifest == "DIR") fs::create_directories(dir / "skill.json");
    else if (!c.manifest.empty()) writeText(dir / "skill.json", c.manifest);
    Engine e = makeEngine(dir.string(), c.version);
    auto res = e.StartRun(std::nullopt);
    ASSERT_TRUE(res.error.has_value());
    EXPECT_FALSE(res.progress.has_value());
    // The error chain must hold a RunError, and the message is prefixed with "run <id>: ".
    const Error* re = res.error->find(ErrorKind::RunError);
    ASSERT_NE(re, nullptr);
    const std::string id = runIDOf(res);
    ASSERT_FALSE(id.empty());
    std::string msg = errText(res);
    // A trailing "*" compares only a prefix because parser detail follows, e.g. "manifest_invalid:
    // *" matches "run <id>: manifest_invalid: " followed by anything.
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with("run " + id + ": " + c.message.substr(0, c.message.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, "run " + id + ": " + c.message);
    }
    // Exactly two events are logged, and the last one carries the failure code with phase
    // "initialize".
    EXPECT_EQ(eventTypes(e, id), (std::vector<std::string>{"run.opened", "run.initialization_failed"}));
    EXPECT_EQ(lastData(e, id), R"({"code":")" + c.code + R"(","phase":"initialize"})");
    // The lock file stays in place after a failed start.
    EXPECT_TRUE(fs::exists(fs::path(e.RunsDir) / (id + ".lock")));
  }
}

TEST(StartRun, DevSupervisorAcceptsAnyVersionAndLegacyGoSkillStarts) {
  TempDir tmp;
  fs::path dir = tmp.path() / "dev";
  // The "+build.1" version is refused under supervisor "0.6.0" in the incompatible case above, but
  // "dev" accepts it; the run command "false" then exits with status 1.
  writeText(dir / "skill.json", R"({"version":1,"zelvo_version":"0.6.0+build.1","language":"go","run":["false"]})");
  Engine e = makeEngine(dir.string(), "dev");
  auto res = e.StartRun(std::nullopt);
  std::string id = runIDOf(res);
  // Preparation passed; the program itself fails.
  EXPECT_EQ(eventTypes(e, id), (std::vector<std::string>{"run.opened", "run.started", "execution.failed"}));
  EXPECT_NE(errText(res).find("skill program failed: exit status 1"), std::string::npos) << errText(res);

  // A directory with only main.go is run as "go run ." without any manifest or version check.
  fs::path legacy = tmp.path() / "legacy";
  writeText(legacy / "main.go", "package main\n");
  // An empty supervisor version gives runtime_version_missing when a manifest exists; with only
  // main.go no version check is made.
  Engine g = makeEngine(legacy.string(), "");
  res = g.StartRun(std::string_view("input"));
  id = runIDOf(res);
  auto evs = logEvents(g, id);
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[1].Type, "run.started");
  // Without a manifest, source_digest and skill.digest both equal the directory digest under the
  // v1 profile, and required_zelvo_version is empty.
  auto digest = protocol::DigestSkillDirProfile(legacy.string(), protocol::SkillSourceProfileV1);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(evs[1].Data.text,
            R"({"experiment":null,"input_digest":")" + protocol::DigestBytes("input") +
                R"(","required_zelvo_version":"","run_id":")" + id + R"(","skill":{"name":"legacy","digest":")" +
                *digest + R"("},"source_digest":")" + *digest +
                R"(","source_digest_profile":"zelvo.skill-source.v1","supervisor_version":""})");
  // run.opened carries a plain skill_name instead of a skill object, and no source digest.
  EXPECT_EQ(evs[0].Data.text, R"({"experiment":null,"input_digest":")" + protocol::DigestBytes("input") +
                                  R"(","run_id":")" + id + R"(","skill_name":"legacy","supervisor_version":""})");
}

TEST(Runner, CommandFromManifest) {
  TempDir tmp;
  fs::path dir = tmp.path() / "s";
  fs::create_directories(dir);
  // The directory has neither skill.json nor main.go yet, so no command can be chosen.
  auto none = runnerCommand(dir.string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "cannot determine how to run the skill in " + dir.string() +
                                        ": add skill.json with {\"run\": [...]} or a main.go");
  writeText(dir / "main.go", "package main\n");
  // main.go alone gives "go run .".
  EXPECT_EQ(*runnerCommand(dir.string()), (std::vector<std::string>{"go", "run", "."}));

  // Each case writes skill.json into the directory that still holds main.go, so these results show
  // the manifest's command is used over the main.go default.
  struct Case {
    std::string manifest, zelvoPython;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {R"({"language":"python","run":["python","main.py"]})", "/opt/py 3", {"/opt/py 3", "main.py"}, ""},
      {R"({"language":"python","run":["python","main.py"]})", "  ", {"python", "main.py"}, ""},
      {R"({"language":"python","run":["python3","main.py"]})", "/opt/py", {"python3", "main.py"}, ""},
      {R"({"language":"go","run":["python","main.py"]})", "/opt/py", {"python", "main.py"}, ""},
      {R"({"language":"python","run":[]})", "", {}, "skill.json must declare a non-empty run command"},
      {R"({"run":"x"})", "", {}, "skill.json does not decode: "},
  };
  for (const auto& c : cases) {
    writeText(dir / "skill.json", c.manifest);
    // ZELVO_PYTHON replaces a first element of exactly "python" for the python language and is
    // kept as one argument even with a space. A whitespace-only value is ignored, "python3" is
    // left as is, and language "go" keeps the command unchanged.
    setenv("ZELVO_PYTHON", c.zelvoPython.c_str(), 1);
    auto got = runnerCommand(dir.string());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.manifest;
      EXPECT_EQ(*got, c.want) << c.manifest;
    } else {
      ASSERT_FALSE(got.has_value()) << c.manifest;
      // Errors are compared by prefix only, since decode failures append parser detail.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  // Clearing the variable keeps the override from reaching later tests.
  unsetenv("ZELVO_PYTHON");
}

TEST(FailureCodes, Classification) {
  // "manifest_invalid: x" maps to manifest_invalid and "source_digest_failed: walk" to
  // source_digest_failed, while unrecognized text falls back to initialization_failed.
  EXPECT_EQ(initializationCode(Error("manifest_invalid: x")), "manifest_invalid");
  EXPECT_EQ(initializationCode(Error("source_digest_failed: walk")), "source_digest_failed");
  EXPECT_EQ(initializationCode(Error("something else")), "initialization_failed");

  Error invalid("invalid program output: x", ErrorKind::InvalidProgramOutput);
  // The code comes from the kind of the error beneath the wrapf context. InvalidProgramOutput,
  // DeadlineExceeded and ExitStatus map to their own codes, and a plain error without a kind gives
  // execution_failed.
  EXPECT_EQ(executionFailureCode(wrapf(invalid, "skill program emitted invalid output")), "invalid_program_output");
  EXPECT_EQ(executionFailureCode(wrapf(Error("context deadline exceeded", ErrorKind::DeadlineExceeded),
                                       "skill program timeout")),
            "execution_timeout");
  EXPECT_EQ(executionFailureCode(wrapf(Error("exit status 1", ErrorKind::ExitStatus), "skill program failed")),
            "subprocess_failed");
  EXPECT_EQ(executionFailureCode(Error("skill.json must declare a non-empty run command")), "execution_failed");
}

TEST(ListRuns, JsonlEntriesSorted) {
  TempDir tmp;
  Engine e = makeEngine((tmp.path() / "s").string());
  // A fresh runs directory lists as an empty vector, not an error.
  EXPECT_TRUE(e.ListRuns()->empty());
  writeText(fs::path(e.RunsDir) / "b.jsonl", "");
  writeText(fs::path(e.RunsDir) / "a.jsonl", "");
  writeText(fs::path(e.RunsDir) / "b.lock", "");
  // Only the ".jsonl" suffix decides inclusion, so b.lock is skipped while a directory named
  // c.jsonl still counts; names come back sorted with the suffix removed.
  fs::create_directories(fs::path(e.RunsDir) / "c.jsonl");
  EXPECT_EQ(*e.ListRuns(), (std::vector<std::string>{"a", "b", "c"}));
  fs::remove_all(e.RunsDir);
  // Once the runs directory is gone, listing fails rather than returning an empty list.
  EXPECT_FALSE(e.ListRuns().has_value());
}

}  // namespace
}  // namespace zskill::engine
