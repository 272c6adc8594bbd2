// The test verb: a skill run to its end against scripted answers, with setup, after-response and teardown commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// The exact usage text the test verb prints. It goes to standard error with status 0 for -h or
// --help, and it is appended after each flag-parsing error. Its only flag is -keep-run.
const std::string kTestHelp =
    "Usage of test:\n"
    "  -keep-run\n    \tkeep the fixture run under the workflow's .zelvo directory\n";

// A temporary directory holding the skills and, as TMPDIR of every zskill call, the system temporary directory.
class Workspace {
 public:
  // TMPDIR must name an existing directory for zskill's temporary runs. leftInTmp also iterates
  // this directory, and directory_iterator throws if the directory is absent.
  Workspace() { dir.mkdir("tmp"); }

  // Copies a skill of tests/fixtures/skills and writes its fixture files (a test.json only when given).
  std::string skill(const std::string& name, const std::string& responses, const std::string& config = "") {
    // The copy lands at dir/name, and the returned path is what later .zelvo checks use. An empty
    // responses string writes no responses.json, which the "is required" case depends on.
    const std::string dst = copyFixtureSkill(name, dir.path(name));
    if (!responses.empty()) dir.write(name + "/fixtures/responses.json", responses);
    if (!config.empty()) dir.write(name + "/fixtures/test.json", config);
    return dst;
  }

  // zskill runs with the workspace as its working directory, so a skill is named by its bare
  // directory name, such as "interview". ZELVO_FIXTURE is set to 0 here so that the env.txt check
  // can show the verb sets it to 1 for fixture commands.
  Outcome zskill(const std::vector<std::string>& args) {
    RunOptions opts;
    opts.cwd = dir.path();
    opts.env = {{"PYTHONPATH", pythonSDKPath()},
                {"TMPDIR", dir.path("tmp")},
                {"ZELVO_FIXTURE", "0"}};
    return runZskill(args, opts);
  }

  // Names left in the temporary directory that start with prefix.
  std::vector<std::string> leftInTmp(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path("tmp"))) {
      const std::string n = e.path().filename().string();
      // rfind(prefix, 0) == 0 is a starts-with test, so only names beginning with prefix are
      // collected.
      if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    return names;
  }

  TempDir dir;
};

// Counts occurrences, overlapping ones included, because the next search starts one past the last
// match. For example, count("aaa", "aa") is 2. An empty part counts text.size() + 1.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The interview skill asks "ask-name" (sequence 1), then "summarize" (sequence 2, schema: a non-empty summary).
const std::string kAskName = "{ \"value\" :  \"Zelvo\" }";
// Keeps kAskName's uneven spacing so the tests can tell whether a response reached a command
// verbatim (effect.txt) or was compacted before being sent to the run (the log).
const std::string kInterviewResponses =
    "{\n  \"ask-name\": " + kAskName + ",\n  \"summarize\": {\"summary\": \"A supervisor.\"}\n}\n";

// Help exits 0 even when it follows the directory. Undefined or malformed flags exit 2, reporting
// the flag with a single dash and adding the usage text. A wrong number of directories exits 1
// with no usage text. Nothing goes to standard output in any case.
TEST(TestVerb, OptionsAndArgumentRule) {
  Workspace w;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"test", "-h"}, 0, kTestHelp},
      {{"test", "dir", "--help"}, 0, kTestHelp},
      {{"test", "--bogus", "dir"}, 2, "flag provided but not defined: -bogus\n" + kTestHelp},
      {{"test", "--keep-run=maybe", "dir"}, 2,
       "invalid boolean value \"maybe\" for -keep-run: parse error\n" + kTestHelp},
      {{"test"}, 1, "zskill: test takes exactly one skill directory\n"},
      {{"test", "a", "b"}, 1, "zskill: test takes exactly one skill directory\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = w.zskill(c.args);
    // The argument count is streamed so a failing case can be told apart from the others.
    EXPECT_EQ(r.status, c.status) << c.args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The main road: setup, an after-response command per answer, teardown last; the run lives in a private
// temporary directory that is gone before the teardown runs, and the skill's own state is not touched.
TEST(TestVerb, RunsToCompletionWithFixtureCommandsInOrder) {
  Workspace w;
  // Commands run in the skill directory, since their files appear under interview/. The first
  // ask-name command reads the scripted response from standard input. The two ls commands capture
  // TMPDIR while the run is live and again at teardown.
  const std::string skill = w.skill(
      "interview", kInterviewResponses,
      R"({"version": 1,
          "setup": [["sh", "-c", "echo setup >> order.txt"]],
          "after_response": {
            "ask-name": [["sh", "-c", "cat > effect.txt; echo \"$ZELVO_FIXTURE\" > env.txt; echo effect >> order.txt"],
                         ["sh", "-c", "ls \"$TMPDIR\" > tmp-during-run.txt"]]},
          "teardown": [["sh", "-c", "echo teardown >> order.txt; ls \"$TMPDIR\" > tmp-at-teardown.txt"]]})");

  const Outcome r = w.zskill({"test", "interview"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // runIDIn pulls the id out of the output, so the comparison checks that the whole line has
  // exactly this form.
  EXPECT_EQ(r.out, "test: run " + runIDIn(r.out) + " reached completed\n");

  // Each answered request's after-response commands run between setup and teardown, once each, in
  // order.
  EXPECT_EQ(w.dir.read("interview/order.txt"), "setup\neffect\nteardown\n");
  EXPECT_EQ(w.dir.read("interview/effect.txt"), kAskName) << "the scripted text exactly as written";
  EXPECT_EQ(w.dir.read("interview/env.txt"), "1\n");
  // While the run is live, TMPDIR holds a zelvo-test-runs- directory. By teardown that directory
  // has been removed.
  EXPECT_NE(w.dir.read("interview/tmp-during-run.txt").find("zelvo-test-runs-"), std::string::npos);
  EXPECT_EQ(w.dir.read("interview/tmp-at-teardown.txt").find("zelvo-test-runs-"), std::string::npos);
  EXPECT_TRUE(w.leftInTmp("zelvo-").empty());
  // Without --keep-run, the skill directory gains no .zelvo state.
  EXPECT_FALSE(fs::exists(fs::path(skill) / ".zelvo"));
}

TEST(TestVerb, KeepRunLeavesTheRunAndItsReceiptInTheSkill) {
  Workspace w;
  const std::string skill = w.skill("interview", kInterviewResponses);

  // The flag is accepted after the directory argument.
  const Outcome r = w.zskill({"test", "interview", "--keep-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = runIDIn(r.out);
  EXPECT_EQ(r.out, "test: run " + id + " reached completed\n");

  // A kept run's event log is .zelvo/runs/<id>.jsonl inside the skill. It holds one
  // operation.completed per answered request: ask-name and summarize make two.
  const std::string log = w.dir.read("interview/.zelvo/runs/" + id + ".jsonl");
  EXPECT_NE(log.find(R"("result":{"value":"Zelvo"})"), std::string::npos) << "the answer is sent compactly";
  EXPECT_EQ(count(log, "\"operation.completed\""), 2u);
  std::size_t receipts = 0;
  // Receipts may sit in subdirectories, so the walk is recursive and only regular files count.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(skill) / ".zelvo" / "receipts"))
    if (e.is_regular_file()) ++receipts;
  EXPECT_GT(receipts, 0u);
  // Even with --keep-run, the temporary runs directory is removed, because the run is moved into
  // the skill.
  EXPECT_TRUE(w.leftInTmp("zelvo-test-runs-").empty());
}

// repeat-ask asks the id `step "one"` at sequences 1 and 2: each time it is answered with the same scripted result
// and its after-response commands run again.
TEST(TestVerb, ARepeatedRequestIdIsAnsweredAgain) {
  Workspace w;
  // The request id contains quotes, escaped as a JSON key. The after-response command appends each
  // response it receives, followed by a newline.
  w.skill("repeat-ask", R"({"step \"one\"": {"value": "yes"}})",
          R"({"version": 1,
              "after_response": {"step \"one\"": [["sh", "-c", "cat >> effects.txt; echo >> effects.txt"]]}})");
  const Outcome r = w.zskill({"test", "repeat-ask", "--keep-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = runIDIn(r.out);
  EXPECT_EQ(r.out, "test: run " + id + " reached completed\n");
  // The command ran twice, and each time it received the scripted text exactly as written in
  // responses.json.
  EXPECT_EQ(w.dir.read("repeat-ask/effects.txt"), "{\"value\": \"yes\"}\n{\"value\": \"yes\"}\n");
  EXPECT_NE(w.dir.read("repeat-ask/.zelvo/runs/" + id + ".jsonl").find(R"("first":"yes","second":"yes")"),
            std::string::npos);

  Workspace unanswered;
  // "null" decodes, but it answers no request. The failure is therefore a missing response at
  // sequence 1, with the id's quotes escaped in the message.
  unanswered.skill("repeat-ask", "null");
  const Outcome u = unanswered.zskill({"test", "repeat-ask"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, "zskill: no scripted response for request \"step \\\"one\\\"\" (sequence 1)\n");
}

// Each case uses a fresh workspace. Setup and teardown would both create "ran", so its absence
// shows that no command ran before or after the decode failure. Every message is a single line
// starting with the given prefix.
TEST(TestVerb, FixtureFileErrorsRunNoCommand) {
  struct Case {
    std::string responses;  // empty: no responses.json
    std::string config;     // empty: no test.json
    std::string errPrefix;
  };
  const std::string setup = R"("setup": [["sh", "-c", "touch ran"]], "teardown": [["sh", "-c", "touch ran"]])";
  // A missing version reads as the wrong version, and an unknown field or a non-string argument
  // fails decoding. A second value after the object is a decode error in responses.json, but it
  // has its own message in test.json.
  const Case cases[] = {
      {"", "", "zskill: fixtures/responses.json is required: "},
      {"{} {}", "", "zskill: fixtures/responses.json does not decode: "},
      {"[1]", "", "zskill: fixtures/responses.json does not decode: "},
      {"{}", "{}", "zskill: fixtures/test.json version must be 1\n"},
      {"{}", R"({"version": 2, )" + setup + "}", "zskill: fixtures/test.json version must be 1\n"},
      {"{}", R"({"version": 1, "extra": true, )" + setup + "}", "zskill: fixtures/test.json does not decode: "},
      {"{}", R"({"version": 1, "after_response": {"a": [["x", 1]]}})", "zskill: fixtures/test.json does not decode: "},
      {"{}", R"({"version": 1, "setup": {}})", "zskill: fixtures/test.json does not decode: "},
      {"{}", " \n", "zskill: fixtures/test.json does not decode: "},
      {"{}", R"({"version": 1, )" + setup + "} {}", "zskill: fixtures/test.json must contain one JSON object\n"},
  };
  for (const auto& c : cases) {
    Workspace w;
    w.skill("interview", c.responses, c.config);
    const Outcome r = w.zskill({"test", "interview"});
    EXPECT_EQ(r.status, 1) << c.responses << " | " << c.config;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    EXPECT_FALSE(w.dir.exists("interview/ran")) << c.config;
    EXPECT_FALSE(w.dir.exists("interview/.zelvo"));
  }
}

// Failures after the teardown is armed: each is the verb's error, and the teardown still runs after it.
TEST(TestVerb, RunFailuresKeepTheirMessageAndStillTearDown) {
  struct Case {
    std::string name;
    std::string skill;
    std::string responses;
    std::string setup;           // JSON list of argument vectors
    std::string afterResponse;   // JSON object
    std::string err;             // exact standard error; <run> stands for the run id
    std::string out;             // exact standard output
  };
  // Any after-response command that ran would leave effect-ran, and every case asserts that it
  // stays absent.
  const std::string touch = R"([["sh", "-c", "echo $# > effect-ran"]])";
  // A setup stops at its first failing command, so "never" is not created. The failure message
  // carries the command's standard output and error in the order they were written. Empty vectors
  // are numbered from 1. Blocked and refused runs exit 1 but still report their terminal status on
  // standard output.
  const Case cases[] = {
      {"missing scripted response", "interview", R"({"ask-name": {"value": "x"}})", "[]",
       R"({"summarize": )" + touch + "}",
       "zskill: no scripted response for request \"summarize\" (sequence 2)\n", ""},
      {"first request unanswered", "interview", R"({"other": 1})", "[]", "{}",
       "zskill: no scripted response for request \"ask-name\" (sequence 1)\n", ""},
      {"result breaks the schema", "interview", R"({"ask-name": {"value": "x"}, "summarize": {"summary": ""}})",
       "[]", R"({"summarize": )" + touch + "}", "zskill: fixture response for \"summarize\": schema-invalid result",
       ""},
      {"setup exits 3", "interview", kInterviewResponses,
       R"([["true"], ["sh", "-c", "echo out; echo err >&2; echo more; exit 3"], ["sh", "-c", "touch never"]])", "{}",
       "zskill: fixture setup: [\"sh\" \"-c\" \"echo out; echo err >&2; echo more; exit 3\"] failed: exit status 3: "
       "out\nerr\nmore\n",
       ""},
      {"setup program missing", "interview", kInterviewResponses, R"([["no-such-fixture-program"]])", "{}",
       "zskill: fixture setup: [\"no-such-fixture-program\"] failed: exec: \"no-such-fixture-program\": executable "
       "file not found in $PATH: \n",
       ""},
      {"setup vector empty", "interview", kInterviewResponses, R"([["true"], []])", "{}",
       "zskill: fixture setup: command 2 is empty\n", ""},
      {"after-response fails", "interview", kInterviewResponses, "[]",
       R"({"ask-name": [["sh", "-c", "cat; exit 1"]]})",
       "zskill: fixture effect for \"ask-name\": [\"sh\" \"-c\" \"cat; exit 1\"] failed: exit status 1: { \"value\" : "
       " \"Zelvo\" }\n",
       ""},
      {"run ends blocked", "outcomes", R"({"pick-outcome": {"value": "blocked"}})", "[]", "{}",
       "zskill: terminal status blocked: waiting for a decision <later>\n", "test: run <run> reached blocked\n"},
      {"run ends refused", "outcomes", R"({"pick-outcome": {"value": "refused"}})", "[]", "{}",
       "zskill: terminal status refused: the user refused\n", "test: run <run> reached refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    // Every case shares one teardown command, and torn shows that it ran.
    w.skill(c.skill, c.responses,
            R"({"version": 1, "setup": )" + c.setup + R"(, "after_response": )" + c.afterResponse +
                R"(, "teardown": [["sh", "-c", "touch torn"]]})");
    const Outcome r = w.zskill({"test", c.skill, "--keep-run"});
    EXPECT_EQ(r.status, 1);
    std::string out = c.out;
    // Only the first <run> is replaced; 5 is the length of "<run>".
    if (auto p = out.find("<run>"); p != std::string::npos) out.replace(p, 5, runIDIn(r.out));
    EXPECT_EQ(r.out, out);
    // Messages ending in a newline must match exactly. The schema case has no trailing newline, so
    // only its prefix is compared.
    if (c.err.back() == '\n') EXPECT_EQ(r.err, c.err);
    else EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_TRUE(w.dir.exists(c.skill + "/torn")) << "teardown runs after every failure";
    EXPECT_FALSE(w.dir.exists(c.skill + "/never"));
    // This also holds when summarize is answered with a schema-invalid result: its command does
    // not run.
    EXPECT_FALSE(w.dir.exists(c.skill + "/effect-ran")) << "no after-response command for an unanswered request";
  }
}

// Fixture commands' output is collected without the temporary directory: with TMPDIR unusable the setup command
// still runs, and its failure reads as every command failure does.
TEST(TestVerb, FixtureCommandsNeedNoTemporaryDirectory) {
  Workspace w;
  w.skill("interview", kInterviewResponses,
          R"({"version": 1, "setup": [["sh", "-c", "touch set-up; echo out; echo err >&2; exit 3"]],
              "teardown": [["sh", "-c", "touch torn"]]})");
  RunOptions opts;
  opts.cwd = w.dir.path();
  // ZELVO_FIXTURE is not set here, and TMPDIR names a directory that does not exist.
  opts.env = {{"PYTHONPATH", pythonSDKPath()}, {"TMPDIR", w.dir.path("no-such-dir")}};
  const Outcome r = runZskill({"test", "interview", "--keep-run"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zskill: fixture setup: [\"sh\" \"-c\" \"touch set-up; echo out; echo err >&2; exit 3\"] failed: exit "
            "status 3: out\nerr\n");
  // The setup command still started, and teardown followed its failure.
  EXPECT_TRUE(w.dir.exists("interview/set-up"));
  EXPECT_TRUE(w.dir.exists("interview/torn"));
}

TEST(TestVerb, NothingIsSentForAResultThatBreaksTheSchema) {
  Workspace w;
  w.skill("interview", R"({"ask-name": {"value": "x"}, "summarize": {"summary": ""}})");
  const Outcome r = w.zskill({"test", "interview", "--keep-run"});
  ASSERT_EQ(r.status, 1);
  std::string id;
  // A failed run prints nothing on standard output, so the id is taken from the name of the only
  // .jsonl log.
  for (const auto& e : fs::directory_iterator(w.dir.path("interview/.zelvo/runs")))
    if (e.path().extension() == ".jsonl") id = runIDIn(e.path().filename().string());
  const std::string log = w.dir.read("interview/.zelvo/runs/" + id + ".jsonl");
  // Only ask-name's answer completed. The invalid summary was neither sent nor recorded as
  // rejected.
  EXPECT_EQ(count(log, "\"operation.completed\""), 1u) << "only the first answer reached the run";
  EXPECT_EQ(count(log, "\"response.rejected\""), 0u);
}

TEST(TestVerb, TeardownFailureIsJoinedToTheResult) {
  struct Case {
    std::string name;
    std::string responses;
    std::string teardown;
    std::string out;  // <run> stands for the run id
    std::string err;
  };
  // A teardown stops at its first failing command. A teardown failure makes the status 1 even
  // after a completed run. After a failed run, the teardown message follows on its own line
  // without the "zskill: " prefix.
  const Case cases[] = {
      {"after a successful run the teardown message stands alone", kInterviewResponses,
       R"([["true"], ["sh", "-c", "echo gone >&2; exit 4"], ["sh", "-c", "touch never"]])",
       "test: run <run> reached completed\n",
       "zskill: fixture teardown: [\"sh\" \"-c\" \"echo gone >&2; exit 4\"] failed: exit status 4: gone\n"},
      {"after a failed run both messages stand, the run's first", R"({"other": 1})", R"([["true"], []])", "",
       "zskill: no scripted response for request \"ask-name\" (sequence 1)\nfixture teardown: command 2 is empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.skill("interview", c.responses, R"({"version": 1, "teardown": )" + c.teardown + "}");
    const Outcome r = w.zskill({"test", "interview"});
    EXPECT_EQ(r.status, 1);
    std::string out = c.out;
    if (auto p = out.find("<run>"); p != std::string::npos) out.replace(p, 5, runIDIn(r.out));
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(w.dir.exists("interview/never"));
    // No zelvo- entry is left in the temporary directory, whether the run or the teardown failed.
    EXPECT_TRUE(w.leftInTmp("zelvo-").empty()) << "the runs directory is removed after a failure too";
  }
}

}  // namespace
}  // namespace zskill::clitest
