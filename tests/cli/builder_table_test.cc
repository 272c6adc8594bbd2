// The workflow builder of every language driven through one table of scenarios under the built zskill: each
// scenario starts the builder with `run` in a scratch repository, answers its requests with `respond` (or, for a
// result that must not be validated, with `resume` and a status other than "completed"), and lets zskill carry out
// the run_command requests itself. The run log becomes a normalised transcript. The Python builder is the
// reference: its transcript must show the expected requests and outcome, and every other language's transcript
// must equal Python's for the same answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"
#include "tests/cli/toolchain_go.h"
#include "tests/cli/toolchain_rust.h"
#include "tests/cli/toolchain_typescript.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

const std::string kBuilder = "skills/zelvo-workflow-builder";
const std::string kAgents = "claude-code,codex";

// A shell script that stands in for the Python launcher ("uvx --from 'zelvoskill==V' zskill ..."): everything up
// to the word zskill is dropped and the rest is handed to the built zskill.
std::string uvxStandIn() {
  return "#!/bin/sh\n"
         "while [ \"$#\" -gt 0 ] && [ \"$1\" != zskill ]; do shift; done\n"
         "[ \"$#\" -gt 0 ] || { echo 'uvx: no zskill in the arguments' >&2; exit 2; }\n"
         "shift\n"
         "exec '" + zskillPath() + "' \"$@\"\n";
}

// One language of the builder. install puts the builder, for the agents claude-code and codex, into root (a
// scratch repository with an empty .git) and gives the environment under which zskill runs the builder, its
// commands and the Python workflows the scenarios write; bin is a directory of the scratch area that is first on
// that PATH and already holds the uvx stand-in. A failure is reported with a test failure.
struct BuilderLanguage {
  std::string name;
  std::function<std::map<std::string, std::string>(const std::string& root, const std::string& bin,
                                                   const std::string& home)>
      install;
};

// Runs `zskill helper install` for language with the agents of the table; gives its outcome.
Outcome helperInstall(const std::string& language, const std::string& root,
                      const std::map<std::string, std::string>& env) {
  RunOptions opts;
  opts.cwd = root;
  opts.env = env;
  opts.unset = {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "ZELVO_LAUNCHER_PATH", "ZELVO_LANGUAGE"};
  return runZskill({"helper", "install", "--language", language, "--agent", kAgents, "--yes"}, opts);
}

std::map<std::string, std::string> pythonInstall(const std::string& root, const std::string& bin,
                                                 const std::string& home) {
  const std::map<std::string, std::string> env = {{"PATH", bin + ":/usr/bin:/bin"},
                                                  {"HOME", home},
                                                  {"TMPDIR", home},
                                                  {"PYTHONPATH", pythonSDKPath()},
                                                  {"ZELVO_PYTHON", "/usr/bin/python3"}};
  const Outcome r = helperInstall("python", root, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return env;
}

// The Go builder runs as "go run -mod=readonly .", which would link it afresh at every execution. It is built once
// here instead, and a go on the front of PATH runs that binary for a copy of the installed builder (same main.go
// and go.sum); every other go command reaches the toolchain's go.
std::map<std::string, std::string> goInstall(const std::string& root, const std::string& bin,
                                             const std::string& home) {
  std::map<std::string, std::string> env = goEnvironment();
  env["PATH"] = bin + ":" + goToolchain().shimDir + ":/usr/bin:/bin";
  env.insert({{"HOME", home}, {"TMPDIR", home}, {"PYTHONPATH", pythonSDKPath()}, {"ZELVO_PYTHON", "/usr/bin/python3"}});
  const Outcome r = helperInstall("go", root, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string dir = root + "/" + kBuilder, program = bin + "/zelvo-workflow-builder";
  RunOptions opts;
  opts.cwd = dir;
  opts.env = env;
  opts.timeout = std::chrono::seconds(600);
  const Outcome built = runProgram(goToolchain().shimDir + "/go", {"build", "-mod=readonly", "-o", program, "."}, opts);
  EXPECT_EQ(built.status, 0) << built.out << built.err;
  std::ofstream(bin + "/go") << "#!/bin/sh\n"
                                "if [ \"$*\" = 'run -mod=readonly .' ] && cmp -s main.go '" + dir + "/main.go' &&\n"
                                "   cmp -s go.sum '" + dir + "/go.sum'; then exec '" + program + "'; fi\n"
                                "exec '" + goToolchain().shimDir + "/go' \"$@\"\n";
  fs::permissions(bin + "/go", fs::perms::owner_all);
  return env;
}

// The Rust builder is compiled by the installation's fixture run; the scenarios' copies reuse that build (see
// Repo). The Python workflows that the scenarios write run under the same environment as Python's.
std::map<std::string, std::string> rustInstall(const std::string& root, const std::string& bin,
                                               const std::string& home) {
  const RustToolchain& rust = rustToolchain();
  EXPECT_TRUE(rust.error.empty()) << rust.error;
  std::map<std::string, std::string> env = rust.env();
  env["PATH"] = bin + ":" + rust.binDir + ":/usr/bin:/bin";
  env["HOME"] = home;
  env["TMPDIR"] = home;
  env["PYTHONPATH"] = pythonSDKPath();
  env["ZELVO_PYTHON"] = "/usr/bin/python3";
  RunOptions opts;
  opts.cwd = root;
  opts.env = env;
  opts.unset = {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "ZELVO_LAUNCHER_PATH", "ZELVO_LANGUAGE", "CARGO_TARGET_DIR",
                "RUSTFLAGS"};
  opts.timeout = std::chrono::seconds(600);  // the first build of the builder and its dependencies
  const Outcome r = runZskill({"helper", "install", "--language", "rust", "--agent", kAgents, "--yes"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return env;
}

// The TypeScript builder through the local npm registry, which lives as long as the test process; the builder is
// installed (npm install against the shared cache) once, and the scenarios copy its node_modules.
std::map<std::string, std::string> typescriptInstall(const std::string& root, const std::string& bin,
                                                     const std::string& home) {
  static TypeScriptSession session(home);
  EXPECT_EQ(session.missing(), "");
  std::map<std::string, std::string> env = session.env();
  env["PATH"] = bin + ":" + env["PATH"];
  env["HOME"] = home;
  env["TMPDIR"] = home;
  env["PYTHONPATH"] = pythonSDKPath();
  env["ZELVO_PYTHON"] = "/usr/bin/python3";
  const Outcome r = helperInstall("typescript", root, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return env;
}

// The languages of the table. Python comes first: it is the reference the others are compared with.
// Another language joins with one entry here, its install function built from its tests/cli/toolchain_<name>.h.
const std::vector<BuilderLanguage>& languages() {
  static const std::vector<BuilderLanguage> list = {
      {"python", pythonInstall},
      {"typescript", typescriptInstall},
      {"go", goInstall},
      {"rust", rustInstall},
  };
  return list;
}

// The builder of one language installed once per test process into a scratch repository, which each scenario
// copies.
struct Installed {
  explicit Installed(const BuilderLanguage& language) {
    dir.mkdir("repo/.git");
    dir.mkdir("home");
    dir.write("bin/uvx", uvxStandIn(), 0755);
    env = language.install(dir.path("repo"), dir.path("bin"), dir.path("home"));
    const std::string config = dir.read("repo/" + kBuilder + "/builder.json");
    std::smatch m;
    if (std::regex_search(config, m, std::regex("\"launcher\": *\"((?:[^\"\\\\]|\\\\.)*)\""))) launcher = m[1];
    EXPECT_FALSE(launcher.empty()) << config;
  }
  TempDir dir;
  std::map<std::string, std::string> env;
  std::string launcher;
};

const Installed& installed(const BuilderLanguage& language) {
  static std::map<std::string, std::unique_ptr<Installed>> cache;
  auto& slot = cache[language.name];
  if (!slot) slot = std::make_unique<Installed>(language);
  return *slot;
}

// Gives the files copied from `from` to `to` the modification times of their originals, so that a build tool that
// judges freshness by them (cargo) reuses what the installation built instead of building every copy again.
void keepTimes(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    const auto time = fs::last_write_time(it->path(), ec);
    if (!ec) fs::last_write_time(to / fs::relative(it->path(), from), time, ec);
    EXPECT_FALSE(ec) << it->path() << ": " << ec.message();
    ec.clear();
  }
}

// A scratch repository with the builder of one language installed.
class Repo {
 public:
  explicit Repo(const BuilderLanguage& language) : base(installed(language)) {
    fs::copy(base.dir.path("repo"), root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    keepTimes(base.dir.path("repo"), root());
  }
  std::string root() const { return dir.path("repo"); }
  std::string path(const std::string& rel) const { return dir.path("repo/" + rel); }
  const std::string& launcher() const { return base.launcher; }

  Outcome zskill(const std::vector<std::string>& args) const {
    RunOptions opts;
    opts.cwd = root();
    opts.env = base.env;
    opts.unset = {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "ZELVO_LAUNCHER_PATH", "ZELVO_LANGUAGE"};
    return runZskill(args, opts);
  }

  const Installed& base;
  TempDir dir;
};

// Workflows that the scenarios' agent writes: a Python workflow whose fixture run passes, and one whose fixture
// run ends blocked.
void writeWorkflow(const std::string& root, const std::string& rel, bool passing) {
  const fs::path dir = fs::path(root) / rel;
  fs::create_directories(dir / "fixtures");
  const auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
  };
  const std::string name = dir.filename().string();
  put("skill.json", pythonManifest());
  put("requirements.txt", "zelvoskill==" + zelvoVersion() + "\n");
  put("SKILL.md", "---\nname: " + name + "\ndescription: \"Confirms and finishes.\"\n---\n\nRun it with zskill.\n");
  put("main.py", std::string("from zelvoskill import define_skill\n\n\n"
                             "def program(ctx):\n"
                             "    answer = ctx.ask_user(\"confirm\", \"Go on?\",\n"
                             "                          [{\"value\": \"yes\", \"label\": \"Yes\"}])\n") +
                     (passing ? "    ctx.complete({\"confirmed\": answer == \"yes\"})\n"
                              : "    ctx.blocked(\"not finished yet\")\n") +
                     "\n\ndefine_skill(program)\n");
  put("fixtures/responses.json", "{\"confirm\": {\"value\": \"yes\"}}\n");
  put("fixtures/test.json", "{\"version\": 1, \"setup\": [], \"after_response\": {}, \"teardown\": []}\n");
}

// How an answer reaches the run.
enum class Via { Value, Result, Unvalidated };

struct Answer {
  std::string id;    // the request it answers; the scenario stops when another request is pending
  std::string json;  // the value for Via::Value, else the JSON result
  Via via = Via::Result;
  std::function<void(const std::string& root)> act = nullptr;  // what the agent does before answering
  std::string status = "failed";  // the status of a Via::Unvalidated answer
};

Answer value(std::string id, std::string v) { return {std::move(id), std::move(v), Via::Value}; }
Answer result(std::string id, std::string json, std::function<void(const std::string&)> act = nullptr) {
  return {std::move(id), std::move(json), Via::Result, std::move(act)};
}
// A result that only a status other than "completed" brings past the supervisor's validation.
Answer unvalidated(std::string id, std::string json, std::string status = "failed") {
  return {std::move(id), std::move(json), Via::Unvalidated, nullptr, std::move(status)};
}

std::function<void(const std::string&)> writes(const std::string& rel, bool passing) {
  return [rel, passing](const std::string& root) { writeWorkflow(root, rel, passing); };
}

std::string spec(const std::string& name, const std::string& destination, const std::string& source = "",
                 const std::string& target = "", const std::string& version = "") {
  return R"({"name":")" + name + R"(","description":")" + (name.empty() ? "" : "A demo workflow.") +
         R"(","language":"python","destination":")" + destination + R"(","source_path":")" + source +
         R"(","target_path":")" + target + R"(","requested_version":")" + version + R"("})";
}
std::string targetSpec(const std::string& target, const std::string& version = "") {
  return spec("", "", "", target, version);
}

const std::string kGuide =
    R"({"summary":"Coded workflows.","primitives":["ask_user"],"manual_steps":["zskill init"],"docs":["README"]})";
const std::string kFlow =
    R"({"summary":"Confirm and finish.","steps":[{"id":"confirm","kind":"ask_user","description":"Ask."}]})";
const std::string kPlan = R"({"summary":"Write skills/demo.","primitives":["ask_user","require"],)"
                          R"("files":["skills/demo/main.py","skills/demo/SKILL.md"],"commands":["zskill doctor"]})";
const std::string kFiles = R"({"files":["skills/demo/main.py","skills/demo/./SKILL.md"]})";
const std::string kProjection =
    R"({"clauses":[{"source_clause":"Confirm first.","disposition":"control",)"
    R"("destinations":[{"kind":"code","target":"skills/demo/main.py"}],"reason":""}],"ready":true,"unresolved":[]})";

struct Scenario {
  std::string group;  // a mode, or "malformed": scenarios of one group run in one test
  std::string name;
  std::function<void(const std::string& root)> setup;  // the repository before the run
  std::vector<Answer> answers;
  // Expected of the reference: the request ids in order, the last event of the run log, and a text its transcript
  // shows (none when empty).
  std::vector<std::string> requests;
  std::string last;
  std::string shows = "";
};

std::string blockedEvent(const std::string& reason) {
  return R"(run.blocked {"cause": "blocked", "reason": ")" + reason + "\"}";
}
// The program ended unsuccessfully without an output (see drive).
const std::string kFailedExecution = "program ended with exit status 1";

// A scratch source skill for convert, and a workflow that already exists for the other modes.
void sourceSkill(const std::string& root) {
  fs::create_directories(root + "/skills/old");
  // Written with CRLF line endings: the projection task must carry the text as written.
  std::ofstream(root + "/skills/old/SKILL.md")
      << "---\r\nname: old\r\ndescription: Old.\r\n---\r\n\r\n- Confirm first.\r\n";
}
void existing(const std::string& root) { writeWorkflow(root, "skills/demo", true); }
void existingBroken(const std::string& root) { writeWorkflow(root, "skills/demo", false); }
void linkLoop(const std::string& root) {
  fs::create_directories(root + "/skills");
  fs::create_symlink("loop", root + "/skills/loop");
}
// skills/out leads to a directory next to the repository.
void linkOut(const std::string& root) {
  fs::create_directories(root + "/../outside");
  fs::create_directories(root + "/skills");
  fs::create_symlink("../../outside", root + "/skills/out");
}

const std::vector<std::string> kCreateHead = {"select-mode",   "collect-specification", "check-destination",
                                              "extract-flow",  "teach-and-plan",        "approve-change",
                                              "write-workflow", "verify-workflow"};
const std::vector<std::string> kRegisterTail = {"register-workflow", "verify-adapters"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Answer> createAnswers(std::vector<Answer> tail, const std::string& destination = "skills/demo",
                                  const std::string& approval = "apply") {
  std::vector<Answer> out = {value("select-mode", "create"), result("collect-specification", spec("demo", destination)),
                             result("extract-flow", kFlow), result("teach-and-plan", kPlan),
                             value("approve-change", approval)};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
std::vector<Answer> changeAnswers(const std::string& mode, const std::string& specJSON, std::vector<Answer> tail) {
  std::vector<Answer> out = {value("select-mode", mode), result("collect-specification", specJSON),
                             result("teach-and-plan", kPlan), value("approve-change", "apply")};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

const std::string kCompleted = "run.completed";

std::vector<Scenario> scenarios() {
  const std::string blockedBefore = "the destination must be a new named path under skills/";
  std::vector<Scenario> t = {
      {"learn", "teaches and completes", nullptr,
       {value("select-mode", "learn"), result("teach-zelvo", kGuide)},
       {"select-mode", "teach-zelvo"},
       R"(run.completed {"requirements": 0, "result": {"changed": false, "guide": )"
       R"({"docs": ["README"], "manual_steps": ["zskill init"], "primitives": ["ask_user"], "summary": )"
       R"("Coded workflows."}, "mode": "learn"}})"},

      {"check", "healthy workflow", existing,
       {value("select-mode", "check"), result("collect-specification", targetSpec("skills/demo"))},
       {"select-mode", "collect-specification", "check-workflow"}, R"("healthy": true)"},
      {"check", "fixture target is never checked for real",
       [](const std::string& root) { fs::create_directories(root + "/skills/zelvo-workflow-builder-fixture"); },
       {value("select-mode", "check"),
        result("collect-specification", targetSpec("skills/zelvo-workflow-builder-fixture"))},
       {"select-mode", "collect-specification", "check-workflow"}, R"("stdout": "fixture-check-ok")"},

      {"create", "writes, verifies and registers", nullptr,
       createAnswers({result("write-workflow", kFiles, writes("skills/demo", true))}),
       join({kCreateHead, kRegisterTail}), R"("files": ["skills/demo/main.py", "skills/demo/./SKILL.md"])"},
      {"create", "declined plan", nullptr,
       createAnswers({}, "skills/demo", "stop"),
       {"select-mode", "collect-specification", "check-destination", "extract-flow", "teach-and-plan",
        "approve-change"},
       R"(run.refused {"reason": "the developer declined the proposed Zelvo changes"})"},
      {"create", "second repair attempt mends it", nullptr,
       createAnswers({result("write-workflow", kFiles, writes("skills/demo", false)),
                      result("repair-workflow-1", kFiles),
                      result("repair-workflow-2", kFiles, writes("skills/demo", true))}),
       join({kCreateHead, {"repair-workflow-1", "verify-workflow-retry-1", "repair-workflow-2",
                           "verify-workflow-retry-2"}, kRegisterTail}),
       kCompleted},
      {"create", "still failing after two repairs", nullptr,
       createAnswers({result("write-workflow", kFiles, writes("skills/demo", false)),
                      result("repair-workflow-1", kFiles), result("repair-workflow-2", kFiles)}),
       join({kCreateHead, {"repair-workflow-1", "verify-workflow-retry-1", "repair-workflow-2",
                           "verify-workflow-retry-2"}}),
       blockedEvent("the workflow still fails after two repair attempts")},
      {"create", "reported change escapes", nullptr,
       createAnswers({result("write-workflow", R"({"files":["skills/demo/../other/main.py"]})")}),
       {"select-mode", "collect-specification", "check-destination", "extract-flow", "teach-and-plan",
        "approve-change", "write-workflow"},
       blockedEvent("the reported changes escape the approved workflow directory")},
      {"create", "reported repair escapes", nullptr,
       createAnswers({result("write-workflow", kFiles, writes("skills/demo", false)),
                      result("repair-workflow-1", R"({"files":["skills/other/main.py"]})")}),
       join({kCreateHead, {"repair-workflow-1"}}),
       blockedEvent("the reported repair escapes the approved workflow directory")},
      {"create", "destination taken", existing,
       {value("select-mode", "create"), result("collect-specification", spec("demo", "skills/demo"))},
       {"select-mode", "collect-specification", "check-destination"},
       blockedEvent("the destination must be a new path under skills/")},
  };
  // Destinations refused before any command: the builder itself, too short, climbing out, absolute, a name that
  // is not kebab-case, a probe through a link loop that cannot be resolved, and one through a link that leaves the
  // repository.
  for (const auto& [name, destination, setup] :
       std::vector<std::tuple<std::string, std::string, std::function<void(const std::string&)>>>{
           {"demo", kBuilder, nullptr},
           {"demo", "skills", nullptr},
           {"demo", "skills/../x", nullptr},
           {"Demo_1", "skills/demo", nullptr},
           {"demo", "/skills/demo", nullptr},
           {"demo", "skills/loop/x", linkLoop},
           {"demo", "skills/out/x", linkOut}})
    t.push_back({"create", "destination " + destination + " named " + name, setup,
                 {value("select-mode", "create"), result("collect-specification", spec(name, destination))},
                 {"select-mode", "collect-specification"}, blockedEvent(blockedBefore)});

  t.push_back({"create", "no description", nullptr,
               {value("select-mode", "create"),
                result("collect-specification", R"({"name":"demo","description":"","language":"python",)"
                                                R"("destination":"skills/demo","source_path":"","target_path":"",)"
                                                R"("requested_version":""})")},
               {"select-mode", "collect-specification"}, blockedEvent(blockedBefore)});

  const std::string convertSpec = spec("demo", "skills/demo", "skills/old");
  const std::vector<Answer> convertHead = {value("select-mode", "convert"),
                                           result("collect-specification", convertSpec)};
  const auto convert = [&](std::vector<Answer> tail) {
    std::vector<Answer> out = convertHead;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  std::vector<Scenario> more = {
      {"convert", "projects, writes and registers", sourceSkill,
       convert({result("project-semantics", kProjection), result("extract-flow", kFlow),
                result("teach-and-plan", kPlan), value("approve-change", "apply"),
                result("write-workflow", kFiles, writes("skills/demo", true))}),
       join({{"select-mode", "collect-specification", "check-destination", "project-semantics", "extract-flow",
              "teach-and-plan", "approve-change", "write-workflow", "verify-workflow"},
             kRegisterTail}),
       kCompleted},
      {"convert", "unresolved projection", sourceSkill,
       convert({result("project-semantics", R"({"clauses":[{"source_clause":"Confirm first.","disposition":)"
                                            R"("excluded","destinations":[],"reason":"unclear"}],"ready":false,)"
                                            R"("unresolved":["Confirm first."]})")}),
       {"select-mode", "collect-specification", "check-destination", "project-semantics"},
       blockedEvent("the semantic projection has unresolved source clauses")},
      {"convert", "ready projection that names unresolved clauses", sourceSkill,
       convert({result("project-semantics", R"({"clauses":[{"source_clause":"Confirm first.","disposition":)"
                                            R"("guidance","destinations":[{"kind":"skill","target":"SKILL.md"}],)"
                                            R"("reason":""}],"ready":true,"unresolved":["Confirm first."]})")}),
       {"select-mode", "collect-specification", "check-destination", "project-semantics"},
       blockedEvent("the semantic projection has unresolved source clauses")},
      {"convert", "source without SKILL.md",
       [](const std::string& root) { fs::create_directories(root + "/skills/old"); },
       convertHead, {"select-mode", "collect-specification", "check-destination"},
       blockedEvent("the source SKILL.md does not exist")},
      {"convert", "source SKILL.md that is not UTF-8",
       [](const std::string& root) {
         fs::create_directories(root + "/skills/old");
         std::ofstream(root + "/skills/old/SKILL.md") << "- Confirm \xff first.\n";
       },
       convertHead, {"select-mode", "collect-specification", "check-destination"},
       blockedEvent("the source SKILL.md does not exist")},
      {"convert", "source through a link loop", linkLoop,
       {value("select-mode", "convert"), result("collect-specification", spec("demo", "skills/demo", "skills/loop"))},
       {"select-mode", "collect-specification", "check-destination"},
       blockedEvent("the source skill must be inside the repository")},
      // The source changes while the projection task waits: the answered request no longer replays, and the
      // divergence report names the recorded request by its digest (checked in the transcript).
      {"convert", "source changed before the projection is answered", sourceSkill,
       convert({result("project-semantics", kProjection,
                       [](const std::string& root) {
                         std::ofstream(root + "/skills/old/SKILL.md") << "- Confirm first, always.\n";
                       })}),
       {"select-mode", "collect-specification", "check-destination", "project-semantics"},
       R"(replay.diverged {"detail": "request \"project-semantics\" no longer matches the journaled request )"
       R"(\"project-semantics\"", "expected_digest": "<digest of the recorded request>", "got_digest": "<digest>", )"
       R"("sequence": 4})"},

      {"repair", "inspects, repairs and registers", existingBroken,
       changeAnswers("repair", targetSpec("skills/demo"),
                     {result("repair-workflow", kFiles, writes("skills/demo", true))}),
       join({{"select-mode", "collect-specification", "inspect-workflow", "teach-and-plan", "approve-change",
              "repair-workflow", "verify-workflow"},
             kRegisterTail}),
       kCompleted},
      {"repair", "target that does not exist", nullptr,
       {value("select-mode", "repair"), result("collect-specification", targetSpec("skills/missing"))},
       {"select-mode", "collect-specification"},
       blockedEvent("the target workflow must be an existing path under skills/")},
      {"repair", "target through a link out of the repository", linkOut,
       {value("select-mode", "repair"), result("collect-specification", targetSpec("skills/out"))},
       {"select-mode", "collect-specification"},
       blockedEvent("the target workflow must be an existing path under skills/")},
      // An answer that is not text reaches the program as its compact JSON text, members in their order; as a mode
      // outside the seven it takes the road of repair.
      {"repair", "mode answered with an object", nullptr,
       {result("select-mode", R"({"pick": ["check", 2], "ok": true})"),
        result("collect-specification", targetSpec("skills/missing"))},
       {"select-mode", "collect-specification"},
       blockedEvent("the target workflow must be an existing path under skills/"),
       R"("context": {"mode": "{\"pick\":[\"check\",2],\"ok\":true}"})"},

      {"upgrade", "to the installed version", existing,
       changeAnswers("upgrade", targetSpec("skills/demo", zelvoVersion()), {result("upgrade-workflow", kFiles)}),
       join({{"select-mode", "collect-specification", "inspect-workflow", "teach-and-plan", "approve-change",
              "upgrade-workflow", "verify-workflow"},
             kRegisterTail}),
       kCompleted},
      {"upgrade", "of the builder itself", nullptr,
       {value("select-mode", "upgrade"), result("collect-specification", targetSpec(kBuilder))},
       {"select-mode", "collect-specification"},
       blockedEvent("the helper cannot upgrade itself during an active run; exit and run zskill helper install")},
      {"upgrade", "of the builder itself written with a dot", nullptr,
       {value("select-mode", "upgrade"), result("collect-specification", targetSpec("skills/./" + kBuilder.substr(7)))},
       {"select-mode", "collect-specification"},
       blockedEvent("the helper cannot upgrade itself during an active run; exit and run zskill helper install")},
      {"upgrade", "to another version", existing,
       {value("select-mode", "upgrade"), result("collect-specification", targetSpec("skills/demo", "9.9.9"))},
       {"select-mode", "collect-specification"},
       blockedEvent("unsupported Zelvo version change; exit and run zskill helper install for the requested version")},

      {"register", "verifies, registers and checks the adapters", existing,
       changeAnswers("register", targetSpec("skills/demo"), {}),
       {"select-mode", "collect-specification", "inspect-workflow", "teach-and-plan", "approve-change",
        "verify-before-register", "register-workflow", "verify-adapters"},
       R"(run.completed {"requirements": 3, "result": {"changed": true, "mode": "register", )"
       R"("target": "skills/demo", "verified": true}})"},
      // A failing fixture run before the registration: the program goes on, and its completion is refused.
      {"register", "failed verification before the registration", existingBroken,
       changeAnswers("register", targetSpec("skills/demo"), {}),
       {"select-mode", "collect-specification", "inspect-workflow", "teach-and-plan", "approve-change",
        "verify-before-register", "register-workflow", "verify-adapters"},
       R"(run.blocked {"cause": "completion_unproven")"},
      // A hand-written adapter makes the registration fail; the program goes on, and its completion is refused.
      {"register", "failed registration leaves the completion unproven",
       [](const std::string& root) {
         existing(root);
         fs::create_directories(root + "/.claude/skills/demo");
         std::ofstream(root + "/.claude/skills/demo/SKILL.md") << "# my own\n";
       },
       changeAnswers("register", targetSpec("skills/demo"), {}),
       {"select-mode", "collect-specification", "inspect-workflow", "teach-and-plan", "approve-change",
        "verify-before-register", "register-workflow", "verify-adapters"},
       R"(run.blocked {"cause": "completion_unproven")"},

      // Results that do not have the shape of their schema end the program without an output.
      {"malformed", "empty guide", nullptr, {value("select-mode", "learn"), unvalidated("teach-zelvo", "{}")},
       {"select-mode", "teach-zelvo"}, kFailedExecution},
      {"malformed", "specification language null", nullptr,
       {value("select-mode", "check"),
        unvalidated("collect-specification",
                    R"({"name":"","description":"","language":null,"destination":"","source_path":"",)"
                    R"("target_path":"skills/demo","requested_version":""})")},
       {"select-mode", "collect-specification"}, kFailedExecution},
      {"malformed", "clauses not a list", sourceSkill,
       convert({unvalidated("project-semantics", R"({"clauses":{},"ready":true,"unresolved":[]})")}),
       {"select-mode", "collect-specification", "check-destination", "project-semantics"}, kFailedExecution},
      {"malformed", "empty flow", nullptr,
       {value("select-mode", "create"), result("collect-specification", spec("demo", "skills/demo")),
        unvalidated("extract-flow", "{}")},
       {"select-mode", "collect-specification", "check-destination", "extract-flow"}, kFailedExecution},
      {"malformed", "nested step with an unknown member", nullptr,
       {value("select-mode", "create"), result("collect-specification", spec("demo", "skills/demo")),
        unvalidated("extract-flow", R"({"summary":"s","steps":[{"id":"a","kind":"ask_user","description":"d",)"
                                    R"("extra":1}]})")},
       {"select-mode", "collect-specification", "check-destination", "extract-flow"}, kFailedExecution},
      {"malformed", "file list with an empty path", nullptr,
       createAnswers({unvalidated("write-workflow", R"({"files":[""]})")}),
       {"select-mode", "collect-specification", "check-destination", "extract-flow", "teach-and-plan",
        "approve-change", "write-workflow"},
       kFailedExecution},
      {"malformed", "builder.json that does not decode",
       [](const std::string& root) { std::ofstream(root + "/" + kBuilder + "/builder.json") << "{\"launcher\":"; },
       {}, {}, kFailedExecution},
      {"malformed", "guide with an empty list", nullptr,
       {value("select-mode", "learn"),
        unvalidated("teach-zelvo", R"({"summary":"s","primitives":["a"],"manual_steps":["b"],"docs":[]})")},
       {"select-mode", "teach-zelvo"}, kFailedExecution},
      {"malformed", "language outside its enum", nullptr,
       {value("select-mode", "check"),
        unvalidated("collect-specification",
                    R"({"name":"","description":"","language":"cobol","destination":"","source_path":"",)"
                    R"("target_path":"skills/demo","requested_version":""})")},
       {"select-mode", "collect-specification"}, kFailedExecution},
      {"malformed", "projection with a destination target of the wrong type", sourceSkill,
       convert({unvalidated("project-semantics", R"({"clauses":[{"source_clause":"c","disposition":"control",)"
                                                 R"("destinations":[{"kind":"code","target":7}],"reason":""}],)"
                                                 R"("ready":true,"unresolved":[]})")}),
       {"select-mode", "collect-specification", "check-destination", "project-semantics"}, kFailedExecution},
      {"malformed", "projection ready as a text", sourceSkill,
       convert({unvalidated("project-semantics", R"({"clauses":[{"source_clause":"c","disposition":"excluded",)"
                                                 R"("destinations":[],"reason":"r"}],"ready":"true",)"
                                                 R"("unresolved":[]})")}),
       {"select-mode", "collect-specification", "check-destination", "project-semantics"}, kFailedExecution},
      {"malformed", "step description null", nullptr,
       {value("select-mode", "create"), result("collect-specification", spec("demo", "skills/demo")),
        unvalidated("extract-flow", R"({"summary":"s","steps":[{"id":"a","kind":"ask_user","description":null}]})")},
       {"select-mode", "collect-specification", "check-destination", "extract-flow"}, kFailedExecution},
      {"malformed", "plan with an extra member", nullptr,
       {value("select-mode", "create"), result("collect-specification", spec("demo", "skills/demo")),
        result("extract-flow", kFlow),
        unvalidated("teach-and-plan", R"({"summary":"s","primitives":["a"],"files":["f"],"commands":["c"],)"
                                      R"("notes":"n"})")},
       {"select-mode", "collect-specification", "check-destination", "extract-flow", "teach-and-plan"},
       kFailedExecution},
      {"malformed", "repair file list as a text", nullptr,
       createAnswers({result("write-workflow", kFiles, writes("skills/demo", false)),
                      unvalidated("repair-workflow-1", R"({"files":"skills/demo/main.py"})")}),
       join({kCreateHead, {"repair-workflow-1"}}), kFailedExecution},
  };
  t.insert(t.end(), more.begin(), more.end());

  // Each way a result can miss its schema, at the top and in nested objects and lists, answered with several
  // statuses other than "completed": the program ends without an output in every language.
  const std::vector<Answer> learnHead = {value("select-mode", "learn")};
  const std::vector<Answer> checkHead = {value("select-mode", "check")};
  const std::vector<std::string> learnIDs = {"select-mode", "teach-zelvo"};
  const std::vector<std::string> checkIDs = {"select-mode", "collect-specification"};
  const std::vector<std::string> convertIDs = {"select-mode", "collect-specification", "check-destination",
                                               "project-semantics"};
  const auto clause = [](const std::string& destination, const std::string& rest = "") {
    return R"({"clauses":[{"source_clause":"Confirm first.","disposition":"control","destinations":[)" + destination +
           R"(],"reason":""}],"ready":)" + (rest.empty() ? std::string(R"(true,"unresolved":[])") : rest) + "}";
  };
  const std::string specTail =
      R"("destination":"","source_path":"","target_path":"skills/demo","requested_version":"")";
  for (const auto& [name, setup, head, bad, requests] :
       std::vector<std::tuple<std::string, std::function<void(const std::string&)>, std::vector<Answer>, Answer,
                              std::vector<std::string>>>{
           {"guide with an empty list", nullptr, learnHead,
            unvalidated("teach-zelvo", R"({"summary":"s","primitives":[],"manual_steps":["m"],"docs":["d"]})"),
            learnIDs},
           {"guide with null in a list", nullptr, learnHead,
            unvalidated("teach-zelvo", R"({"summary":"s","primitives":["p"],"manual_steps":["m"],"docs":["d",null]})",
                        "cancelled"),
            learnIDs},
           {"guide with a member too many", nullptr, learnHead,
            unvalidated("teach-zelvo",
                        R"({"summary":"s","primitives":["p"],"manual_steps":["m"],"docs":["d"],"more":"x"})"),
            learnIDs},
           {"result null", nullptr, learnHead, unvalidated("teach-zelvo", "null", "timed_out"), learnIDs},
           {"language outside its enum", nullptr, checkHead,
            unvalidated("collect-specification", R"({"name":"","description":"","language":"cobol",)" + specTail + "}"),
            checkIDs},
           {"name not a text", nullptr, checkHead,
            unvalidated("collect-specification", R"({"name":5,"description":"","language":"python",)" + specTail + "}"),
            checkIDs},
           {"specification without a member", nullptr, checkHead,
            unvalidated("collect-specification",
                        R"({"name":"","description":"","language":"python","destination":"","source_path":"",)"
                        R"("target_path":"skills/demo"})"),
            checkIDs},
           {"destination kind outside its enum", sourceSkill, convertHead,
            unvalidated("project-semantics", clause(R"({"kind":"file","target":"skills/demo/main.py"})")), convertIDs},
           {"destination target null", sourceSkill, convertHead,
            unvalidated("project-semantics", clause(R"({"kind":"code","target":null})"), "cancelled"), convertIDs},
           {"ready given as a text", sourceSkill, convertHead,
            unvalidated("project-semantics", clause("", R"("true","unresolved":[])")), convertIDs},
           {"unresolved with an empty text", sourceSkill, convertHead,
            unvalidated("project-semantics", clause("", R"(false,"unresolved":[""])")), convertIDs},
       }) {
    std::vector<Answer> answers = head;
    answers.push_back(bad);
    t.push_back({"malformed", name, setup, answers, requests, kFailedExecution});
  }
  // A result that fits goes on whatever status it came with.
  t.push_back({"learn", "fitting guide answered as failed", nullptr,
               {value("select-mode", "learn"), unvalidated("teach-zelvo", kGuide, "failed")}, learnIDs,
               "run.completed {\"requirements\": 0, \"result\": {\"changed\": false, \"guide\": {"});
  return t;
}

// The normalised transcript of a run log: one line per event, its type and its data with members in sorted
// order; the time of each event dropped; run ids, digests, the repository root and the launcher of builder.json
// (which differs by language) in the commands replaced. A divergence's expected digest that is the request digest
// of the request recorded for its sequence (kind, id, compact payload and output schema as the program emitted
// them, members in its order) reads "<digest of the recorded request>".
std::string transcript(const Repo& repo, const std::string& logPath) {
  static const char* kNormalise = R"(
import hashlib, json, sys
root, launcher = sys.argv[2], sys.argv[3]
compact = lambda value: json.dumps(value, separators=(",", ":"), ensure_ascii=False)
recorded = {}
for line in open(sys.argv[1], encoding="utf-8"):
    event = json.loads(line)
    data = event["data"]
    if event["type"] == "operation.requested":
        r = data["request"]
        key = "\0".join([r["kind"], r["id"], compact(r["payload"]),
                         compact(r["output_schema"]) if "output_schema" in r else ""])
        recorded[data["sequence"]] = "sha256:" + hashlib.sha256(key.encode("utf-8")).hexdigest()
    if event["type"] == "replay.diverged" and recorded.get(data["sequence"]) == data["expected_digest"]:
        data["expected_digest"] = "<digest of the recorded request>"
    text = event["type"] + " " + json.dumps(data, sort_keys=True, ensure_ascii=False)
    text = text.replace("cd ../.. && " + launcher + " ", "cd ../.. && <launcher> ")
    print(text.replace(root, "<root>"))
)";
  const Outcome r = runProgram("/usr/bin/python3", {"-c", kNormalise, logPath, repo.root(), repo.launcher()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = std::regex_replace(r.out, std::regex("run_[0-9]+_[0-9a-f]{10}"), "<run>");
  return std::regex_replace(out, std::regex("sha256:[0-9a-f]{64}"), "<digest>");
}

std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// Drives one scenario with the builder of one language; gives the transcript, followed by a line for a request
// that the scenario does not answer, or by the exit status of a program that failed.
std::string drive(const BuilderLanguage& language, const Scenario& s) {
  Repo repo(language);
  if (s.setup) s.setup(repo.root());
  Outcome r = repo.zskill({"run", kBuilder});
  // A program that fails at once is reported on standard error as "zskill: run <id>: ...".
  const std::string id = runIDIn(r.status == 0 ? r.out : r.err);
  std::string tail;
  for (std::size_t next = 0; r.status == 0 && !r.out.starts_with("run ");) {
    const std::string pending = firstMatch(r.out, "\"id\": \"([^\"]+)\"");
    if (next >= s.answers.size() || s.answers[next].id != pending) {
      tail = "unanswered " + pending + "\n";
      break;
    }
    const Answer& a = s.answers[next++];
    if (a.act) a.act(repo.root());
    if (a.via == Via::Unvalidated) {
      const std::string file = repo.dir.path("response.json");
      repo.dir.write("response.json", R"({"run_id":")" + id + R"(","sequence":)" +
                                          firstMatch(r.out, "\"sequence\": ([0-9]+)") + R"(,"request_id":")" +
                                          a.id + R"(","status":")" + a.status + R"(","result":)" + a.json + "}");
      r = repo.zskill({"resume", id, "--skill", kBuilder, "--response", file});
    } else {
      r = repo.zskill({"respond", id, "--skill", kBuilder, a.via == Via::Value ? "--value" : "--result-json", a.json});
    }
  }
  // How a program that failed ended, as zskill reports it: the run log records only that it failed.
  if (const std::string ended = firstMatch(r.err, "skill program failed: (exit status [0-9]+)");
      tail.empty() && !ended.empty())
    tail = "program ended with " + ended + "\n";
  if (id.empty()) return r.out + r.err;
  return transcript(repo, repo.path(kBuilder + "/.zelvo/runs/" + id + ".jsonl")) + tail;
}

std::vector<std::string> requestIDs(const std::string& transcript) {
  std::vector<std::string> ids;
  static const std::regex requested("^operation.requested .*?\"request\": \\{\"id\": \"([^\"]+)\"");
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, requested)) ids.push_back(m[1]);
  }
  return ids;
}

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

class BuilderTable : public testing::TestWithParam<std::string> {};

TEST_P(BuilderTable, EveryLanguageAsksWhatPythonAsks) {
  for (const Scenario& s : scenarios()) {
    if (s.group != GetParam()) continue;
    SCOPED_TRACE(s.name);
    const std::string reference = drive(languages().front(), s);
    EXPECT_EQ(requestIDs(reference), s.requests) << reference;
    EXPECT_NE(lastLine(reference).find(s.last), std::string::npos) << "expected " << s.last << "\n" << reference;
    EXPECT_NE(reference.find(s.shows), std::string::npos) << "expected " << s.shows << "\n" << reference;
    for (std::size_t i = 1; i < languages().size(); ++i) {
      SCOPED_TRACE(languages()[i].name);
      EXPECT_EQ(drive(languages()[i], s), reference);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BuilderTable,
                         testing::Values("learn", "check", "create", "convert", "repair", "upgrade", "register",
                                         "malformed"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace zskill::clitest
