// TypeScript workflows run for real: the init starter through npm install, tsc --strict and its fixture test;
// helper install of the TypeScript workflow builder end to end; and the builder program driven with run, respond
// and resume. Everything runs offline against the SDK stand-in served by a registry on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"
#include "tests/cli/toolchain_typescript.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// Path of the builder relative to the repository root; helper install puts it there, and the
// scenarios run it, read its run logs under it and typecheck it there.
const std::string kBuilder = "skills/zelvo-workflow-builder";

// A scratch repository with a private HOME, the TypeScript toolchain first on PATH and the local registry.
class TsRepo : public ScratchRepo {
 public:
  // Members are built in declaration order, so ts is made first from the scratch directory; tools
  // then binds to its toolchain, and env starts as a copy of its variables that each repository
  // can extend or override without touching the session.
  TsRepo() : ts(dir.path()), tools(ts.tools()), env(ts.env()) {
    // HOME and TMPDIR both point into the scratch directory, so what zskill, npm and the workflow
    // programs write there stays with this test.
    env["HOME"] = dir.path("home");
    env["TMPDIR"] = dir.path("home");
  }

  // Runs the built zskill from the repository root with env; input, when given, becomes its
  // standard input, e.g. "Yes\n" to answer the install confirmation.
  Outcome zskill(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    RunOptions opts;
    opts.cwd = root();
    opts.input = std::move(input);
    opts.env = env;
    // Removed from the inherited environment so that values set in the shell running the tests do
    // not reach zskill.
    opts.unset = {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "ZELVO_LAUNCHER_PATH", "ZELVO_PYTHON", "ZELVO_LANGUAGE"};
    // Each call may run npm install and fixture runs, so it gets up to 300 seconds.
    opts.timeout = std::chrono::seconds(300);
    return runZskill(args, opts);
  }

  // Declared before tools and env because their initializers read it; moving it below them would
  // make tools refer to a session not yet built.
  TypeScriptSession ts;
  const TypeScriptToolchain& tools;
  std::map<std::string, std::string> env;
};

// A starter from init goes through npm install, tsc, doctor and test, then a run answered with
// "no" ends refused.
TEST(TypeScriptWorkflow, InitStarterInstallsTypeChecksAndPassesItsFixtureTest) {
  TsRepo repo;
  // A missing toolchain fails the test here with the message of findTypeScriptToolchain(), naming
  // what to install.
  ASSERT_EQ(repo.tools.missing, "");
  Outcome r = repo.zskill({"init", "skills/hello", "--language", "typescript", "--description", "Says hello."});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The dependency preparation: the pinned SDK comes from the local registry.
  r = prepareTypeScriptWorkflow(repo.tools, repo.path("skills/hello"), repo.env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The lock file must hold the exact entry npm writes, the version line indented six spaces under
  // the package key, with the pinned version: the build's version, or "0.0.0" when that is not an
  // exact semantic version.
  EXPECT_NE(repo.read("skills/hello/package-lock.json")
                .find("\"node_modules/@halvorn/zelvo\": {\n      \"version\": \"" + typescriptPackageVersion() + "\""),
            std::string::npos)
      << repo.read("skills/hello/package-lock.json");
  // Only main.ts is checked; the SDK's declarations come from the node_modules that the install
  // above created, so this must follow it.
  r = typecheckTypeScript(repo.tools, repo.path("skills/hello"), {"main.ts"}, repo.env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // doctor accepts the installed pin; the scripted "yes" reaches the blocked outcome the starter asks to replace.
  r = repo.zskill({"doctor", "skills/hello"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("doctor: hello workflow is ready\n"), std::string::npos) << r.out;
  // The exit status of test is not checked; the blocked outcome and the starter's message are.
  r = repo.zskill({"test", "skills/hello"});
  EXPECT_NE(r.out.find("reached blocked"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("replace the starter workflow and fixture before testing"), std::string::npos) << r.err;

  // The other answer: askUser hands the program the chosen value, and the starter refuses.
  r = repo.zskill({"run", "skills/hello"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"prompt\": \"Ready to start?\""), std::string::npos) << r.out;
  // run stopped at the starter's first askUser and printed the pending request; its run id is
  // needed by respond.
  const std::string id = runIDIn(r.out);
  r = repo.zskill({"respond", id, "--skill", "skills/hello", "--value", "no"});
  // The whole output is compared: the status line, then the starter's reason.
  EXPECT_EQ(r.out, "run " + id + ": refused\nreason: user declined to start\n") << r.err;
}

// The launcher init prints, run as printed from where init ran. The unscoped registry serves a package called zskill
// that leaves a mark when it runs: before npm install npm must refuse it, afterwards the skill's own package answers.
TEST(TypeScriptWorkflow, PrintedLauncherRunsTheSkillsPackageAndNeverFetches) {
  TsRepo repo;
  ASSERT_EQ(repo.tools.missing, "");
  // A second registry, serving the decoy package, becomes the unscoped default below, so a fetch
  // of a package named zskill by name would reach it and create the mark file.
  TypeScriptRegistry decoy("decoy");
  // Appended after the scoped line, so the scope still resolves to the session's registry.
  std::ofstream(repo.env.at("NPM_CONFIG_USERCONFIG"), std::ios::app) << "registry=" << decoy.url() << "\n";
  const std::string cache = repo.dir.path("npm-cache");
  // A cache only this test uses, so the _npx scan below sees just what this test's exec fetched
  // and nothing left by other tests in the shared cache.
  repo.env["NPM_CONFIG_CACHE"] = cache;

  // An apostrophe and a space force shell quoting: the quote is written as '"'"', closing the
  // single-quoted text, adding a double-quoted quote and reopening.
  const std::string dir = "it's here/ts";
  Outcome r = repo.zskill({"init", dir, "--language", "typescript", "--description", "Says hello."});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string launcher = R"(npm --prefix 'it'"'"'s here/ts' exec --no -- zskill)";
  const std::string run = launcher + R"( run 'it'"'"'s here/ts')";
  const std::string document = repo.read(dir + "/SKILL.md");
  // SKILL.md carries the run command on its own line, indented four spaces.
  ASSERT_NE(document.find("\n    " + run + "\n"), std::string::npos) << document;
  EXPECT_NE(r.out.find("\nthen: " + launcher + R"( register 'it'"'"'s here/ts')" + "\n"), std::string::npos) << r.out;

  RunOptions opts;
  opts.cwd = repo.root();
  opts.env = repo.env;
  opts.timeout = std::chrono::seconds(300);
  // /bin/sh runs the command as a user would paste it, quoting included.
  r = runProgram("/bin/sh", {"-c", run}, opts);
  // With no node_modules yet and --no forbidding installs, npm exec must cancel: the command
  // fails, the decoy never runs and nothing is installed.
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("canceled"), std::string::npos) << r.err;
  EXPECT_FALSE(repo.exists("fetched-zskill-ran"));
  EXPECT_FALSE(repo.exists(dir + "/node_modules"));
  // npm keeps what exec fetches under _npx in its cache; a refusal may leave an empty directory there, no file.
  std::string fetched;
  std::error_code ec;
  // The error_code overloads end the loop at once when _npx does not exist, leaving fetched empty;
  // otherwise every regular file under it is listed.
  for (auto it = fs::recursive_directory_iterator(cache + "/_npx", ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file()) fetched += it->path().string() + "\n";
  EXPECT_EQ(fetched, "");

  ASSERT_EQ(prepareTypeScriptWorkflow(repo.tools, repo.path(dir), repo.env).status, 0);
  r = runProgram("/bin/sh", {"-c", run}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"prompt\": \"Ready to start?\""), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(repo.exists("fetched-zskill-ran"));
}

// The stand-in SDK over several executions: answers replayed from the journal, a command result, a requirement
// with evidence, the program's return value as the completed result, and a divergence once the program asks
// something else for a journaled request.
TEST(TypeScriptWorkflow, StandInReplaysItsJournalAndReportsDivergence) {
  TsRepo repo;
  ASSERT_EQ(repo.tools.missing, "");
  const std::string v = typescriptPackageVersion();
  repo.dir.write("repo/skills/probe/skill.json",
                 "{\"version\":1,\"zelvo_version\":\"" + v +
                     "\",\"language\":\"typescript\",\"run\":[\"node\",\"main.ts\"]}\n");
  repo.dir.write("repo/skills/probe/SKILL.md", "---\nname: probe\ndescription: Probes the SDK.\n---\n");
  repo.dir.write("repo/skills/probe/package.json",
                 "{\"private\":true,\"type\":\"module\",\"dependencies\":{\"@halvorn/zelvo\":\"" + v + "\"}}\n");
  repo.dir.write("repo/skills/probe/prompt.txt", "Who is asking?\n");
  // The program reads prompt.txt on every execution, so rewriting that file later changes what the
  // first request asks while the journal keeps the old request.
  repo.dir.write("repo/skills/probe/main.ts", R"(import { readFileSync } from "node:fs"
import { defineSkill } from "@halvorn/zelvo"

defineSkill((ctx) => {
  const prompt = readFileSync(new URL("prompt.txt", import.meta.url), "utf8").trim()
  const name = ctx.askUser("name", prompt, [{ value: "ada", label: "Ada" }])
  const listed = ctx.runCommand("list", "printf listed; exit 3", 5)
  ctx.require(listed.exit_code === 3, "the command's exit status is seen", { exit_code: listed.exit_code })
  const note = ctx.agentTask("note", "Write a note.", { name }, { type: "object", required: ["text"] })
  return { name, stdout: listed.stdout, note }
})
)");
  ASSERT_EQ(prepareTypeScriptWorkflow(repo.tools, repo.path("skills/probe"), repo.env).status, 0);
  Outcome r = typecheckTypeScript(repo.tools, repo.path("skills/probe"), {"main.ts"}, repo.env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  r = repo.zskill({"run", "skills/probe"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The first execution stops at askUser "name"; its options appear in the pretty-printed request,
  // nested eight spaces deep.
  EXPECT_NE(r.out.find("\"options\": [\n        {\n          \"value\": \"ada\",\n          \"label\": \"Ada\""),
            std::string::npos)
      << r.out;
  const std::string id = runIDIn(r.out);
  // This execution replays "ada" and runs the command itself ("printf listed; exit 3" gives stdout
  // "listed" and exit code 3, so the requirement holds), then stops at agentTask "note", whose
  // request carries the context {"name": "ada"}.
  r = repo.zskill({"respond", id, "--skill", "skills/probe", "--value", "ada"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"id\": \"note\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"context\": {\n        \"name\": \"ada\"\n      }"), std::string::npos) << r.out;
  // The agent result lets the program return; its value becomes the compact result: name from the
  // answer, stdout from the command, note from this result.
  r = repo.zskill({"respond", id, "--skill", "skills/probe", "--result-json", R"({"text":"hi"})"});
  EXPECT_EQ(r.out,
            "run " + id + ": completed\nresult: {\"name\":\"ada\",\"stdout\":\"listed\",\"note\":{\"text\":\"hi\"}}\n")
      << r.err;

  // The new prompt makes the replayed askUser differ from the journaled request at sequence 1, so
  // replay exits 1 and names that sequence.
  repo.dir.write("repo/skills/probe/prompt.txt", "Who else?\n");
  r = repo.zskill({"replay", id, "--skill", "skills/probe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("zskill: replay diverged at sequence 1: ")) << r.err;
}

// Nothing replaced: npm install, the fixture test of the builder, the registration and the adapter check all run.
TEST(TypeScriptWorkflow, HelperInstallPreparesVerifiesAndRegistersTheBuilder) {
  TsRepo repo;
  ASSERT_EQ(repo.tools.missing, "");
  // "Yes\n" on standard input confirms the install; each of the two agents named is expected in a
  // registered line below.
  Outcome r = repo.zskill({"helper", "install", "--language", "typescript", "--agent", "codex,claude-code"}, "Yes\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string b = repo.path(kBuilder);
  EXPECT_NE(r.out.find("  write " + kBuilder + "/package-lock.json\n"), std::string::npos) << r.out;
  // The printed plan runs npm in the absolute builder path with each argument single-quoted.
  EXPECT_NE(r.out.find("  run   cd '" + b + "' && npm 'install' '--ignore-scripts' '--no-audit' '--no-fund'\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("registered: codex                  .agents/skills/zelvo-workflow-builder/SKILL.md\n"
                       "registered: claude-code            .claude/skills/zelvo-workflow-builder/SKILL.md\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(kHelperReady)) << r.out;
  EXPECT_TRUE(repo.exists(kBuilder + "/node_modules/@halvorn/zelvo/index.js"));
  EXPECT_TRUE(repo.exists(kBuilder + "/package-lock.json"));
  EXPECT_NE(repo.read(".claude/skills/zelvo-workflow-builder/SKILL.md")
                .find("npm --prefix 'skills/zelvo-workflow-builder' exec --no -- zskill"),
            std::string::npos);
  // After install the fixture workflow is absent, and no zskill executable is placed under
  // .zelvo/bin; the registered skill reaches zskill through npm exec.
  EXPECT_FALSE(repo.exists("skills/zelvo-workflow-builder-fixture"));
  EXPECT_FALSE(repo.exists(".zelvo/bin/zskill"));

  // The builder program passes tsc --strict against the stand-in's types.
  r = typecheckTypeScript(repo.tools, b, {"main.ts"}, repo.env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// One answer of a builder scenario: --value, --result-json, or resume with the status "failed", which the
// supervisor admits without checking the result against the schema.
struct Answer {
  // kind decides how the scenario loop sends text: respond --value, respond --result-json, or
  // resume with a response file.
  enum Kind { kValue, kJson, kFailed } kind;
  std::string text;
};
Answer value(std::string v) { return {Answer::kValue, std::move(v)}; }
Answer json(std::string j) { return {Answer::kJson, std::move(j)}; }
Answer failed(std::string j) { return {Answer::kFailed, std::move(j)}; }

// Builds the collect-specification result; language is raw JSON, a quoted string by default or
// "null" for the shape check, e.g. spec(kFixture, "", "") gives that destination with empty
// source_path, target_path and requested_version.
std::string spec(const std::string& destination, const std::string& source, const std::string& target,
                 const std::string& language = "\"typescript\"", const std::string& version = "") {
  return R"({"name":"zelvo-workflow-builder-fixture","description":"A harmless fixture.","language":)" + language +
         R"(,"destination":")" + destination + R"(","source_path":")" + source + R"(","target_path":")" + target +
         R"(","requested_version":")" + version + R"("})";
}

// Destination of the create and convert scenarios; the last assertion of the scenario test checks
// it is absent.
const std::string kFixture = "skills/zelvo-workflow-builder-fixture";
// Canned agent results for the flow, plan, semantic projection and guide requests of the scenarios
// below.
const std::string kFlow =
    R"({"summary":"Ask and finish.","steps":[{"id":"ask","kind":"ask_user","description":"Ask."}]})";
const std::string kPlan =
    R"({"summary":"Plan.","primitives":["ask_user"],"files":["SKILL.md"],"commands":["zskill doctor"]})";
const std::string kProjection =
    R"({"clauses":[{"source_clause":"Ask first.","disposition":"control",)"
    R"("destinations":[{"kind":"code","target":"main.ts"}],"reason":""}],"ready":true,"unresolved":[]})";
const std::string kGuide =
    R"({"summary":"Coded steps.","primitives":["ask_user"],"manual_steps":["init"],"docs":["d"]})";

struct Scenario {
  std::string name;
  std::vector<Answer> answers;
  std::vector<std::string> asked;  // the request ids of the run log, in order
  // The start of the last output after "run <id>: "; or, beginning with "zskill: ", of the error of a refused
  // completion; empty: the program fails without an output.
  std::string end;
};

// Every request id the run asked for, in the order of its log.
std::vector<std::string> askedIn(const std::string& log) {
  std::vector<std::string> ids;
  // "." does not match a newline, so each match stays within one JSONL record, and the lazy ".*?"
  // takes the first request id after its "operation.requested" type, e.g. "select-mode".
  static const std::regex requested(R"re("type":"operation\.requested".*?"request":\{"id":"([^"]+)")re");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), requested); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  return ids;
}

// The builder installed once, then driven through scenarios with run, respond and resume. Commands of the fixture
// target are harmless; those of other targets run the built zskill through `npm exec --no -- zskill`.
TEST(TypeScriptWorkflow, BuilderProgramScenarios) {
  TsRepo repo;
  ASSERT_EQ(repo.tools.missing, "");
  // --yes replaces the scripted confirmation.
  Outcome r = repo.zskill({"helper", "install", "--language", "typescript", "--agent", "claude-code", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A directory with no workflow files, the target whose checks fail in the register and repair
  // scenarios.
  repo.dir.write("repo/skills/broken/notes.txt", "not a workflow\n");
  // The link points at its own name, so any path under skills/loop never resolves.
  fs::create_directory_symlink("loop", repo.path("skills/loop"));

  // Request ids of a full create run in order; "plan declined" expects the first six, through
  // approve-change, and "empty flow" the first four, through extract-flow.
  const std::vector<std::string> created = {"select-mode",    "collect-specification", "check-destination",
                                            "extract-flow",   "teach-and-plan",        "approve-change",
                                            "write-workflow", "verify-workflow",       "register-workflow",
                                            "verify-adapters"};
  // The write-workflow result naming the one file written.
  const std::string written = R"({"files":[")" + kFixture + R"(/SKILL.md"]})";
  // Each scenario starts a new run; ids in asked without a matching answer are operations the test
  // does not answer. In the repair scenarios retries get suffixed ids: three repair results are
  // accepted when paths stay inside skills/broken ("./main.ts" included), while "../x" ends the
  // run blocked right after repair-workflow-1.
  const Scenario scenarios[] = {
      {"learn", {value("learn"), json(kGuide)}, {"select-mode", "teach-zelvo"},
       "completed\nresult: {\"mode\":\"learn\",\"changed\":false,\"guide\":" + kGuide + "}\n"},
      {"create on the fixture target",
       {value("create"), json(spec(kFixture, "", "")), json(kFlow), json(kPlan), value("apply"), json(written)},
       created,
       "completed\nresult: {\"mode\":\"create\",\"target\":\"" + kFixture + "\",\"language\":\"typescript\","
       "\"files\":[\"" + kFixture + "/SKILL.md\"],\"changed\":true,\"verified\":true}\n"},
      {"plan declined",
       {value("create"), json(spec(kFixture, "", "")), json(kFlow), json(kPlan), value("stop")},
       {created.begin(), created.begin() + 6},
       "refused\nreason: the developer declined the proposed Zelvo changes\n"},
      {"destination behind a symbolic-link loop",
       {value("create"), json(spec("skills/loop/x", "", ""))},
       {"select-mode", "collect-specification"},
       "blocked\nreason: the destination must be a new named path under skills/\n"},
      {"convert on the fixture target",
       {value("convert"), json(spec(kFixture, kBuilder, "")), json(kProjection), json(kFlow), json(kPlan),
        value("apply"), json(written)},
       {"select-mode", "collect-specification", "check-destination", "project-semantics", "extract-flow",
        "teach-and-plan", "approve-change", "write-workflow", "verify-workflow", "register-workflow",
        "verify-adapters"},
       "completed\nresult: {\"mode\":\"convert\",\"target\":\"" + kFixture + "\""},
      {"convert with unresolved clauses",
       {value("convert"), json(spec(kFixture, kBuilder, "")),
        json(R"({"clauses":[{"source_clause":"c","disposition":"excluded","destinations":[],"reason":"r"}],)"
             R"("ready":false,"unresolved":["which release?"]})")},
       {"select-mode", "collect-specification", "check-destination", "project-semantics"},
       "blocked\nreason: the semantic projection has unresolved source clauses\n"},
      {"upgrade of the builder itself",
       {value("upgrade"), json(spec("", "", kBuilder))},
       {"select-mode", "collect-specification"},
       "blocked\nreason: the helper cannot upgrade itself during an active run; exit and run zskill helper install\n"},
      {"upgrade to another version",
       {value("upgrade"), json(spec("", "", "skills/broken", "\"go\"", "9.9.9"))},
       {"select-mode", "collect-specification"},
       "blocked\nreason: unsupported Zelvo version change; exit and run zskill helper install for the requested "
       "version\n"},
      // The program goes on past failed requirements; the supervisor refuses the completion.
      {"register of a workflow that fails every check",
       {value("register"), json(spec("", "", "skills/broken")), json(kPlan), value("apply")},
       {"select-mode", "collect-specification", "inspect-workflow", "teach-and-plan", "approve-change",
        "verify-before-register", "register-workflow", "verify-adapters"},
       "zskill: rejected (completion-unproven): requirement \"the workflow passes its fixture run\" failed"},
      {"check runs doctor through the npm launcher",
       {value("check"), json(spec("", "", kBuilder))},
       {"select-mode", "collect-specification", "check-workflow"},
       "completed\nresult: {\"mode\":\"check\",\"target\":\"" + kBuilder +
           "\",\"changed\":false,\"healthy\":true,\"stdout\":\"ok: workflow"},
      {"repair fails verification three times",
       {value("repair"), json(spec("", "", "skills/broken")), json(kPlan), value("apply"),
        json(R"({"files":["skills/broken/SKILL.md"]})"), json(R"({"files":["skills/broken/SKILL.md"]})"),
        json(R"({"files":["skills/broken/./main.ts"]})")},
       {"select-mode", "collect-specification", "inspect-workflow", "teach-and-plan", "approve-change",
        "repair-workflow", "verify-workflow", "repair-workflow-1", "verify-workflow-retry-1", "repair-workflow-2",
        "verify-workflow-retry-2"},
       "blocked\nreason: the workflow still fails after two repair attempts\n"},
      {"repair reports a file outside its target",
       {value("repair"), json(spec("", "", "skills/broken")), json(kPlan), value("apply"),
        json(R"({"files":["skills/broken/SKILL.md"]})"), json(R"({"files":["skills/broken/../x/SKILL.md"]})")},
       {"select-mode", "collect-specification", "inspect-workflow", "teach-and-plan", "approve-change",
        "repair-workflow", "verify-workflow", "repair-workflow-1"},
       "blocked\nreason: the reported repair escapes the approved workflow directory\n"},
      // Results that reach the program unchecked must still have the shape of their schema.
      {"specification with a null language",
       {value("create"), failed(spec(kFixture, "", "", "null"))},
       {"select-mode", "collect-specification"}, ""},
      {"empty flow", {value("create"), json(spec(kFixture, "", "")), failed("{}")},
       {created.begin(), created.begin() + 4}, ""},
      {"clauses that are not a list",
       {value("convert"), json(spec(kFixture, kBuilder, "")),
        failed(R"({"clauses":"all of them","ready":true,"unresolved":[]})")},
       {"select-mode", "collect-specification", "check-destination", "project-semantics"}, ""},
      {"guide without docs", {value("learn"), failed(R"({"summary":"s","primitives":["p"],"manual_steps":["m"]})")},
       {"select-mode", "teach-zelvo"}, ""},
  };
  // The same file that dir.write("response.json") writes below, outside the repository root.
  const std::string scratch = repo.dir.path("response.json");
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    r = repo.zskill({"run", kBuilder});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string id = runIDIn(r.out);
    for (std::size_t i = 0; i < s.answers.size(); ++i) {
      const Answer& a = s.answers[i];
      // Before each answer the previous output must start with "{", the pending request printed as
      // JSON.
      ASSERT_TRUE(r.out.starts_with("{")) << "no pending request before answer " << i << ": " << r.out << r.err;
      if (a.kind == Answer::kFailed) {
        std::smatch seq, req;
        // The response file must echo the pending request's sequence and the first "id" field
        // printed, together with the run id, for resume to accept it.
        ASSERT_TRUE(std::regex_search(r.out, seq, std::regex(R"("sequence": ([0-9]+))")));
        ASSERT_TRUE(std::regex_search(r.out, req, std::regex(R"re("id": "([^"]+)")re")));
        repo.dir.write("response.json", "{\"run_id\":\"" + id + "\",\"sequence\":" + seq[1].str() +
                                            ",\"request_id\":\"" + req[1].str() +
                                            "\",\"status\":\"failed\",\"result\":" + a.text + "}");
        // Because the supervisor admits a failed result without its schema check, the malformed
        // shape reaches the program, which then fails.
        r = repo.zskill({"resume", id, "--skill", kBuilder, "--response", scratch});
      } else {
        r = repo.zskill({"respond", id, "--skill", kBuilder, a.kind == Answer::kValue ? "--value" : "--result-json",
                         a.text});
      }
    }
    // Every execution of the run appends to this JSONL log in the builder's .zelvo/runs directory.
    const std::string log = repo.read(kBuilder + "/.zelvo/runs/" + id + ".jsonl");
    EXPECT_EQ(askedIn(log), s.asked);
    // Three endings: a "zskill: " prefix is a refused completion, exit 1 with that stderr prefix;
    // empty means the program failed, so stderr names the schema shape and the last record is
    // execution.failed; anything else is exit 0 with stdout starting "run <id>: " plus end.
    if (s.end.starts_with("zskill: ")) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(r.err.starts_with(s.end)) << r.err;
    } else if (s.end.empty()) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.err.find("does not have the shape of its schema"), std::string::npos) << r.err;
      // rfind finds the start of the last record, assuming each begins with {"seq", and only that
      // record is searched.
      EXPECT_NE(log.substr(log.rfind("{\"seq\"")).find("\"type\":\"execution.failed\""), std::string::npos) << log;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("run " + id + ": " + s.end)) << r.out << r.err;
    }
  }
  // After every scenario, none of the runs has left the fixture workflow behind.
  EXPECT_FALSE(repo.exists(kFixture));
}

}  // namespace
}  // namespace zskill::clitest
