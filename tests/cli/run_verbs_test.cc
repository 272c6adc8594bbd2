// run, resume, respond, inspect and replay driven through the built executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// The help texts list each verb's flags sorted by name, so this shared -skill block is spliced in
// at its sorted place: after -response or -result-json and before -value.
const std::string kSkillHelp = "  -skill string\n    \tskill directory the run belongs to (default \".\")\n";
// run has no -skill block because its skill directory is the positional argument, as the
// argument-rule test below checks.
const std::string kRunHelp =
    "Usage of run:\n"
    "  -experiment string\n    \tpath to experiment metadata JSON\n"
    "  -input string\n    \tpath to a JSON input file\n";
// The + concatenation works because the left side is a std::string literal chain converted once,
// and kSkillHelp is already a std::string; it is initialized before this line, as it comes earlier
// in the same file.
const std::string kResumeHelp =
    "Usage of resume:\n"
    "  -accept-new-digest\n    \texplicitly rebind the run to the current skill source digest\n"
    "  -response string\n    \tpath to the response envelope JSON\n" +
    kSkillHelp;
const std::string kRespondHelp =
    "Usage of respond:\n"
    "  -result-json string\n    \tJSON result, or - to read JSON from stdin\n" +
    kSkillHelp + "  -value string\n    \tanswer value for an ask_user operation\n";
// inspect and replay take no options beyond -skill, so their help is the header and the shared
// block alone.
const std::string kInspectHelp = "Usage of inspect:\n" + kSkillHelp;
const std::string kReplayHelp = "Usage of replay:\n" + kSkillHelp;

// Replay prints this line first and then repeats what the run last printed, so the tests compare
// replay output with kDeterministic followed by the earlier output.
const std::string kDeterministic = "replay: deterministic \u2014 the log reproduces the run's frontier\n";

// A workspace: a temporary directory that is also the working directory of every zskill call, with the Python
// SDK stand-in on the path of the skill programs.
class Workspace {
 public:
  // Copies a skill of tests/fixtures/skills into the workspace under its own name; returns its path.
  std::string fixture(const std::string& name) {
    // The copy is named after the fixture, so a later call can name the skill by the bare name
    // relative to the workspace, which is the working directory of each zskill call.
    return copyFixtureSkill(name, dir.path(name));
  }
  // A skill whose program is the given Python text, speaking the protocol by hand.
  std::string program(const std::string& name, const std::string& python) {
    // The SKILL.md front matter gives the directory's own name as the skill name, which is the
    // name the printed envelopes carry, as "emit" in the progress test.
    dir.write(name + "/skill.json", pythonManifest());
    dir.write(name + "/SKILL.md", "---\nname: " + name + "\ndescription: test skill\n---\n");
    dir.write(name + "/main.py", python);
    return dir.path(name);
  }
  // An empty cwd means the workspace root; the inspect test passes the skill directory instead so
  // that -skill's default of "." points at it.
  Outcome zskill(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                 const std::string& cwd = "") {
    RunOptions opts;
    opts.cwd = cwd.empty() ? dir.path() : cwd;
    opts.input = std::move(input);
    // PYTHONPATH is the only variable set, so the skill programs import the SDK from
    // pythonSDKPath().
    opts.env = {{"PYTHONPATH", pythonSDKPath()}};
    return runZskill(args, opts);
  }
  // Starts a run and returns its id; the test fails when none is printed.
  std::string start(const std::string& skill) {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; the
    // test then goes on with whatever runIDIn finds.
    const Outcome r = zskill({"run", skill});
    EXPECT_EQ(r.status, 0) << r.err;
    return runIDIn(r.out);
  }
  std::string log(const std::string& skill, const std::string& runID) const {
    // dir.read takes workspace-relative paths, so the skill path callers pass (absolute, as from
    // fixture or dir.path) is made relative first; the log of a run is <skill>/.zelvo/runs/<run
    // id>.jsonl.
    return dir.read(fs::relative(skill, dir.path()).string() + "/.zelvo/runs/" + runID + ".jsonl");
  }
  // Counts only .jsonl files, so lock files beside them are not counted; a skill whose runs
  // directory was never created has 0.
  std::size_t runLogs(const std::string& skill) const {
    std::size_t n = 0;
    const fs::path runs = fs::path(skill) / ".zelvo" / "runs";
    if (!fs::exists(runs)) return 0;
    for (const auto& e : fs::directory_iterator(runs))
      if (e.path().extension() == ".jsonl") ++n;
    return n;
  }

  // Owns the temporary directory for the Workspace's lifetime; each test builds its own Workspace,
  // so no state passes between tests.
  TempDir dir;
};

// Option parsing comes first: -h, --h, -help, --help and --help=1 all print the verb's help to
// standard error with status 0, and a parse error prints its message and the help with status 2;
// standard output stays empty in every case.
TEST(RunVerbs, HelpAndOptionErrorsEndWithTheirStatus) {
  Workspace w;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"run", "-h"}, 0, kRunHelp},
      {{"run", "dir", "--help"}, 0, kRunHelp},
      {{"resume", "-help"}, 0, kResumeHelp},
      {{"respond", "--h"}, 0, kRespondHelp},
      {{"inspect", "-h"}, 0, kInspectHelp},
      {{"replay", "--help=1"}, 0, kReplayHelp},
      {{"run", "--bogus", "dir"}, 2, "flag provided but not defined: -bogus\n" + kRunHelp},
      {{"respond", "--value"}, 2, "flag needs an argument: -value\n" + kRespondHelp},
      {{"resume", "r", "--accept-new-digest=maybe"}, 2,
       "invalid boolean value \"maybe\" for -accept-new-digest: parse error\n" + kResumeHelp},
      {{"inspect", "---skill", "x"}, 2, "bad flag syntax: ---skill\n" + kInspectHelp},
      {{"replay", "--skill"}, 2, "flag needs an argument: -skill\n" + kReplayHelp},
  };
  for (const auto& c : cases) {
    const Outcome r = w.zskill(c.args);
    // The first two arguments are enough to tell the cases apart in a failure message.
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // No .zelvo directory appears in the working directory, which is also the default skill
  // directory.
  EXPECT_FALSE(w.dir.exists(".zelvo")) << "no engine is built before the options are parsed";
}

// Argument-count errors end with status 1 and a single "zskill: " line; options may follow the
// positionals, so "run a extra --input f" still has two positionals, and an empty --response
// counts as missing.
TEST(RunVerbs, ArgumentRulesComeBeforeAnythingElse) {
  Workspace w;
  const std::string run = "run takes exactly one skill directory";
  const std::string resume = "resume takes a run id and --response file";
  const std::string respond = "respond takes one run id and exactly one of --value or --result-json";
  const std::string replay = "replay takes exactly one run id";
  struct Case {
    std::vector<std::string> args;
    std::string sentence;
  };
  const Case cases[] = {
      {{"run"}, run},
      {{"run", "a", "b"}, run},
      {{"run", "a", "extra", "--input", "f"}, run},
      {{"resume", "r"}, resume},
      {{"resume", "r", "--response", ""}, resume},
      {{"resume", "--response", "f"}, resume},
      {{"resume", "a", "b", "--response", "f"}, resume},
      {{"respond", "r"}, respond},
      {{"respond", "r", "--value", "x", "--result-json", "1"}, respond},
      {{"respond", "--value", "x"}, respond},
      {{"respond", "a", "b", "--value", "x"}, respond},
      {{"replay"}, replay},
      {{"replay", "a", "b"}, replay},
  };
  for (const auto& c : cases) {
    const Outcome r = w.zskill(c.args);
    EXPECT_EQ(r.status, 1) << c.sentence;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zskill: " + c.sentence + "\n");
  }
  EXPECT_FALSE(w.dir.exists(".zelvo")) << "no engine is built before the argument rule passes";
  // "a" names a skill in several cases; it gets no .zelvo either.
  EXPECT_FALSE(w.dir.exists("a/.zelvo"));
}

// Each failure here ends with status 1; the runs directory is created, yet no run log is written.
TEST(RunVerbs, RunInputAndExperimentFailuresCreateNoRun) {
  Workspace w;
  const std::string skill = w.fixture("interview");
  w.dir.write("bad-role.json", R"({"experiment_id":"exp-1","variant_id":"v1","role":"Baseline"})");
  w.dir.write("extra.json", R"({"experiment_id":"exp-1","variant_id":"v1","role":"baseline","x":1})");

  Outcome r = w.zskill({"run", skill, "--input", "missing.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("zskill: ") && r.err.find("missing.json") != std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_directory(skill + "/.zelvo/runs")) << "the engine is built before the input is read";

  r = w.zskill({"run", "--experiment", "missing.json", skill});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.find("missing.json") != std::string::npos) << r.err;

  r = w.zskill({"run", "--experiment", "bad-role.json", skill});
  EXPECT_EQ(r.status, 1);
  // The role check is case sensitive: "Baseline" is refused with its own message rather than a
  // decode error.
  EXPECT_EQ(r.err, "zskill: experiment role must be baseline or candidate\n");

  r = w.zskill({"run", skill, "--experiment", "extra.json"});
  EXPECT_EQ(r.status, 1);
  // An unknown field ("x") is refused as a decode failure, not ignored.
  EXPECT_TRUE(r.err.starts_with("zskill: experiment does not decode: ")) << r.err;

  // None of the four failed calls left a run log behind.
  EXPECT_EQ(w.runLogs(skill), 0u);
}

TEST(RunVerbs, RunRecordsInputDigestAndExperiment) {
  Workspace w;
  const std::string skill = w.fixture("interview");
  // The input is handed over as bytes, without any JSON check.
  w.dir.write("input.txt", "not json <at all>\n");
  w.dir.write("exp.json", R"({"experiment_id":"exp-1","variant_id":"v1","role":"candidate"})");
  // sha256sum prints 64 hex digits, a space and the file name, so substr(0, 64) keeps only the
  // digest; the engine is expected to hash the same raw bytes.
  const Outcome sum = runProgram("/usr/bin/sha256sum", {w.dir.path("input.txt")});
  ASSERT_EQ(sum.status, 0);
  const std::string digest = "sha256:" + sum.out.substr(0, 64);

  const Outcome r = w.zskill({"run", "--input", "input.txt", "--experiment", "exp.json", skill});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = runIDIn(r.out);
  // The run's first envelope is printed as indented JSON, so the sequence field appears as its own
  // line.
  EXPECT_NE(r.out.find("\n  \"sequence\": 1,\n"), std::string::npos) << r.out;
  const std::string log = w.log(skill, id);
  EXPECT_NE(log.find("\"input_digest\":\"" + digest + "\""), std::string::npos) << log;
  EXPECT_NE(log.find(R"("experiment":{"experiment_id":"exp-1","variant_id":"v1","role":"candidate"})"),
            std::string::npos)
      << log;
}

// A program that asks one agent_task with a payload the writer must escape and re-indent, and then ends with a
// result written with white space of its own.
const std::string kEmitProgram = R"PY(import json, os
with open(os.environ["ZELVO_JOURNAL"], encoding="utf-8") as f:
    journal = json.load(f)
if journal["entries"]:
    print('{"type":"terminal","terminal":{"status":"completed","result":{ "a" : [1, 2.50], "t": "<b>" }}}')
else:
    print('{"type":"request","envelope":{"protocol":"zelvo.v1","run_id":%s,"skill":%s,"sequence":1,'
          '"request":{"id":"q","kind":"agent_task","payload":{ "text": "a <b> & c", "list": [1, 2.50],'
          ' "empty": { }, "none": [ ] },"output_schema":{"type":"object"}}}}'
          % (json.dumps(journal["run_id"]), json.dumps(journal["skill"])))
)PY";

TEST(RunVerbs, ProgressIsPrintedAsIndentedEnvelopeOrTerminalLines) {
  Workspace w;
  const std::string skill = w.program("emit", kEmitProgram);
  const Outcome r = w.zskill({"run", "emit"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = runIDIn(r.out);
  std::smatch m;
  // The skill digest cannot be known beforehand, so the first sha256 value in the output is
  // spliced into the expected text.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("sha256:[0-9a-f]{64}")));
  const std::string expected = "{\n"
                               "  \"protocol\": \"zelvo.v1\",\n"
                               "  \"run_id\": \"" + id + "\",\n"
                               "  \"skill\": {\n"
                               "    \"name\": \"emit\",\n"
                               "    \"digest\": \"" + m.str() + "\"\n"
                               "  },\n"
                               "  \"sequence\": 1,\n"
                               "  \"request\": {\n"
                               "    \"id\": \"q\",\n"
                               "    \"kind\": \"agent_task\",\n"
                               "    \"payload\": {\n"
                               "      \"text\": \"a \\u003cb\\u003e \\u0026 c\",\n"
                               "      \"list\": [\n"
                               "        1,\n"
                               "        2.50\n"
                               "      ],\n"
                               "      \"empty\": {},\n"
                               "      \"none\": []\n"
                               "    },\n"
                               "    \"output_schema\": {\n"
                               "      \"type\": \"object\"\n"
                               "    }\n"
                               "  }\n"
                               "}\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");

  // The terminal result is printed as the program wrote it: its own spacing and the unescaped <b>
  // survive, unlike the envelope above.
  const std::string terminal = "run " + id + ": completed\nresult: { \"a\" : [1, 2.50], \"t\": \"<b>\" }\n";
  // The answer only needs to move the journal past empty; kEmitProgram then emits its terminal
  // line whatever the answer holds.
  Outcome done = w.zskill({"respond", id, "--skill", "emit", "--result-json", R"({"x": 1})"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, terminal);

  // Replay is given the absolute skill path although the run was started with the bare name
  // "emit".
  Outcome replay = w.zskill({"replay", "--skill", skill, id});
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(replay.out, kDeterministic + terminal);
}

// In the outcomes fixture the ask_user answer picks the ending: "blocked" ends the run blocked and
// "no" ends it refused, each with a reason line printed as written, <later> included.
TEST(RunVerbs, TerminalReasonLinesAndRepetitionOfTheLastAnswer) {
  Workspace w;
  w.fixture("outcomes");
  const std::string blocked = w.start("outcomes");
  Outcome r = w.zskill({"respond", blocked, "--skill", "outcomes", "--value", "blocked"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "run " + blocked + ": blocked\nreason: waiting for a decision <later>\n");

  const std::string refused = w.start("outcomes");
  r = w.zskill({"respond", refused, "--skill", "outcomes", "--value", "no"});
  EXPECT_EQ(r.out, "run " + refused + ": refused\nreason: the user refused\n");

  // A closed run: the same answer again replays it (the kind check of --value does not apply) and appends
  // nothing; another answer is refused by the engine.
  const std::string before = w.log(w.dir.path("outcomes"), refused);
  r = w.zskill({"respond", refused, "--skill", "outcomes", "--value", "no"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "run " + refused + ": refused\nreason: the user refused\n");
  // The differing answer is refused with status 1, and nothing goes to standard output.
  r = w.zskill({"respond", refused, "--skill", "outcomes", "--result-json", "{\"value\": \"other\"}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zskill: run " + refused +
                       " has no pending operation; the last response was already committed with different content\n");
  EXPECT_EQ(w.log(w.dir.path("outcomes"), refused), before);
}

TEST(RunVerbs, RespondBuildsAndChecksItsResult) {
  Workspace w;
  const std::string skill = w.fixture("interview");
  const std::string id = w.start(skill);

  // Not JSON: refused before the engine is asked, so an unknown run id is never looked at.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"respond", "no-such-run", "--skill", skill, "--result-json", ""},
        {"respond", "no-such-run", "--skill", skill, "--result-json", "{\"a\":"},
        {"respond", "no-such-run", "--skill", skill, "--result-json", "1 2"}}) {
    const Outcome r = w.zskill(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zskill: result is not valid JSON\n");
  }
  // Reading "-" takes the result from standard input; an empty input is refused the same way.
  Outcome r = w.zskill({"respond", "no-such-run", "--skill", skill, "--result-json", "-"}, "");
  EXPECT_EQ(r.err, "zskill: result is not valid JSON\n");
  // No lock file for the unknown run shows the engine was never asked to open it.
  EXPECT_FALSE(fs::exists(skill + "/.zelvo/runs/no-such-run.lock"));

  // --value is written by the JSON writer, escaping included; an empty value counts as given.
  r = w.zskill({"respond", id, "--skill", skill, "--value", "<&>"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"kind\": \"agent_task\""), std::string::npos) << r.out;
  EXPECT_NE(w.log(skill, id).find(R"("result":{"value":"\u003c\u0026\u003e"})"), std::string::npos);

  // --value on an agent_task is refused and nothing is recorded.
  const std::string before = w.log(skill, id);
  // The pending operation is now the agent_task, so --value is refused by kind and the log stays
  // as it was.
  r = w.zskill({"respond", id, "--skill", skill, "--value", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zskill: --value is only valid for ask_user; use --result-json for agent_task\n");
  EXPECT_EQ(w.log(skill, id), before);

  // The same answer as JSON on standard input, surrounded by white space, goes to the engine.
  r = w.zskill({"respond", "--skill", skill, "--result-json", "-", id}, "  {\"summary\": \"a tool\"}\n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The completed result combines the earlier ask_user answer ("<&>" as name) with the agent_task
  // summary.
  EXPECT_EQ(r.out, "run " + id + ": completed\nresult: {\"name\":\"<&>\",\"summary\":\"a tool\"}\n");

  const std::string other = w.start(skill);
  // An empty --value still counts as the one answer given, so the "exactly one of" rule passes and
  // {"value":""} is stored.
  r = w.zskill({"respond", other, "--skill", skill, "--value", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(w.log(skill, other).find(R"("result":{"value":""})"), std::string::npos);
}

// A standard input that cannot be read is reported as such, not as an empty (invalid) result.
TEST(RunVerbs, RespondPassesOnTheStandardInputReadError) {
  // The program runs through /bin/sh so its standard input can be a directory or a closed
  // descriptor, which the RunOptions input cannot express.
  Workspace w;
  const std::string skill = w.fixture("interview");
  struct Case {
    std::string redirect;
    std::string err;
  } cases[] = {
      {"< \"$1\"", "zskill: read /dev/stdin: is a directory\n"},
      {"<&-", "zskill: read /dev/stdin: bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    opts.cwd = w.dir.path();
    // exec replaces the shell with zskill, so the status and standard error seen are zskill's own;
    // $0 and $1 are the executable and the skill path passed after the script.
    const Outcome r = runProgram(
        "/bin/sh",
        {"-c", "exec \"$0\" respond no-such-run --skill \"$1\" --result-json - " + c.redirect, zskillPath(), skill},
        opts);
    EXPECT_EQ(r.status, 1) << c.redirect;
    EXPECT_EQ(r.err, c.err) << c.redirect;
    EXPECT_FALSE(fs::exists(skill + "/.zelvo/runs/no-such-run.lock"));
  }
}

// The flaky fixture's program fails while a file named broken sits in its directory, which this
// test relies on to make one execution fail.
TEST(RunVerbs, RespondRetriesAfterAFailedExecution) {
  Workspace w;
  const std::string skill = w.fixture("flaky");
  const std::string id = w.start(skill);
  w.dir.write("flaky/broken", "");
  // The failed execution still commits the answer: afterwards nothing is pending, as the following
  // steps show.
  Outcome r = w.zskill({"respond", id, "--skill", skill, "--result-json", "{\"value\": \"a\"}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("skill program failed"), std::string::npos) << r.err;

  // Nothing is pending now; the same answer again (in another spelling) runs the program once more.
  fs::remove(skill + "/broken");
  // --value a and --result-json {"value": "a"} count as the same answer, so it is taken as a
  // repeat and the program runs again, now reaching its request "second".
  r = w.zskill({"respond", id, "--skill", skill, "--value", "a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\": \"second\""), std::string::npos) << r.out;

  // A different answer while nothing was pending would not have been accepted.
  const std::string id2 = w.start(skill);
  w.dir.write("flaky/broken", "");
  // The status is not checked: this call only commits "a" through a failing execution.
  w.zskill({"respond", id2, "--skill", skill, "--value", "a"});
  fs::remove(skill + "/broken");
  r = w.zskill({"respond", id2, "--skill", skill, "--value", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zskill: run " + id2 +
                       " has no pending operation; the last response was already committed with different content\n");
}

// Raw JSON is stored as written, so text a strict JSON reader refuses (bytes that are not UTF-8, an unpaired
// surrogate escape) would leave a journal the skill program cannot read: it is refused before anything is written.
TEST(RunVerbs, RawJSONAStrictReaderRefusesIsRefusedBeforeAnythingIsWritten) {
  Workspace w;
  const std::string skill = w.fixture("flaky");
  const std::string id = w.start(skill);
  const std::string before = w.log(skill, id);
  // The literal is split after \xff because a hex escape takes every following hex digit, and
  // "\xffb" would be one out-of-range escape; counting from 0, the \xff byte is at offset 11,
  // after {"value":"a.
  const std::string bad = "{\"value\":\"a\xff" "b\"}";  // the byte at offset 11
  // Builds a resume envelope answering request "first" at sequence 1 with the given raw result
  // text.
  auto envelope = [&](const std::string& result) {
    return "{\"run_id\":\"" + id +
           "\",\"sequence\":1,\"request_id\":\"first\",\"status\":\"completed\",\"result\":" + result + "}";
  };
  w.dir.write("answer.json", envelope(bad));
  w.dir.write("lone.json", envelope(R"({"value":"x\ud800y"})"));
  // Counting from 0, the \xff byte is at offset 19, right after {"experiment_id":"e.
  w.dir.write("experiment.json", "{\"experiment_id\":\"e\xff\",\"variant_id\":\"v\",\"role\":\"baseline\"}");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin;
    std::string err;
  } cases[] = {
      {{"respond", id, "--skill", skill, "--result-json", bad}, std::nullopt,
       "zskill: result is not valid JSON: byte 11 is not part of valid UTF-8\n"},
      {{"respond", id, "--skill", skill, "--result-json", "-"}, bad,
       "zskill: result is not valid JSON: byte 11 is not part of valid UTF-8\n"},
      {{"resume", id, "--skill", skill, "--response", "answer.json"}, std::nullopt,
       "zskill: response does not decode: byte " + std::to_string(w.dir.read("answer.json").find('\xff')) +
           " is not part of valid UTF-8\n"},
      {{"run", skill, "--experiment", "experiment.json"}, std::nullopt,
       "zskill: experiment does not decode: byte 19 is not part of valid UTF-8\n"},
      {{"respond", id, "--skill", skill, "--result-json", R"({"summary":"x\ud800y"})"}, std::nullopt,
       "zskill: result is not valid JSON: byte 13 begins an unpaired surrogate escape\n"},
      {{"respond", id, "--skill", skill, "--result-json", "-"}, R"(["\udc00"])",
       "zskill: result is not valid JSON: byte 2 begins an unpaired surrogate escape\n"},
      {{"respond", id, "--skill", skill, "--result-json", R"({"value":"\ud800\u0041"})"}, std::nullopt,
       "zskill: result is not valid JSON: byte 10 begins an unpaired surrogate escape\n"},
      {{"respond", id, "--skill", skill, "--result-json", R"({"value":"x\ud800"})"}, std::nullopt,
       "zskill: result is not valid JSON: byte 11 begins an unpaired surrogate escape\n"},
      {{"resume", id, "--skill", skill, "--response", "lone.json"}, std::nullopt,
       "zskill: response does not decode: byte " + std::to_string(w.dir.read("lone.json").find('\\')) +
           " begins an unpaired surrogate escape\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const Outcome r = w.zskill(c.args, c.stdin);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Every refusal leaves the run's log byte for byte as it was.
    EXPECT_EQ(w.log(skill, id), before);
  }
  // Still one run log: the refused experiment created no second run.
  EXPECT_EQ(w.runLogs(skill), 1u);
  // --value stores the replacement character and the run goes on.
  Outcome r = w.zskill({"respond", id, "--skill", skill, "--value", "a\xff" "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(w.log(skill, id).find(R"("result":{"value":"a\ufffdb"})"), std::string::npos);
  // A surrogate pair is a character: kept as written. Outside the result, where the envelope is read into text,
  // half a pair is read as U+FFFD and refused by nothing.
  w.dir.write("pair.json", "{\"run_id\":\"" + id +
                               R"(","sequence":2,"request_id":"second","status":"completed","note":"\udc00",)"
                               R"("result":{"value":"\ud83d\ude00"}})");
  // The answer goes to request "second" at sequence 2, which the earlier --value answer made
  // pending.
  r = w.zskill({"resume", id, "--skill", skill, "--response", "pair.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(w.log(skill, id).find(R"("result":{"value":"\ud83d\ude00"})"), std::string::npos);
}

// resume reads the whole response envelope from a file; a missing file is reported with its path
// and status 1.
TEST(RunVerbs, ResumeReadsTheEnvelopeFile) {
  Workspace w;
  const std::string skill = w.fixture("flaky");
  const std::string id = w.start(skill);

  Outcome r = w.zskill({"resume", id, "--skill", skill, "--response", "missing.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("zskill: ") && r.err.find("missing.json") != std::string::npos) << r.err;

  w.dir.write("answer.json", "{\"run_id\":\"" + id +
                                 "\",\"sequence\":1,\"request_id\":\"first\",\"status\":\"completed\","
                                 "\"result\":{\"value\":\"a\"}}");
  // Options before the run id are accepted as well.
  r = w.zskill({"resume", "--response", "answer.json", "--skill", skill, id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\": \"second\""), std::string::npos) << r.out;

  // The very same file again gives the pending envelope back and records nothing.
  const std::string before = w.log(skill, id);
  const Outcome again = w.zskill({"resume", id, "--response", "answer.json", "--skill", skill});
  EXPECT_EQ(again.status, 0) << again.err;
  // The repeat prints the same pending envelope, and the log comparison below shows nothing was
  // appended.
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(w.log(skill, id), before);
}

// The skill's source is checked before every answer, whichever path names the skill: its own, or a symbolic link
// to it (one skill has one digest). A changed program refuses the answer until the run is rebound to it.
TEST(RunVerbs, AChangedSourceIsRefusedUntilTheRunIsRebound) {
  // Each case gets a fresh Workspace, so the digest change of one case cannot leak into the next.
  struct Case {
    std::string name;
    std::string startWith, answerWith;  // the skill paths, relative to the workspace
  };
  const Case cases[] = {
      {"the skill directory", "flaky", "flaky"},
      {"a link to it", "alias", "alias"},
      {"started through the link, answered through the directory", "alias", "flaky"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    const std::string skill = w.fixture("flaky");
    // The relative link target is resolved in the link's own directory, so alias points at the
    // workspace's flaky.
    fs::create_directory_symlink("flaky", w.dir.path("alias"));
    const std::string id = w.start(c.startWith);
    Outcome r = w.zskill({"respond", id, "--skill", c.answerWith, "--value", "a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"id\": \"second\""), std::string::npos) << r.out;

    // Appending a comment line is enough to change the source digest.
    w.dir.write("flaky/main.py", w.dir.read("flaky/main.py") + "# changed\n");
    const std::string before = w.log(skill, id);
    r = w.zskill({"respond", id, "--skill", c.answerWith, "--value", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("rejected (digest-mismatch)"), std::string::npos) << r.err;
    EXPECT_EQ(w.log(skill, id).find("\"b\""), std::string::npos) << "the refused answer is not committed";

    w.dir.write("answer.json", "{\"run_id\":\"" + id +
                                   "\",\"sequence\":2,\"request_id\":\"second\",\"status\":\"completed\","
                                   "\"result\":{\"value\":\"b\"}}");
    // resume is refused the same way as respond, even with a well-formed envelope for the pending
    // request.
    r = w.zskill({"resume", id, "--response", "answer.json", "--skill", c.answerWith});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("rejected (digest-mismatch)"), std::string::npos) << r.err;

    // --accept-new-digest rebinds the run, records a digest.migrated event, and the answer then
    // completes the run.
    r = w.zskill({"resume", id, "--accept-new-digest", "--response", "answer.json", "--skill", c.answerWith});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("run " + id + ": completed\n")) << r.out;
    EXPECT_NE(w.log(skill, id).find("\"type\":\"digest.migrated\""), std::string::npos);
  }
}

// inspect without a run id lists the runs; on a skill with no runs it prints nothing, yet creates
// the runs directory.
TEST(RunVerbs, InspectListsRunsAndPrintsEventLines) {
  Workspace w;
  const std::string skill = w.dir.mkdir("hand");
  Outcome r = w.zskill({"inspect", "--skill", "hand"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_directory(skill + "/.zelvo/runs"));

  // Six bytes of {"k":" plus 132 a's plus "} make 140, the longest data shown whole.
  const std::string a140 = "{\"k\":\"" + std::string(132, 'a') + "\"}";          // 140 bytes
  const std::string a141 = "{\"k\":\"" + std::string(133, 'a') + "\"}";          // 141 bytes
  // 133 a's put the two-byte é at bytes 139 and 140, so a 140-byte cut keeps only its first byte.
  const std::string split = "{\"k\":\"" + std::string(133, 'a') + "\xC3\xA9\"}";  // a character across byte 140
  ASSERT_EQ(a140.size(), 140u);
  w.dir.write("hand/.zelvo/runs/run_b.jsonl",
              "{\"seq\":1,\"type\":\"run.opened\",\"at\":\"2026-08-20T08:43:57.987654321Z\",\"data\":" + a140 +
                  "}\n"
                  "{\"seq\":2,\"type\":\"run.initialization_failed\",\"at\":\"2026-08-20T08:43:58Z\",\"data\":" +
                  a141 +
                  "}\n"
                  "{\"seq\":3,\"type\":\"x\",\"at\":\"2026-01-02T03:04:05.5Z\",\"data\":" + split +
                  "}\n"
                  "{\"seq\":4,\"type\":\"y\"}\n");
  // An empty log still counts as a run, while the .lock file beside it is not listed.
  w.dir.write("hand/.zelvo/runs/run_a.jsonl", "");
  w.dir.write("hand/.zelvo/runs/run_a.lock", "");

  r = w.zskill({"inspect", "--skill", "hand"});
  EXPECT_EQ(r.status, 0);
  // Run ids come from the .jsonl names without the extension, sorted.
  EXPECT_EQ(r.out, "run_a\nrun_b\n");

  // The sequence is zero-padded to three digits, the type is left-justified to 22 columns plus a
  // space (a longer type pushes the rest right), the time loses its fraction, and data over 140
  // bytes is cut to 140 bytes and marked with an ellipsis.
  const std::string expected =
      "001  run.opened             2026-08-20T08:43:57Z  " + a140 + "\n" +
      "002  run.initialization_failed 2026-08-20T08:43:58Z  " + a141.substr(0, 140) + "\u2026\n" +
      "003  x                      2026-01-02T03:04:05Z  " + split.substr(0, 140) + "\u2026\n" +
      "004  y                      0001-01-01T00:00:00Z  \n";
  r = w.zskill({"inspect", "run_b", "--skill", "hand"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  // With two positional arguments and no options the first moves behind the second: the second is shown.
  r = w.zskill({"inspect", "run_a", "run_b"}, std::nullopt, skill);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected) << "the first positional argument moves behind the others";
  r = w.zskill({"inspect", "--skill", "hand", "run_b", "run_a"});
  EXPECT_EQ(r.out, expected) << "the first positional argument after the options is shown";

  r = w.zskill({"inspect", "run_c", "--skill", "hand"});
  EXPECT_EQ(r.status, 1);
  // An unknown run ends with status 1 and an error that starts with the run id.
  EXPECT_TRUE(r.err.starts_with("zskill: no such run: run_c: ")) << r.err;
  // A path that leads to run_b's log through the runs directory is still not accepted as a run id.
  r = w.zskill({"inspect", "../hand/.zelvo/runs/run_b", "--skill", "hand"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// The drift fixture's request depends on prompt.txt, so rewriting that file makes a replay of the
// logged answers produce a different request.
TEST(RunVerbs, ReplayPrintsNothingWhenTheRunNoLongerReproduces) {
  Workspace w;
  const std::string skill = w.fixture("drift");
  const Outcome started = w.zskill({"run", skill});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string id = runIDIn(started.out);
  Outcome r = w.zskill({"replay", id, "--skill", skill});
  EXPECT_EQ(r.status, 0) << r.err;
  // Before any answer, replay repeats the pending envelope that run printed.
  EXPECT_EQ(r.out, kDeterministic + started.out);

  ASSERT_EQ(w.zskill({"respond", id, "--skill", skill, "--value", "one"}).status, 0);
  w.dir.write("drift/prompt.txt", "Something else?\n");
  r = w.zskill({"replay", id, "--skill", skill});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Divergence is reported only on standard error, at the first sequence that differs, with status
  // 1.
  EXPECT_TRUE(r.err.starts_with("zskill: replay diverged at sequence 1: ")) << r.err;
}

// The example workflow of the README stays runnable: asked, counted by the supervisor, proven, completed, sealed.
TEST(RunVerbs, ExampleWorkflowRunsToItsReceipt) {
  Workspace w;
  // ZSKILL_SOURCE_DIR, set at build time, locates the source tree; the example is copied so its
  // run state is written inside the workspace.
  fs::copy(std::string(ZSKILL_SOURCE_DIR) + "/examples/count-words", w.dir.path("count-words"),
           fs::copy_options::recursive);
  const std::string id = w.start("count-words");
  const Outcome r = w.zskill({"respond", id, "--skill", "count-words", "--value", "SKILL.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunOptions in;
  in.cwd = w.dir.path("count-words");
  // wc reads standard input so it prints only the two counts, lines then words, with no file name
  // to parse.
  const Outcome wc = runProgram("/bin/sh", {"-c", "wc -l -w < SKILL.md"}, in);
  std::istringstream counts(wc.out);
  long lineCount = -1, wordCount = -1;
  // If wc fails, the -1 defaults stay and the comparison below fails instead of matching by
  // chance.
  counts >> lineCount >> wordCount;
  EXPECT_EQ(r.out, "run " + id + ": completed\nresult: {\"file\":\"SKILL.md\",\"lines\":" +
                       std::to_string(lineCount) + ",\"words\":" + std::to_string(wordCount) + "}\n");
  EXPECT_NE(w.log(w.dir.path("count-words"), id).find("\"type\":\"requirement.passed\""), std::string::npos);
  // The sealed run leaves a .ref receipt named after the run id under receipts/runs.
  EXPECT_TRUE(w.dir.exists("count-words/.zelvo/receipts/runs/" + id + ".ref"));
}

}  // namespace
}  // namespace zskill::clitest
