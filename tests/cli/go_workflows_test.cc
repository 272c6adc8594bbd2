// Go workflows built and run for real under the built zskill, against the Go SDK stand-in (tests/sdk/go) served
// by a module proxy on disk: a new workflow from init through go mod tidy to its fixture test, helper install of the
// Go workflow builder end to end, and the builder driven through run, respond and resume.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"
#include "tests/cli/toolchain_go.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

const std::string kBuilder = "skills/zelvo-workflow-builder";

// A scratch repository (an empty .git) with a private HOME, and the Go environment for every command.
class GoRepo : public ScratchRepo {
 public:
  RunOptions options(const std::string& cwd = "") const {
    RunOptions opts;
    opts.cwd = cwd.empty() ? root() : cwd;
    opts.env = goEnvironment();
    opts.env["HOME"] = dir.path("home");
    opts.env["TMPDIR"] = dir.path("home");
    opts.unset = {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "ZELVO_LAUNCHER_PATH", "ZELVO_PYTHON", "ZELVO_LANGUAGE"};
    opts.timeout = std::chrono::seconds(600);
    return opts;
  }
  Outcome zskill(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    RunOptions opts = options();
    opts.input = std::move(input);
    return runZskill(args, opts);
  }
  Outcome sh(const std::string& command, const std::string& cwd = "") const {
    return runProgram("/bin/sh", {"-c", command}, options(cwd));
  }

};

// The version zskill writes into go.mod: the build's version when it is exact, else 0.0.0.
std::string packageVersion() {
  const std::string v = ZSKILL_EXPECTED_VERSION;
  return std::regex_match(v, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?)")) ? v : "0.0.0";
}

// The checks of the validate line doctor prints for a Go workflow, and gofmt: what zskill generates must pass them.
void expectCleanGo(const GoRepo& repo, const std::string& skill) {
  const Outcome validate = repo.sh("go test ./... && go vet ./...", repo.path(skill));
  EXPECT_EQ(validate.status, 0) << skill << ": " << validate.out << validate.err;
  const std::string gofmt = fs::path(fs::canonical(goToolchain().go)).parent_path().string() + "/gofmt";
  const Outcome fmt = repo.sh(gofmt + " -l .", repo.path(skill));
  EXPECT_EQ(fmt.status, 0) << fmt.err;
  EXPECT_EQ(fmt.out, "") << skill << ": files gofmt would change";
}

TEST(GoWorkflows, InitPreparesDependenciesAndPassesItsFixtureTest) {
  GoRepo repo;
  const Outcome init = repo.zskill({"init", "skills/greeter", "--language", "go", "--description", "Greets."});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_TRUE(init.out.ends_with("test: .zelvo/bin/zskill doctor 'skills/greeter' --test\n"
                                 "then: .zelvo/bin/zskill register 'skills/greeter'\n"))
      << init.out;
  EXPECT_NE(repo.read("skills/greeter/go.mod").find("require github.com/halvorn/zelvo v" + packageVersion() + "\n"),
            std::string::npos);
  EXPECT_NE(repo.read("skills/greeter/go.sum").find("github.com/halvorn/zelvo v" + packageVersion() + " h1:"),
            std::string::npos)
      << "go mod tidy fetched the SDK through the proxy";

  // The starter asks its one question, takes the scripted "yes" and stops as blocked, as it is written to.
  const Outcome test = repo.zskill({"test", "skills/greeter"});
  EXPECT_EQ(test.status, 1);
  EXPECT_EQ(test.out, "test: run " + runIDIn(test.out) + " reached blocked\n");
  EXPECT_EQ(test.err, "zskill: terminal status blocked: replace the starter workflow and fixture before testing\n");

  const Outcome doctor = runProgram(repo.path(".zelvo/bin/zskill"), {"doctor", "skills/greeter"}, repo.options());
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_EQ(doctor.out, "validate: (cd '" + repo.path("skills/greeter") + "' && go test ./... && go vet ./...)\n"
                        "ok: workflow               " + repo.path("skills/greeter") + "\n"
                        "doctor: greeter workflow is ready\n");
  expectCleanGo(repo, "skills/greeter");
}

// Installs the Go workflow builder for claude-code, answering the confirmation; returns the installer's outcome.
Outcome installBuilder(const GoRepo& repo) {
  return repo.zskill({"helper", "install", "--language", "go", "--agent", "claude-code"}, "y\n");
}

TEST(GoWorkflows, HelperInstallPreparesVerifiesAndRegistersTheBuilder) {
  GoRepo repo;
  const Outcome r = installBuilder(repo);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("registered: claude-code            .claude/skills/zelvo-workflow-builder/SKILL.md\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(kHelperReady)) << r.out;
  EXPECT_NE(repo.read(kBuilder + "/go.sum").find("github.com/halvorn/zelvo v" + packageVersion() + " h1:"),
            std::string::npos);
  EXPECT_NE(repo.read(".claude/skills/zelvo-workflow-builder/SKILL.md")
                .find("<!-- generated-by: zskill; source: skills/zelvo-workflow-builder;"),
            std::string::npos);
  EXPECT_FALSE(repo.exists("skills/zelvo-workflow-builder-fixture")) << "the fixture run changes nothing";
  expectCleanGo(repo, kBuilder);
}

// The request a run waits for, read from the envelope zskill prints.
struct Pending {
  std::string id;
  int sequence = 0;
};

Pending pendingIn(const Outcome& r) {
  std::smatch id, seq;
  if (!std::regex_search(r.out, id, std::regex(R"re("request": \{\s*"id": "([^"]+)")re")) ||
      !std::regex_search(r.out, seq, std::regex(R"re("sequence": ([0-9]+))re"))) {
    ADD_FAILURE() << "no pending request in: " << r.out << r.err;
    return {};
  }
  return {id[1], std::stoi(seq[1])};
}

// One run of the installed builder, answered step by step as the agent and the user would.
class BuilderRun {
 public:
  explicit BuilderRun(const GoRepo& repo) : repo_(repo) {
    last_ = repo_.zskill({"run", kBuilder});
    id_ = runIDIn(last_.out);
  }
  const Outcome& last() const { return last_; }
  std::string pending() const { return pendingIn(last_).id; }
  const Outcome& value(const std::string& v) {
    return last_ = repo_.zskill({"respond", id_, "--value", v, "--skill", kBuilder});
  }
  const Outcome& result(const std::string& json) {
    return last_ = repo_.zskill({"respond", id_, "--result-json", json, "--skill", kBuilder});
  }
  // Answers the pending request through resume with a status other than completed, so the supervisor hands the
  // result on without checking it against the request's schema.
  const Outcome& unchecked(const std::string& json) {
    const Pending p = pendingIn(last_);
    const std::string file = repo_.dir.write("response.json", "{\"run_id\":\"" + id_ + "\",\"sequence\":" +
                                                                  std::to_string(p.sequence) + ",\"request_id\":\"" +
                                                                  p.id + "\",\"status\":\"failed\",\"result\":" +
                                                                  json + "}");
    return last_ = repo_.zskill({"resume", id_, "--response", file, "--skill", kBuilder});
  }
  std::string log() const { return repo_.read(kBuilder + "/.zelvo/runs/" + id_ + ".jsonl"); }
  std::string terminal(const std::string& status) const { return "run " + id_ + ": " + status + "\n"; }

 private:
  const GoRepo& repo_;
  Outcome last_;
  std::string id_;
};

std::string specification(const std::string& name, const std::string& destination, const std::string& source = "",
                          const std::string& language = "\"go\"") {
  return "{\"name\":\"" + name + "\",\"description\":\"Greets the user.\",\"language\":" + language +
         ",\"destination\":\"" + destination + "\",\"source_path\":\"" + source +
         "\",\"target_path\":\"\",\"requested_version\":\"\"}";
}

const std::string kFlow =
    R"({"summary":"Ask, then finish.","steps":[{"id":"confirm-start","kind":"ask_user","description":"Ask."}]})";
const std::string kPlan =
    R"({"summary":"A greeter.","primitives":["ask_user"],"files":["skills/greeter/main.go"],)"
    R"("commands":["zskill doctor skills/greeter --test"]})";

// A greeter that completes once the user confirms.
const std::string kCompletingProgram = R"(package main

import "github.com/halvorn/zelvo/zelvo"

func main() {
	zelvo.Main(func(ctx *zelvo.Context) (zelvo.Outcome, error) {
		if ctx.AskUser("confirm-start", "Ready to start?") != "yes" {
			return zelvo.Outcome{}, ctx.Refused("user declined to start")
		}
		return zelvo.Outcome{Result: map[string]any{"greeted": true}}, nil
	})
}
)";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The whole create road with real commands: the test plays the agent and writes the workflow with zskill init, and
// the builder verifies, registers and checks it through the pinned runtime.
TEST(GoBuilder, CreatesVerifiesAndRegistersAWorkflow) {
  GoRepo repo;
  ASSERT_EQ(installBuilder(repo).status, 0);
  BuilderRun run(repo);
  ASSERT_EQ(run.pending(), "select-mode") << run.last().err;
  EXPECT_EQ(run.value("create").status, 0);
  ASSERT_EQ(run.pending(), "collect-specification") << run.last().err;
  EXPECT_EQ(run.result(specification("greeter", "skills/greeter")).status, 0);
  ASSERT_EQ(run.pending(), "extract-flow") << run.last().err;
  EXPECT_EQ(run.result(kFlow).status, 0);
  ASSERT_EQ(run.pending(), "teach-and-plan") << run.last().err;
  EXPECT_EQ(run.result(kPlan).status, 0);
  ASSERT_EQ(run.pending(), "approve-change") << run.last().err;
  EXPECT_NE(run.last().out.find("A greeter.\\n\\nPrimitives:\\n- ask_user\\n\\nFiles:\\n- skills/greeter/main.go"
                                "\\n\\nCommands:\\n- zskill doctor skills/greeter --test\\n\\nApply this plan?"),
            std::string::npos)
      << run.last().out;
  EXPECT_EQ(run.value("apply").status, 0);
  ASSERT_EQ(run.pending(), "write-workflow") << run.last().err;

  // The first write is the starter, whose fixture run stops as blocked: the verification fails and the builder asks
  // for a repair, which replaces the program with one that completes.
  const Outcome init = repo.zskill({"init", "skills/greeter", "--language", "go", "--description", "Greets."});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_EQ(run.result(R"({"files":["skills/greeter/main.go","skills/greeter/./go.mod"]})").status, 0);
  ASSERT_EQ(run.pending(), "repair-workflow-1") << run.last().out << run.last().err;
  EXPECT_NE(run.last().out.find("reached blocked"), std::string::npos) << "the failed verification's output";
  repo.write("skills/greeter/main.go", kCompletingProgram);
  const Outcome& done = run.result(R"({"files":["skills/greeter/main.go"]})");
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_TRUE(done.out.starts_with(run.terminal("completed"))) << done.out;
  EXPECT_NE(done.out.find(R"("files":["skills/greeter/main.go"])"), std::string::npos) << done.out;

  const std::string log = run.log();
  EXPECT_EQ(count(log, "\"requirement.passed\""), 3u) << log;
  EXPECT_EQ(count(log, "\"requirement.failed\""), 0u) << log;
  for (const std::string id : {"check-destination", "verify-workflow", "verify-workflow-retry-1", "register-workflow",
                               "verify-adapters"})
    EXPECT_NE(log.find("\"request_id\":\"" + id + "\""), std::string::npos) << id;
  EXPECT_EQ(log.find("verify-workflow-retry-2"), std::string::npos);
  EXPECT_NE(repo.read(".claude/skills/greeter/SKILL.md").find("source: skills/greeter;"), std::string::npos);
}

// A result of the wrong shape, or a builder.json that lacks a member, ends the program without an output: the
// supervisor records an execution failure and no further request is made.
TEST(GoBuilder, MalformedResultsAndConfigurationEndTheProgramWithoutOutput) {
  GoRepo repo;
  ASSERT_EQ(installBuilder(repo).status, 0);
  repo.write("skills/old/SKILL.md", "---\nname: old\ndescription: Old.\n---\n\n- Greet the user.\n");

  struct Step {
    bool json;
    std::string answer;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // answers that lead to the request answered unchecked
    std::string request;
    std::string result;
    std::string complaint;  // what the program says on its standard error
  };
  const std::string spec = specification("greeter", "skills/greeter");
  const std::vector<Case> cases = {
      {"empty guide", {{false, "learn"}}, "teach-zelvo", "{}", "agent result lacks summary"},
      {"null language",
       {{false, "create"}},
       "collect-specification",
       specification("greeter", "skills/greeter", "", "null"),
       "agent result.language must be a text"},
      {"unknown language",
       {{false, "create"}},
       "collect-specification",
       specification("greeter", "skills/greeter", "", "\"cobol\""),
       "agent result.language must be one of typescript, python, go, rust"},
      {"empty flow", {{false, "create"}, {true, spec}}, "extract-flow", "{}", "agent result lacks summary"},
      {"flow step with an extra member",
       {{false, "create"}, {true, spec}},
       "extract-flow",
       R"({"summary":"s","steps":[{"id":"a","kind":"branch","description":"d","extra":1}]})",
       "agent result.steps[0] has the unexpected member extra"},
      {"clauses not a list",
       {{false, "convert"}, {true, specification("greeter", "skills/greeter", "skills/old")}},
       "project-semantics",
       R"({"clauses":"all","ready":true,"unresolved":[]})",
       "agent result.clauses must be a list"},
      {"plan without files",
       {{false, "create"}, {true, spec}, {true, kFlow}},
       "teach-and-plan",
       R"({"summary":"s","primitives":["p"],"files":[],"commands":["c"]})",
       "agent result.files must hold at least 1 items"},
      {"no result at all", {{false, "learn"}}, "teach-zelvo", "null", "agent result must be an object"},
      {"guide with an empty summary",
       {{false, "learn"}},
       "teach-zelvo",
       R"({"summary":"","primitives":["p"],"manual_steps":["m"],"docs":["d"]})",
       "agent result.summary must not be empty"},
      {"guide with a null doc",
       {{false, "learn"}},
       "teach-zelvo",
       R"({"summary":"s","primitives":["p"],"manual_steps":["m"],"docs":[null]})",
       "agent result.docs[0] must be a text"},
      {"destination target of the wrong type",
       {{false, "convert"}, {true, specification("greeter", "skills/greeter", "skills/old")}},
       "project-semantics",
       R"({"clauses":[{"source_clause":"c","disposition":"control","destinations":[{"kind":"code","target":7}],)"
       R"("reason":""}],"ready":true,"unresolved":[]})",
       "agent result.clauses[0].destinations[0].target must be a text"},
      {"flow step of an unknown kind",
       {{false, "create"}, {true, spec}},
       "extract-flow",
       R"({"summary":"s","steps":[{"id":"a","kind":"loop","description":"d"}]})",
       "agent result.steps[0].kind must be one of ask_user, agent_task, run_command, branch, require"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuilderRun run(repo);
    for (const auto& step : c.steps) {
      const Outcome& r = step.json ? run.result(step.answer) : run.value(step.answer);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    ASSERT_EQ(run.pending(), c.request) << run.last().out << run.last().err;
    const Outcome& r = run.unchecked(c.result);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("zelvo: " + c.complaint + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("skill program failed"), std::string::npos) << r.err;
    EXPECT_NE(run.log().find("\"execution.failed\""), std::string::npos);
    EXPECT_EQ(run.log().find("\"run.completed\""), std::string::npos);
  }

  const std::string config = repo.read(kBuilder + "/builder.json");
  const std::string agents = R"("agents":["claude-code"])", launcher = R"("launcher":".zelvo/bin/zskill")",
                    version = "\"zelvo_version\":\"" + packageVersion() + "\"";
  for (const std::string& members : {agents + "," + version, launcher + "," + version, launcher + "," + agents,
                                    R"("launcher":null,)" + agents + "," + version,
                                    launcher + R"(,"agents":null,)" + version}) {
    SCOPED_TRACE(members);
    repo.write(kBuilder + "/builder.json", R"({"language":"go","version":1,)" + members + "}\n");
    const Outcome r = repo.zskill({"run", kBuilder});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("zelvo: builder.json must give launcher, agents and zelvo_version\n"), std::string::npos)
        << r.err;
  }
  // An empty launcher is still a text: the builder starts.
  repo.write(kBuilder + "/builder.json",
             R"({"language":"go","version":1,"launcher":"",)" + agents + "," + version + "}\n");
  EXPECT_EQ(BuilderRun(repo).pending(), "select-mode");
  repo.write(kBuilder + "/builder.json", config);
  EXPECT_EQ(BuilderRun(repo).pending(), "select-mode") << "the builder runs again with its own configuration";
}

// A destination whose probe cannot be resolved (a symbolic-link loop) is not acceptable.
TEST(GoBuilder, DestinationThroughASymbolicLinkLoopIsRefused) {
  GoRepo repo;
  ASSERT_EQ(installBuilder(repo).status, 0);
  fs::create_directory_symlink("loop", repo.path("skills/loop"));
  BuilderRun run(repo);
  ASSERT_EQ(run.value("create").status, 0);
  const Outcome& r = run.result(specification("x", "skills/loop/x"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, run.terminal("blocked") + "reason: the destination must be a new named path under skills/\n");
}

// The projection task carries the source SKILL.md as the file's own text: line endings are not rewritten.
TEST(GoBuilder, ConvertHandsOnTheSourceTextAsWritten) {
  GoRepo repo;
  ASSERT_EQ(installBuilder(repo).status, 0);
  repo.write("skills/old/SKILL.md", "---\r\nname: old\r\ndescription: Old.\r\n---\r\n\r\n- Greet the user.\r\n");
  BuilderRun run(repo);
  ASSERT_EQ(run.value("convert").status, 0);
  ASSERT_EQ(run.result(specification("greeter", "skills/greeter", "skills/old")).status, 0);
  ASSERT_EQ(run.pending(), "project-semantics") << run.last().out << run.last().err;
  EXPECT_NE(run.last().out.find(R"("source": "---\r\nname: old\r\ndescription: Old.\r\n---\r\n\r\n)"
                                R"(- Greet the user.\r\n")"),
            std::string::npos)
      << run.last().out;
}

// A hand-written Go skill that uses every operation of the SDK; PROBE_FIRST renames its first request, so a run can
// be made to diverge without touching its sources.
const std::string kProbeProgram = R"(package main

import (
	"os"

	"github.com/halvorn/zelvo/zelvo"
)

func main() {
	zelvo.Main(func(ctx *zelvo.Context) (zelvo.Outcome, error) {
		first := os.Getenv("PROBE_FIRST")
		if first == "" {
			first = "pick"
		}
		choice := ctx.AskUser(first, "Pick <one> & go", zelvo.Option{Value: "a", Label: "A"}, zelvo.Option{Value: "b"})
		switch choice {
		case "stop":
			return zelvo.Outcome{}, ctx.Refused("stopped")
		case "done":
			return zelvo.Outcome{}, ctx.Complete(map[string]any{"early": true})
		}
		r := ctx.RunCommand("echo", "printf %s "+choice+"; echo oops >&2; exit 3", 30)
		ctx.Require(r.ExitCode == 3 && r.Stdout == choice && r.Stderr == "oops\n", "the command result arrives whole",
			map[string]any{"exit_code": r.ExitCode})
		ctx.Require(choice != "b", "the choice is not b", nil)
		note := ctx.AgentTask("note", "Write a note.", map[string]any{"choice": choice},
			map[string]any{"type": "object"})
		return zelvo.Outcome{Result: map[string]any{"choice": choice, "note": note}}, nil
	})
}
)";

TEST(GoSDK, OperationsReplayRequirementsAndDivergence) {
  GoRepo repo;
  const std::string skill = "skills/probe";
  repo.write(skill + "/skill.json", "{\"version\":1,\"zelvo_version\":\"" + zelvoVersion() +
                                        "\",\"language\":\"go\",\"run\":[\"go\",\"run\",\"-mod=readonly\",\".\"]}\n");
  repo.write(skill + "/SKILL.md", "---\nname: probe\ndescription: Probes the SDK.\n---\n");
  repo.write(skill + "/go.mod", "module probe\n\ngo 1.26.5\n\nrequire github.com/halvorn/zelvo v" +
                                    packageVersion() + "\n");
  repo.write(skill + "/main.go", kProbeProgram);
  const Outcome prepared = prepareGoWorkflow(repo.path(skill));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  ASSERT_TRUE(repo.exists(skill + "/go.sum"));

  auto start = [&] {
    const Outcome r = repo.zskill({"run", skill});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::make_pair(runIDIn(r.out), r.out);
  };
  auto logOf = [&](const std::string& id) { return repo.read(skill + "/.zelvo/runs/" + id + ".jsonl"); };

  // The whole road: the question with its options, the command's full result, the agent task and the completion.
  // The journal hands the prompt back with <, > and & escaped; that is the same request, not a divergence.
  const auto [id, first] = start();
  EXPECT_NE(first.find(R"("payload": {
      "prompt": "Pick \u003cone\u003e \u0026 go",
      "options": [
        {
          "value": "a",
          "label": "A"
        },
        {
          "value": "b"
        }
      ]
    })"),
            std::string::npos)
      << first;
  const Outcome task = repo.zskill({"respond", id, "--value", "a", "--skill", skill});
  ASSERT_EQ(task.status, 0) << task.err;
  EXPECT_EQ(pendingIn(task).id, "note");
  EXPECT_EQ(pendingIn(task).sequence, 3);
  EXPECT_NE(task.out.find(R"("context": {
        "choice": "a"
      })"),
            std::string::npos)
      << task.out;
  const Outcome done = repo.zskill({"respond", id, "--result-json", R"({"text": "hi"})", "--skill", skill});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "run " + id + ": completed\nresult: {\"choice\":\"a\",\"note\":{\"text\":\"hi\"}}\n");
  const Outcome evidence = repo.sh("printf '%s' '{\"exit_code\":3}' | sha256sum | cut -c1-64");
  EXPECT_NE(logOf(id).find("\"claim\":\"the command result arrives whole\",\"passed\":true,\"evidence_digest\":"
                           "\"sha256:" + evidence.out.substr(0, 64) + "\""),
            std::string::npos)
      << logOf(id);

  // A failed requirement travels with the completion, which the supervisor then refuses.
  const auto [refusedID, unused] = start();
  const Outcome b = repo.zskill({"respond", refusedID, "--value", "b", "--skill", skill});
  ASSERT_EQ(b.status, 0) << b.err;
  const Outcome unproven = repo.zskill({"respond", refusedID, "--result-json", "{}", "--skill", skill});
  EXPECT_NE(unproven.status, 0);
  EXPECT_NE(logOf(refusedID).find("\"requirement.failed\""), std::string::npos);
  EXPECT_NE(logOf(refusedID).find("completion_unproven"), std::string::npos);

  // Refused and Complete end the run from inside the program.
  const auto [stopID, unused2] = start();
  const Outcome stop = repo.zskill({"respond", stopID, "--value", "stop", "--skill", skill});
  EXPECT_EQ(stop.out, "run " + stopID + ": refused\nreason: stopped\n");
  const auto [doneID, unused4] = start();
  const Outcome early = repo.zskill({"respond", doneID, "--value", "done", "--skill", skill});
  EXPECT_EQ(early.out, "run " + doneID + ": completed\nresult: {\"early\":true}\n");

  // A program that now asks something else first reports the divergence at sequence 1.
  const auto [divergedID, unused3] = start();
  RunOptions renamed = repo.options();
  renamed.env["PROBE_FIRST"] = "changed";
  const Outcome diverged = runZskill({"respond", divergedID, "--value", "a", "--skill", skill}, renamed);
  EXPECT_NE(diverged.status, 0);
  EXPECT_NE(diverged.err.find("replay diverged at sequence 1: request \"changed\" no longer matches the journaled "
                              "request \"pick\""),
            std::string::npos)
      << diverged.err;
  // Its digests name the requests as the wire protocol does: the payload's members in the order the program
  // emitted them (prompt before options, value before label), with "<" and "&" as written, not as the journal
  // escapes them. The expected digest is the one of the request the log records.
  const auto requestDigest = [&](const std::string& id) {
    const Outcome r = repo.sh("printf 'ask_user\\0%s\\0%s\\0' '" + id +
                              R"(' '{"prompt":"Pick <one> & go","options":[{"value":"a","label":"A"},{"value":"b"}]}')"
                              " | sha256sum | cut -c1-64");
    EXPECT_EQ(r.status, 0) << r.err;
    return "sha256:" + r.out.substr(0, 64);
  };
  EXPECT_NE(logOf(divergedID).find("\"replay.diverged\""), std::string::npos);
  EXPECT_NE(logOf(divergedID).find("{\"sequence\":1,\"expected_digest\":\"" + requestDigest("pick") +
                                   "\",\"got_digest\":\"" + requestDigest("changed") + "\""),
            std::string::npos)
      << logOf(divergedID);
}

}  // namespace
}  // namespace zskill::clitest
