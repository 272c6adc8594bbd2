// Rust workflows built and run for real under the built zskill, offline, against the stand-in SDK tests/sdk/rust
// (toolchain: tests/cli/toolchain_rust.h): the init starter from dependency preparation to its fixture test and the
// checks doctor prints, helper install end to end, and the workflow builder's Rust program driven through run,
// respond and resume.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"
#include "tests/cli/toolchain_rust.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

const std::string kBuilder = "skills/zelvo-workflow-builder";

// A scratch repository with a private HOME and TMPDIR; every command gets the Rust toolchain's environment.
class RustRepo : public ScratchRepo {
 public:
  RunOptions options(std::optional<std::string> input = std::nullopt) const {
    RunOptions opts;
    opts.cwd = root();
    opts.input = std::move(input);
    opts.env = rustToolchain().env("/usr/bin:/bin");
    opts.env["HOME"] = dir.path("home");
    opts.env["TMPDIR"] = dir.path("home");
    opts.unset = {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "ZELVO_LAUNCHER_PATH", "ZELVO_PYTHON", "ZELVO_LANGUAGE",
                  "CARGO_TARGET_DIR", "RUSTFLAGS"};
    opts.timeout = std::chrono::seconds(600);
    return opts;
  }
  Outcome zskill(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    return runZskill(args, options(std::move(input)));
  }
  Outcome sh(const std::string& command) const { return runProgram("/bin/sh", {"-c", command}, options()); }

  // The validate line doctor prints for a workflow, run as printed.
  void expectValidateLinePasses(const std::string& skill) const {
    const Outcome doctor = zskill({"doctor", skill});
    ASSERT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    const std::string expected = "validate: (cd '" + path(skill) +
                                 "' && cargo fmt --check && cargo check && cargo clippy -- -D warnings)\n";
    const auto at = doctor.out.find(expected);
    ASSERT_NE(at, std::string::npos) << doctor.out;
    const std::string command = expected.substr(10, expected.size() - 11);
    const Outcome checks = sh(command);
    EXPECT_EQ(checks.status, 0) << command << "\n" << checks.out << checks.err;
  }

};

// Fails the test (never skips it) when the toolchain is missing.
#define REQUIRE_RUST_TOOLCHAIN() ASSERT_TRUE(rustToolchain().error.empty()) << rustToolchain().error

TEST(RustWorkflows, InitStarterPreparesItsDependenciesAndPassesTheChecksDoctorNames) {
  REQUIRE_RUST_TOOLCHAIN();
  RustRepo repo;
  Outcome r = repo.zskill({"init", "skills/crab", "--language", "rust", "--description", "Crab."});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // cargo generate-lockfile resolved the pinned SDK offline.
  EXPECT_NE(repo.read("skills/crab/Cargo.lock").find("name = \"zelvoskill\"\nversion = \"" +
                                                     rustToolchain().version + "\""),
            std::string::npos)
      << repo.read("skills/crab/Cargo.lock");

  // The starter and its fixture fit together: the scripted "yes" leads to the blocked outcome.
  r = repo.zskill({"test", "skills/crab"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(" reached blocked\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("zskill: terminal status blocked: replace the starter workflow and fixture before testing\n"),
            std::string::npos)
      << r.err;

  repo.expectValidateLinePasses("skills/crab");
}

// The stand-in SDK on its own: each operation's request, replay of the journal, requirements with their evidence,
// the completed result, and a divergence when a journaled request changes.
TEST(RustWorkflows, StandInSDKReplaysRecordsAndReportsDivergence) {
  REQUIRE_RUST_TOOLCHAIN();
  RustRepo repo;
  const std::string v = rustToolchain().version;
  repo.write("skills/sdk/Cargo.toml", "[package]\nname = \"sdk\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                                      "[dependencies]\nzelvoskill = { version = \"=" + v + "\" }\nserde_json = \"1\"\n");
  repo.write("skills/sdk/skill.json", "{\"version\":1,\"zelvo_version\":\"" + v +
                                          "\",\"language\":\"rust\",\"run\":[\"cargo\",\"run\",\"--quiet\"]}\n");
  repo.write("skills/sdk/SKILL.md", "---\nname: sdk\ndescription: Exercises the SDK.\n---\n");
  repo.write("skills/sdk/prompt.txt", "Name?\n");
  repo.write("skills/sdk/src/main.rs", R"(use serde_json::json;
use zelvoskill::{define_skill, Context, SkillResult};

fn program(ctx: &mut Context) -> SkillResult {
    let prompt = std::fs::read_to_string("prompt.txt").unwrap_or_default();
    let name = ctx.ask_user("ask-name", prompt.trim(), &[("crab", "Crab")]);
    let schema = json!({"type": "object", "required": ["summary"],
                        "properties": {"summary": {"type": "string", "minLength": 1}}});
    let summary = ctx.agent_task("summarize", "Summarise <it>.", json!({"name": name}), schema);
    let listed = ctx.run_command("count", "echo out; echo err >&2; exit 3", 5);
    ctx.require(listed.exit_code == 3, "the command exited with 3", json!({"exit_code": listed.exit_code}));
    ctx.require(true, "no evidence", serde_json::Value::Null);
    Ok(json!({"name": name, "summary": summary, "stdout": listed.stdout, "stderr": listed.stderr}))
}

fn main() {
    define_skill(program);
}
)");
  ASSERT_EQ(rustToolchain().prepareWorkflow(repo.path("skills/sdk")), "");

  Outcome r = repo.zskill({"run", "skills/sdk"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string id = runIDIn(r.out);
  EXPECT_NE(r.out.find("\"sequence\": 1,\n  \"request\": {\n    \"id\": \"ask-name\",\n    \"kind\": \"ask_user\",\n"
                       "    \"payload\": {\n      \"prompt\": \"Name?\",\n      \"options\": [\n        {\n"
                       "          \"value\": \"crab\",\n          \"label\": \"Crab\"\n        }\n      ]\n    }\n  }\n"),
            std::string::npos)
      << r.out;
  r = repo.zskill({"respond", id, "--value", "crab", "--skill", "skills/sdk"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"payload\": {\n      \"instruction\": \"Summarise \\u003cit\\u003e.\",\n      \"context\": {\n"
                       "        \"name\": \"crab\"\n      }\n    },\n    \"output_schema\": {\n      \"type\": \"object\","),
            std::string::npos)
      << r.out;
  r = repo.zskill({"respond", id, "--result-json", R"({"summary":"A crab."})", "--skill", "skills/sdk"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "run " + id + ": completed\nresult: " +
                       R"({"name":"crab","summary":{"summary":"A crab."},"stdout":"out\n","stderr":"err\n"})" + "\n");
  // The command's request carried its time-out; the requirements came with the completion, evidence digested as
  // sorted compact JSON.
  const std::string log = repo.read("skills/sdk/.zelvo/runs/" + id + ".jsonl");
  EXPECT_NE(log.find(R"("payload":{"command":"echo out; echo err \u003e\u00262; exit 3","timeout_seconds":5})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"({"claim":"the command exited with 3","passed":true,"evidence_digest":"sha256:)"
                     "e420df176397e80418f51c2f77a503f72af1992b718d93a33626e084bffd4970\"}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"({"claim":"no evidence","passed":true})"), std::string::npos) << log;

  // A journaled request that no longer matches is reported as a divergence at its sequence.
  r = repo.zskill({"run", "skills/sdk"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string second = runIDIn(r.out);
  ASSERT_EQ(repo.zskill({"respond", second, "--value", "crab", "--skill", "skills/sdk"}).status, 0);
  repo.write("skills/sdk/prompt.txt", "Another name?\n");
  r = repo.zskill({"respond", second, "--result-json", R"({"summary":"A crab."})", "--skill", "skills/sdk"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("zskill: replay diverged at sequence 1: request \"ask-name\" no longer matches the "
                       "journaled request \"ask-name\""),
            std::string::npos)
      << r.err;
}

// Installs the Rust workflow builder for claude-code; the whole road runs for real: cargo generate-lockfile, the
// fixture run, the registration and the adapter check.
void installBuilder(const RustRepo& repo) {
  const Outcome r = repo.zskill({"helper", "install", "--language", "rust", "--agent", "claude-code", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string b = repo.path(kBuilder);
  EXPECT_NE(r.out.find("  run   cd '" + b + "' && cargo 'generate-lockfile'\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("test: run "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("validate: (cd '" + b + "' && cargo fmt --check && cargo check && cargo clippy -- -D "
                       "warnings)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("registered: claude-code            .claude/skills/zelvo-workflow-builder/SKILL.md\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("doctor: zelvo-workflow-builder is ready for 1 agent(s)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("convert: Use Zelvo to convert my existing release SKILL.md into a tested skill "
                              "workflow.\n"))
      << r.out;
}

TEST(RustWorkflows, HelperInstallBuildsVerifiesAndRegistersTheBuilder) {
  REQUIRE_RUST_TOOLCHAIN();
  RustRepo repo;
  installBuilder(repo);
  EXPECT_NE(repo.read(kBuilder + "/Cargo.lock").find("name = \"zelvoskill\""), std::string::npos);
  EXPECT_NE(repo.read(".claude/skills/zelvo-workflow-builder/SKILL.md")
                .find("<!-- generated-by: zskill; source: skills/zelvo-workflow-builder;"),
            std::string::npos);
  // The fixture run took the create path without touching the repository.
  EXPECT_FALSE(repo.exists("skills/zelvo-workflow-builder-fixture"));
  EXPECT_FALSE(repo.exists(".claude/skills/zelvo-workflow-builder-fixture"));

  repo.expectValidateLinePasses(kBuilder);
}

// Drives the builder's runs: start, answers with --value or --result-json, and failed-status envelopes via resume.
class Driver {
 public:
  explicit Driver(const RustRepo& repo) : repo_(repo) {}

  Outcome start() {
    Outcome r = repo_.zskill({"run", kBuilder});
    if (r.status == 0) runID_ = runIDIn(r.out);
    last_ = r.out;
    return r;
  }
  // An answer starting with "{" is sent as --result-json, any other as --value.
  Outcome answer(const std::string& text) {
    const bool json = text.starts_with("{");
    Outcome r = repo_.zskill({"respond", runID_, json ? "--result-json" : "--value", text, "--skill", kBuilder});
    last_ = r.out;
    return r;
  }
  // The pending request answered with another status than "completed", whose result the supervisor does not check.
  Outcome resumeWith(const std::string& status, const std::string& result) {
    const std::string envelope = "{\"run_id\":\"" + runID_ + "\",\"sequence\":" + std::to_string(sequence()) +
                                 ",\"request_id\":\"" + pending() + "\",\"status\":\"" + status +
                                 "\",\"result\":" + result + "}";
    const std::string file = repo_.dir.write("home/response.json", envelope);
    Outcome r = repo_.zskill({"resume", runID_, "--response", file, "--skill", kBuilder});
    last_ = r.out;
    return r;
  }
  // The id of the request pending after the last call; empty when none was printed.
  std::string pending() const {
    std::smatch m;
    return std::regex_search(last_, m, std::regex("\"request\": \\{\\s*\"id\": \"([^\"]+)\"")) ? m[1].str() : "";
  }
  int sequence() const {
    std::smatch m;
    return std::regex_search(last_, m, std::regex("\"sequence\": ([0-9]+)")) ? std::stoi(m[1].str()) : 0;
  }
  const std::string& runID() const { return runID_; }

 private:
  const RustRepo& repo_;
  std::string runID_;
  std::string last_;
};

std::string spec(const std::string& name, const std::string& destination, const std::string& source = "",
                 const std::string& target = "") {
  return "{\"name\":\"" + name + "\",\"description\":\"A demo.\",\"language\":\"rust\",\"destination\":\"" +
         destination + "\",\"source_path\":\"" + source + "\",\"target_path\":\"" + target +
         "\",\"requested_version\":\"\"}";
}
const std::string kFlow =
    R"({"summary":"Ask and finish.","steps":[{"id":"confirm","kind":"ask_user","description":"Ask for confirmation."}]})";
const std::string kPlan =
    R"({"summary":"Create demo.","primitives":["ask_user"],"files":["skills/demo/src/main.rs"],"commands":["doctor"]})";

// The create road with real commands: the destination test, a written workflow whose first verification fails, one
// repair, the verification again, the registration and the adapter check, ending completed.
TEST(RustWorkflows, BuilderCreatesAWorkflowThroughOneRepair) {
  REQUIRE_RUST_TOOLCHAIN();
  RustRepo repo;
  installBuilder(repo);
  if (HasFatalFailure()) return;
  Driver d(repo);

  struct Step {
    std::string answer;
    std::string next;  // the request pending afterwards
  };
  ASSERT_EQ(d.start().status, 0);
  ASSERT_EQ(d.pending(), "select-mode");
  const Step steps[] = {
      {"create", "collect-specification"},
      {spec("demo", "skills/demo"), "extract-flow"},  // check-destination ran in between
      {kFlow, "teach-and-plan"},
      {kPlan, "approve-change"},
      {"apply", "write-workflow"},
  };
  for (const auto& s : steps) {
    const Outcome r = d.answer(s.answer);
    ASSERT_EQ(r.status, 0) << s.answer << "\n" << r.out << r.err;
    ASSERT_EQ(d.pending(), s.next) << r.out;
  }

  // The agent writes the starter, whose fixture ends blocked: the verification fails and a repair is asked for,
  // with the failed verification's output in its context.
  Outcome r = repo.zskill({"init", "skills/demo", "--language", "rust", "--description", "A demo."});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = d.answer(R"({"files":["skills/demo/src/main.rs","skills/./demo/Cargo.toml"]})");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(d.pending(), "repair-workflow-1") << r.out;
  EXPECT_NE(r.out.find("terminal status blocked: replace the starter workflow and fixture before testing"),
            std::string::npos)
      << r.out;

  repo.write("skills/demo/src/main.rs",
             "use serde_json::json;\n"
             "use zelvoskill::{define_skill, Context, SkillResult};\n\n"
             "fn program(ctx: &mut Context) -> SkillResult {\n"
             "    let answer = ctx.ask_user(\"confirm-start\", \"Ready to start?\", &[(\"yes\", \"Yes\")]);\n"
             "    Ok(json!({ \"answer\": answer }))\n"
             "}\n\n"
             "fn main() {\n    define_skill(program);\n}\n");
  r = d.answer(R"({"files":["skills/demo/src/main.rs"]})");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "run " + d.runID() + ": completed\nresult: " +
                       R"({"mode":"create","target":"skills/demo","language":"rust",)" +
                       R"("files":["skills/demo/src/main.rs"],"changed":true,"verified":true})" + "\n");
  EXPECT_NE(repo.read(".claude/skills/demo/SKILL.md").find("<!-- generated-by: zskill; source: skills/demo;"),
            std::string::npos);
}

// Shapes the supervisor does not check reach the program through resume with another status: every malformed
// result, and a builder.json without a member the program needs, end the program without an output; a result of
// the right shape goes on. A destination whose probe cannot be resolved, a declined plan, verifications that keep
// failing and a repair reported outside the target end the run.
TEST(RustWorkflows, BuilderRefusesMalformedInputAndEndsEarly) {
  REQUIRE_RUST_TOOLCHAIN();
  RustRepo repo;
  installBuilder(repo);
  if (HasFatalFailure()) return;
  repo.write("skills/source/SKILL.md", "---\nname: source\ndescription: A source.\n---\n\n- Ask first.\n");
  fs::create_directory_symlink("loop", repo.path("skills/loop"));

  struct Case {
    std::string name;
    std::vector<std::string> answers;       // after select-mode
    std::optional<std::string> badResult;   // sent with status "failed" to the request then pending
    std::string expectOut;                  // with a bad result: the request pending afterwards, empty for none
  };
  const std::vector<Case> cases = {
      {"guide without members", {"learn"}, "{}", ""},
      {"specification with a null language", {"create"},
       R"({"name":"demo","description":"d","language":null,"destination":"skills/demo","source_path":"","target_path":"","requested_version":""})",
       ""},
      {"specification with an unknown language", {"create"},
       R"({"name":"demo","description":"d","language":"cobol","destination":"skills/demo","source_path":"","target_path":"","requested_version":""})",
       ""},
      {"empty flow", {"create", spec("demo", "skills/demo")}, "{}", ""},
      {"flow step of an unknown kind", {"create", spec("demo", "skills/demo")},
       R"({"summary":"s","steps":[{"id":"a","kind":"loop","description":"d"}]})", ""},
      {"clauses that are not a list", {"convert", spec("demo", "skills/demo", "skills/source")},
       R"({"clauses":"all","ready":true,"unresolved":[]})", ""},
      {"plan with an extra member", {"create", spec("demo", "skills/demo"), kFlow},
       R"({"summary":"s","primitives":["p"],"files":["f"],"commands":["c"],"extra":1})", ""},
      {"file list with an empty path", {"create", spec("demo", "skills/demo"), kFlow, kPlan, "apply"},
       R"({"files":[""]})", ""},
      {"flow of the right shape", {"create", spec("demo", "skills/demo")}, kFlow, "teach-and-plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(repo);
    ASSERT_EQ(d.start().status, 0);
    for (const auto& a : c.answers) {
      const Outcome r = d.answer(a);
      ASSERT_EQ(r.status, 0) << a << "\n" << r.out << r.err;
    }
    const Outcome r = d.resumeWith("failed", *c.badResult);
    if (c.expectOut.empty()) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.err.find("skill program failed"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("does not have the shape of its output schema"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(d.pending(), c.expectOut) << r.out;
    }
  }

  struct Ending {
    std::string name;
    std::vector<std::string> answers;
    std::string out;  // after "run <id>: "
  };
  const std::vector<Ending> endings = {
      {"destination behind a symbolic-link loop",
       {"create", spec("demo", "skills/loop/x")},
       "blocked\nreason: the destination must be a new named path under skills/\n"},
      {"declined plan",
       {"create", spec("demo", "skills/demo"), kFlow, kPlan, "stop"},
       "refused\nreason: the developer declined the proposed Zelvo changes\n"},
      // Nothing is written, so every verification (doctor --test) fails.
      {"three failed verifications",
       {"create", spec("demo", "skills/demo"), kFlow, kPlan, "apply", R"({"files":["skills/demo/src/main.rs"]})",
        R"({"files":["skills/demo/Cargo.toml"]})", R"({"files":["skills/demo"]})"},
       "blocked\nreason: the workflow still fails after two repair attempts\n"},
      {"repair outside the target",
       {"create", spec("demo", "skills/demo"), kFlow, kPlan, "apply", R"({"files":["skills/demo/src/main.rs"]})",
        R"({"files":["skills/demo/../other/x"]})"},
       "blocked\nreason: the reported repair escapes the approved workflow directory\n"},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    Driver d(repo);
    ASSERT_EQ(d.start().status, 0);
    Outcome r;
    for (const auto& a : e.answers) r = d.answer(a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "run " + d.runID() + ": " + e.out);
  }
  EXPECT_FALSE(repo.exists("skills/demo"));

  // builder.json must name the launcher, the agents and the version: without one the first execution fails.
  const std::string config = repo.read(kBuilder + "/builder.json");
  const std::vector<std::pair<std::string, std::string>> members = {
      {"agents", "[\"claude-code\"]"},
      {"language", "\"rust\""},
      {"launcher", "\".zelvo/bin/zskill\""},
      {"version", "1"},
      {"zelvo_version", "\"" + rustToolchain().version + "\""}};
  for (const std::string missing : {"launcher", "agents", "zelvo_version"}) {
    SCOPED_TRACE(missing);
    std::string without;
    for (const auto& [name, value] : members)
      if (name != missing) without += (without.empty() ? "{" : ",") + ("\"" + name + "\":" + value);
    repo.write(kBuilder + "/builder.json", without + "}\n");
    Driver d(repo);
    const Outcome r = d.start();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("skill program failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("member " + missing + " is not"), std::string::npos) << r.err;
  }
  repo.write(kBuilder + "/builder.json", config);
}

}  // namespace
}  // namespace zskill::clitest
