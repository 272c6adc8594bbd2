/*
 * Tests the helper-install command and its parts: language detection from marker files, plan
 * building and its printed form, ownership and containment refusals, the confirmation prompt, and
 * the apply step that writes the builder, the state files and the agent adapters before running
 * follow-up operations. Every test runs inside a Workspace, which makes a temporary directory the
 * current directory, so makeBootstrapPlan with an empty root resolves against it.
 * RecordedOperations overrides the command and doctor hooks so that no external tool runs and the
 * order of calls can be compared. FakeRuntime overrides executablePath and runtimeVersionOf so
 * that the repository-local runtime copy can be checked.
 */
#include "cmd/zskill/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cmd/zskill/builder_skill.h"
#include "cmd/zskill/localruntime.h"
#include "cmd/zskill/root.h"
#include "cmd/zskill/version.h"
#include "internal/base/hook.h"
#include "internal/sys/temp.h"
#include "cmd/zskill/test_scopes.h"

namespace zskill::cmd {
namespace {

namespace fs = std::filesystem;

// A scratch directory (links resolved) used as the current directory, with a private HOME and an empty PATH so
// that no agent is detected by accident and no real dependency tool runs.
struct Workspace {
  // fs::canonical resolves links in the temporary path, so string comparisons against paths the
  // code under test resolves, such as the plan's Root, match. The result of makeTempDir is
  // dereferenced without a check.
  std::string path = fs::canonical(*sys::makeTempDir("", "bootstrap-test-*")).string();
  ScopedEnv home{"HOME", path.c_str()};
  ScopedEnv pathVar{"PATH", "/nonexistent"};
  ScopedEnv launcher{"ZELVO_LAUNCHER_PATH", nullptr};
  ScopedEnv codex{"CODEX_HOME", nullptr};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", nullptr};
  // Optional so the current directory changes only in the constructor body, after the .git marker
  // exists. It can then be reset in the destructor before the directory is removed.
  std::optional<ScopedCwd> cwd;

  explicit Workspace(bool repository = true) {
    // The .git directory marks the workspace as a repository root. Workspace(false) leaves it out
    // to exercise root discovery without a repository.
    if (repository) fs::create_directories(path + "/.git");
    cwd.emplace(path);
  }
  ~Workspace() {
    // Leaves the directory first, so the process is not standing in the tree that remove_all
    // deletes.
    cwd.reset();
    fs::remove_all(path);
  }
  std::string at(const std::string& rel) const { return path + "/" + rel; }
  // The explicit chmod after writing gives the file exactly the requested mode, whatever the umask
  // applied when ofstream created it.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
    ::chmod(at(rel).c_str(), mode);
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(at(rel), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // symlink_status does not follow links, so a dangling link still counts as existing.
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(at(rel))); }
  // Every entry below the workspace except .git, relative and sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    // The iterator does not descend into linked directories by default, so a link leading outside
    // the workspace is listed but its target is not.
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      const std::string rel = fs::relative(e.path(), path).string();
      if (rel != ".git" && !rel.starts_with(".git/")) out.push_back(rel);
    }
    // Sorting makes before-and-after snapshots comparable whatever order the directory yields
    // entries in.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Returns the permission, setuid, setgid and sticky bits of the link target, or 0 when stat fails,
// so a missing file never matches an expected mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What the follow-up hooks were asked to do.
struct RecordedOperations {
  std::vector<std::string> calls;
  std::optional<std::string> failCommand;
  std::optional<std::string> failDoctor;  // fails the doctor call without agents

  // Records each dependency command as "command <dir> <program> <args...>" and returns failCommand
  // as the error when it is set.
  base::ScopedOverride<decltype(runBootstrapCommand)> command{
      runBootstrapCommand,
      [this](const std::string& dir, const std::string& program, const std::vector<std::string>& args) -> Status {
        std::string call = "command " + dir + " " + program;
        for (const auto& a : args) call += " " + a;
        calls.push_back(call);
        if (failCommand) return fail(Error(*failCommand));
        return {};
      }};
  base::ScopedOverride<decltype(runBootstrapDoctor)> doctor{
      runBootstrapDoctor,
      [this](const std::string& builderDir, const std::string& root, const std::vector<std::string>& ids,
             IO&) -> Status {
        std::string call = "doctor " + builderDir + " " + root;
        for (const auto& id : ids) call += " " + id;
        calls.push_back(call);
        // Only a doctor call with no agent ids fails. That is the first verification, before
        // registration, so a test can stop the run at that step while agent-specific calls would
        // still pass.
        if (failDoctor && ids.empty()) return fail(Error(*failDoctor));
        return {};
      }};
};

// A pinnable runtime stand-in: an executable file named zskill that reports the supervisor version.
struct FakeRuntime {
  // A separate temporary directory outside the workspace. One test also uses it as the outside
  // target of a linked state directory.
  std::string dir = *sys::makeTempDir("", "bootstrap-runtime-*");
  std::string path = dir + "/zskill";
  std::optional<base::ScopedOverride<std::function<Result<std::string>()>>> exe;
  std::optional<base::ScopedOverride<std::function<Result<std::string>(const std::string&)>>> probe;
  FakeRuntime() {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    // executablePath reports the script, so pinning the runtime copies these exact bytes into
    // .zelvo/bin/zskill.
    exe.emplace(executablePath, [p = path]() -> Result<std::string> { return p; });
    // Reporting runtimeVersion() makes the probed executable match the running version, so the pin
    // step accepts it.
    probe.emplace(runtimeVersionOf, [](const std::string&) -> Result<std::string> { return runtimeVersion(); });
  }
  ~FakeRuntime() { fs::remove_all(dir); }
};

struct VerbResult {
  Status status;
  std::string out;
  std::string err;
};

// Feeds input as the command's standard input and captures both output streams, so a test can
// check the prompt, the plan and the messages together with the status.
VerbResult runBootstrap(const Args& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  IO io{in, out, err};
  VerbResult r{cmdBootstrap(args, io), "", ""};
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Maps success to "<ok>", so one string comparison covers both outcomes.
std::string errorOf(const Status& st) { return st ? std::string("<ok>") : st.error().message(); }

TEST(DetectBootstrapLanguage, MarkersInTableOrder) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string want;
  };
  // Each language is listed once even when several of its markers exist, for example
  // pyproject.toml with requirements.txt. A conflict names the languages in the fixed order
  // typescript, python, rust, go, whatever order the files were created in. The go.mod case in the
  // dirs column shows that a directory with a marker's name also counts.
  const std::vector<Case> cases = {
      {{"package.json"}, {}, "typescript"},
      {{"yarn.lock"}, {}, "typescript"},
      {{"uv.lock"}, {}, "python"},
      {{"Cargo.lock"}, {}, "rust"},
      {{"go.work"}, {}, "go"},
      {{}, {"go.mod"}, "go"},
      {{"pyproject.toml", "requirements.txt"}, {}, "python"},
      {{}, {}, "error: cannot detect a project language; pass --language typescript, python, rust, or go"},
      {{"go.mod", "package.json"}, {},
       "error: multiple project languages detected (typescript, go); pass --language explicitly"},
      {{"go.mod", "Cargo.toml", "requirements.txt", "pnpm-lock.yaml"}, {},
       "error: multiple project languages detected (typescript, python, rust, go); pass --language explicitly"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    for (const auto& f : c.files) ws.write(f, "");
    for (const auto& d : c.dirs) fs::create_directories(ws.at(d));
    auto got = detectBootstrapLanguage(ws.path);
    // Errors are prefixed with "error: " so a single string column holds both outcomes.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << ::testing::PrintToString(c.files);
  }
}

TEST(DetectBootstrapLanguage, DanglingLinkCountsAsAbsent) {
  Workspace ws;
  // The dangling go.mod link is ignored, so only package.json counts and the result is typescript
  // rather than a multiple-language error.
  fs::create_symlink(ws.at("missing"), ws.at("go.mod"));
  ws.write("package.json", "{}");
  auto got = detectBootstrapLanguage(ws.path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "typescript");
}

// The whole printed plan for each language with one agent, compared byte for byte.
TEST(BootstrapPlan, PrintedPlanPerLanguage) {
  struct Case {
    std::string language;
    std::vector<std::string> builderFiles;  // sorted as printed
    std::string launcher;
    std::string command;  // empty for python
  };
  // Go and rust use the repository-local launcher .zelvo/bin/zskill, which adds its own write line
  // to the plan. Typescript and python call zskill by name, and python has no dependency command
  // at all.
  const std::vector<Case> cases = {
      {"go",
       {"SKILL.md", "builder.json", "fixtures/responses.json", "fixtures/test.json", "go.mod", "go.sum", "main.go",
        "skill.json"},
       ".zelvo/bin/zskill",
       "cd '@/skills/zelvo-workflow-builder' && go 'mod' 'tidy'"},
      {"rust",
       {".gitignore", "Cargo.lock", "Cargo.toml", "SKILL.md", "builder.json", "fixtures/responses.json",
        "fixtures/test.json", "skill.json", "src/main.rs"},
       ".zelvo/bin/zskill",
       "cd '@/skills/zelvo-workflow-builder' && cargo 'generate-lockfile'"},
      {"typescript",
       {"SKILL.md", "builder.json", "fixtures/responses.json", "fixtures/test.json", "main.ts", "package-lock.json",
        "package.json", "skill.json"},
       "zskill",
       "cd '@/skills/zelvo-workflow-builder' && npm 'install' '--ignore-scripts' '--no-audit' '--no-fund'"},
      {"python",
       {"SKILL.md", "builder.json", "fixtures/responses.json", "fixtures/test.json", "main.py", "requirements.txt",
        "skill.json"},
       "zskill",
       ""},
  };
  for (const auto& c : cases) {
    Workspace ws;
    auto plan = makeBootstrapPlan("", c.language, {"claude-code"});
    ASSERT_TRUE(plan) << c.language << ": " << plan.error().message();
    // Replaces each '@' with the workspace path. The search resumes past the inserted text, so an
    // '@' inside the path is not replaced again. For example, "'@/x' '@'" with path /t/w becomes
    // "'/t/w/x' '/t/w'".
    auto sub = [&](std::string s) {
      for (auto at = s.find('@'); at != std::string::npos; at = s.find('@', at + ws.path.size()))
        s.replace(at, 1, ws.path);
      return s;
    };
    // The expected order is: adapter, state .gitignore, optional runtime copy, bootstrap.json,
    // sorted builder files, dependency command, doctor --test without agents, register, then
    // doctor with the agent.
    std::string want = "helper install plan: language=" + c.language + " root=" + ws.path + "\n" +
                       "  write .claude/skills/zelvo-workflow-builder/SKILL.md\n"
                       "  write .zelvo/.gitignore\n";
    if (c.launcher != "zskill") want += "  write .zelvo/bin/zskill\n";
    want += "  write .zelvo/bootstrap.json\n";
    for (const auto& f : c.builderFiles) want += "  write skills/zelvo-workflow-builder/" + f + "\n";
    if (!c.command.empty()) want += sub("  run   " + c.command + "\n");
    const std::string tail = "'@/skills/zelvo-workflow-builder' '--root' '@'";
    want += sub("  run   " + c.launcher + " 'doctor' " + tail + " '--test'\n");
    want += sub("  run   " + c.launcher + " 'register' " + tail + " '--agent' 'claude-code'\n");
    want += sub("  run   " + c.launcher + " 'doctor' " + tail + " '--agent' 'claude-code' '--test'\n");
    std::ostringstream out;
    printBootstrapPlan(*plan, out);
    EXPECT_EQ(out.str(), want) << c.language;

    EXPECT_EQ(plan->BuilderDir, ws.at("skills/zelvo-workflow-builder"));
    EXPECT_EQ(plan->Profile.Version, 1);
    EXPECT_EQ(plan->Profile.ZelvoVersion, packageVersion());
    EXPECT_EQ(plan->Profile.Language, c.language);
    // Launcher profile by case: python-uvx for python, typescript-npm for typescript,
    // repository-runtime for go and rust.
    EXPECT_EQ(plan->Profile.LauncherProfile, c.launcher == "zskill" ? (c.language == "python" ? "python-uvx"
                                                                                               : "typescript-npm")
                                                                    : "repository-runtime");
    EXPECT_EQ(plan->Profile.Agents, std::vector<std::string>{"claude-code"});
    // Building a plan must stay read-only; any file it created would show up here.
    EXPECT_EQ(ws.entries(), std::vector<std::string>{}) << "planning wrote something";
  }
}

TEST(BootstrapPlan, LanguageOptionTrimmedAndLowered) {
  Workspace ws;
  // " Go " is trimmed and lowered to "go". The rejected " Java " is reported in its normalized
  // form, "java".
  auto plan = makeBootstrapPlan("", " Go ", {"claude-code"});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Language, "go");
  auto bad = makeBootstrapPlan("", " Java ", {"claude-code"});
  // The plan result is turned into a Status so errorOf can render it.
  EXPECT_EQ(errorOf(bad ? Status{} : fail(bad.error())),
            "unsupported language \"java\"; choose typescript, python, go, or rust");
}

TEST(BootstrapPlan, SharedDiscoveryDirectoryGivesTheSamePathTwice) {
  Workspace ws;
  // Both agents discover skills in the shared .agents directory, so the same adapter path appears
  // twice. The register line lists amp before codex, unlike the input order.
  auto plan = makeBootstrapPlan("", "python", {"codex", "amp"});
  ASSERT_TRUE(plan) << plan.error().message();
  const std::string adapter = ws.at(".agents/skills/zelvo-workflow-builder/SKILL.md");
  EXPECT_EQ(plan->AdapterPaths, (std::vector<std::string>{adapter, adapter}));
  std::ostringstream out;
  printBootstrapPlan(*plan, out);
  EXPECT_NE(out.str().find("  write .agents/skills/zelvo-workflow-builder/SKILL.md\n"
                           "  write .agents/skills/zelvo-workflow-builder/SKILL.md\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("'register' '" + plan->BuilderDir + "' '--root' '" + ws.path +
                           "' '--agent' 'amp' '--agent' 'codex'\n"),
            std::string::npos)
      << out.str();

  // A file without the generated marker at the shared adapter path makes the whole plan fail,
  // naming that path once.
  ws.write(".agents/skills/zelvo-workflow-builder/SKILL.md", "mine\n");
  auto refused = makeBootstrapPlan("", "python", {"codex", "amp"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to overwrite user-owned agent skill " + adapter);
}

TEST(BootstrapPlan, RootDiscoveryWithoutRepository) {
  struct Case {
    std::string marker;
    std::string language;
    bool usesCurrentDir;
  };
  // Without .git, typescript and python, whether detected from a marker or chosen by option, fall
  // back to the current directory. Go and rust require a repository root and fail.
  const std::vector<Case> cases = {
      {"package.json", "", true},   {"", "typescript", true}, {"requirements.txt", "", true},
      {"go.mod", "", false},        {"Cargo.toml", "", false}, {"", "go", false},
      {"", "rust", false},
  };
  for (const auto& c : cases) {
    Workspace ws(false);
    if (!c.marker.empty()) ws.write(c.marker, "");
    auto plan = makeBootstrapPlan("", c.language, {"claude-code"});
    const std::string label = c.marker + c.language;
    if (c.usesCurrentDir) {
      ASSERT_TRUE(plan) << label << ": " << plan.error().message();
      EXPECT_EQ(plan->Root, ws.path) << label;
    } else {
      ASSERT_FALSE(plan) << label;
      EXPECT_EQ(plan.error().message(), "cannot find repository root from " + ws.path + "; pass --root") << label;
    }
  }
}

TEST(BootstrapPlan, RootOptionFailureIsReturnedEvenForTypeScript) {
  Workspace ws(false);
  ws.write("file", "");
  // A root option pointing at a file fails even for typescript, which otherwise tolerates a
  // missing repository. The message must equal findRepoRoot's own error.
  auto viaFile = makeBootstrapPlan(ws.at("file"), "typescript", {"claude-code"});
  ASSERT_FALSE(viaFile);
  auto direct = findRepoRoot(ws.path, ws.at("file"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(viaFile.error().message(), direct.error().message());
}

// The ownership checks of an existing builder directory and of adapters, each refusing before any write.
TEST(BootstrapPlan, OwnershipRefusals) {
  // Front matter followed by the generated-by comment. Its version need not equal the running
  // version for the builder to count as owned.
  const std::string marker = "---\nx\n---\n\n<!-- generated-by: zskill-bootstrap; version: 0.6.0 -->\n";
  struct Case {
    std::string name;
    std::function<void(Workspace&)> setup;
    std::string language;
    std::string want;  // "@" stands for the workspace; "" means accepted
  };
  // The '@' is replaced per case with that workspace's path.
  const std::string dir = "@/skills/zelvo-workflow-builder";
  const std::vector<Case> cases = {
      {"builder path is a file", [](Workspace& ws) { ws.write("skills/zelvo-workflow-builder", "x"); }, "go",
       "workflow-builder path is not a directory: " + dir},
      {"directory without SKILL.md",
       [](Workspace& ws) { fs::create_directories(ws.at("skills/zelvo-workflow-builder")); }, "go",
       "refusing to overwrite user-owned directory " + dir},
      {"SKILL.md without marker",
       [](Workspace& ws) {
         ws.write("skills/zelvo-workflow-builder/SKILL.md", "# mine\n");
         ws.write("skills/zelvo-workflow-builder/builder.json", "{\"language\":\"go\"}");
       },
       "go", "refusing to overwrite user-owned directory " + dir},
      {"no builder.json", [&](Workspace& ws) { ws.write("skills/zelvo-workflow-builder/SKILL.md", marker); }, "go",
       "refusing to update workflow builder with missing or invalid ownership metadata: " + dir},
      {"builder.json language not text",
       [&](Workspace& ws) {
         ws.write("skills/zelvo-workflow-builder/SKILL.md", marker);
         ws.write("skills/zelvo-workflow-builder/builder.json", "{\"language\":3}");
       },
       "go", "refusing to update workflow builder with missing or invalid ownership metadata: " + dir},
      {"builder.json not an object",
       [&](Workspace& ws) {
         ws.write("skills/zelvo-workflow-builder/SKILL.md", marker);
         ws.write("skills/zelvo-workflow-builder/builder.json", "[\"go\"]");
       },
       "go", "refusing to update workflow builder with missing or invalid ownership metadata: " + dir},
      {"builder.json empty language",
       [&](Workspace& ws) {
         ws.write("skills/zelvo-workflow-builder/SKILL.md", marker);
         ws.write("skills/zelvo-workflow-builder/builder.json", "{\"language\":\"\",\"agents\":[]}");
       },
       "go", "refusing to update workflow builder with missing or invalid ownership metadata: " + dir},
      {"other language",
       [&](Workspace& ws) {
         ws.write("skills/zelvo-workflow-builder/SKILL.md", marker);
         ws.write("skills/zelvo-workflow-builder/builder.json", "{\"language\":\"go\"}");
       },
       "python", "workflow builder already uses go; remove the generated builder before selecting python"},
      {"owned builder, any file content",
       [&](Workspace& ws) {
         // Ownership only needs the marker somewhere in SKILL.md and builder.json to be an object
         // with a matching, non-empty string language. Extra keys and edited files are accepted.
         ws.write("skills/zelvo-workflow-builder/SKILL.md", "edited\n" + marker);
         ws.write("skills/zelvo-workflow-builder/builder.json", "{\"language\":\"go\",\"extra\":1}");
         ws.write("skills/zelvo-workflow-builder/main.go", "package main // edited\n");
       },
       "go", ""},
      {"a directory where a builder file goes",
       [&](Workspace& ws) {
         ws.write("skills/zelvo-workflow-builder/SKILL.md", marker);
         ws.write("skills/zelvo-workflow-builder/builder.json", "{\"language\":\"go\"}");
         // A directory where a generated file will go is reported as a read error at planning
         // time.
         fs::create_directories(ws.at("skills/zelvo-workflow-builder/main.go"));
       },
       "go", "read @/skills/zelvo-workflow-builder/main.go: is a directory"},
      {"hand-written adapter",
       [](Workspace& ws) { ws.write(".claude/skills/zelvo-workflow-builder/SKILL.md", "# mine\n"); }, "go",
       "refusing to overwrite user-owned agent skill @/.claude/skills/zelvo-workflow-builder/SKILL.md"},
      {"adapter with the marker anywhere",
       [](Workspace& ws) {
         ws.write(".claude/skills/zelvo-workflow-builder/SKILL.md",
                  "edited\n<!-- generated-by: zskill; source: skills/zelvo-workflow-builder; digest: x -->\n");
       },
       "go", ""},
      {"adapter of another workflow",
       [](Workspace& ws) {
         // The marker names a different source directory, so the adapter is treated as user-owned
         // even though it was generated.
         ws.write(".claude/skills/zelvo-workflow-builder/SKILL.md",
                  "<!-- generated-by: zskill; source: skills/zelvo-workflow-builder-2; digest: x -->\n");
       },
       "go", "refusing to overwrite user-owned agent skill @/.claude/skills/zelvo-workflow-builder/SKILL.md"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    c.setup(ws);
    // Snapshot taken before planning, to prove that neither a refusal nor an accepted plan writes
    // anything.
    const auto before = ws.entries();
    auto plan = makeBootstrapPlan("", c.language, {"claude-code"});
    std::string want = c.want;
    for (auto at = want.find('@'); at != std::string::npos; at = want.find('@', at + ws.path.size()))
      want.replace(at, 1, ws.path);
    EXPECT_EQ(plan ? std::string() : plan.error().message(), want) << c.name;
    EXPECT_EQ(ws.entries(), before) << c.name;
  }
}

TEST(PreflightBootstrapPath, ExistingFilesEscapesAndLinks) {
  Workspace ws;
  ws.write("skills/zelvo-workflow-builder/SKILL.md", "x");
  const std::string file = ws.at("skills/zelvo-workflow-builder/SKILL.md");
  // An existing file is refused unless the caller allows existing files. A path through ".." is
  // rejected lexically even though the target does not exist.
  EXPECT_EQ(errorOf(preflightBootstrapPath(ws.path, file, false)), "refusing to overwrite user-owned file " + file);
  EXPECT_EQ(errorOf(preflightBootstrapPath(ws.path, file, true)), "<ok>");
  EXPECT_EQ(errorOf(preflightBootstrapPath(ws.path, ws.at("skills/new.md"), false)), "<ok>");
  const std::string outside = ws.path + "/../elsewhere/SKILL.md";
  EXPECT_EQ(errorOf(preflightBootstrapPath(ws.path, outside, true)), "bootstrap path escapes repository: " + outside);

  // A link inside the root that leads outside it is refused by the containment check.
  Workspace other;
  // A link inside the root that points to a second workspace. The preflight error must be exactly
  // the containment check's error, and the adapter preflight also refuses it.
  fs::create_symlink(other.path, ws.at("skills/out"));
  const std::string linked = ws.at("skills/out/SKILL.md");
  EXPECT_EQ(errorOf(preflightBootstrapPath(ws.path, linked, true)), errorOf(ensureContainedWrite(ws.path, linked)));
  EXPECT_NE(errorOf(preflightBootstrapPath(ws.path, linked, true)), "<ok>");
  EXPECT_NE(errorOf(preflightBootstrapAdapter(ws.path, linked)), "<ok>");
}

TEST(ConfirmBootstrap, Answers) {
  // Only the first line counts: after trimming, y or yes in any case accepts, and a missing
  // newline is fine. A first line of 64 KiB of spaces followed by y is declined, so an over-long
  // answer never counts as yes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y\n", true},        {"yes\n", true},   {"  YES \r\n", true}, {"Y", true},     {"yEs\nno\n", true},
      {"yep\n", false},     {"n\n", false},    {"\n", false},        {"", false},     {"no\ny\n", false},
      {std::string(64 * 1024, ' ') + "y\n", false},
  };
  for (const auto& [input, want] : cases) {
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(confirmBootstrap(in, out), want) << input.substr(0, 20);
    // The prompt is written exactly once, whatever the answer.
    EXPECT_EQ(out.str(), "Apply this helper install plan? [y/N] ");
  }
}

TEST(CmdBootstrap, PositionalArgumentsRefused) {
  // Everything after "--" is positional, so the "x" following "--yes" is refused like any other
  // extra argument.
  for (const Args& args : {Args{"extra"}, Args{"--language", "go", "extra"}, Args{"--yes", "--", "x"}}) {
    Workspace ws;
    auto r = runBootstrap(args);
    EXPECT_EQ(errorOf(r.status), "helper install takes no positional arguments");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ws.entries(), std::vector<std::string>{});
  }
}

TEST(CmdBootstrap, HelpAndOptionErrorsReturnedWithSummary) {
  Workspace ws;
  auto r = runBootstrap({"-h"});
  // Help is returned as an error and the usage, with options in alphabetical order, goes to the
  // error stream.
  EXPECT_EQ(errorOf(r.status), "flag: help requested");
  EXPECT_EQ(r.err,
            "Usage of bootstrap:\n"
            "  -agent value\n"
            "    \tagent id, comma-separated ids, or auto\n"
            "  -dry-run\n"
            "    \tprint the plan without writing files\n"
            "  -language string\n"
            "    \tworkflow-builder language (detected by default)\n"
            "  -root string\n"
            "    \trepository root\n"
            "  -yes\n"
            "    \tapply the printed plan without prompting\n");
}

TEST(CmdBootstrap, DryRunAndDeclinedWriteNothing) {
  struct Case {
    Args args;
    std::string input;
    std::string tail;
  };
  // Dry run wins over --yes. Empty input and "yep" both decline. Each output ends with the last
  // plan line, the agent doctor with '--test', followed by the case's tail.
  const std::vector<Case> cases = {
      {{"--language", "python", "--agent", "claude-code", "--dry-run", "--yes"}, "y\n",
       "helper: dry run complete; no files changed\n"},
      {{"--language", "python", "--agent", "claude-code"}, "",
       "Apply this helper install plan? [y/N] helper: cancelled; no files changed\n"},
      {{"--language", "go", "--agent", "claude-code"}, "yep\n",
       "Apply this helper install plan? [y/N] helper: cancelled; no files changed\n"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    RecordedOperations ops;
    auto r = runBootstrap(c.args, c.input);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_TRUE(r.out.starts_with("helper install plan: language=")) << r.out;
    EXPECT_TRUE(r.out.ends_with("'--test'\n" + c.tail)) << r.out;
    EXPECT_EQ(ws.entries(), std::vector<std::string>{});
    EXPECT_EQ(ops.calls, std::vector<std::string>{});
  }
}

TEST(CmdBootstrap, ConfirmationInputHookIsRead) {
  Workspace ws;
  RecordedOperations ops;
  std::istringstream answer("yes\n");
  // The confirmationInput hook takes precedence over the command's own input, so the hook's "yes"
  // applies the plan despite "n" on standard input.
  base::ScopedOverride<std::istream*> input(confirmationInput, &answer);
  auto r = runBootstrap({"--language", "python", "--agent", "claude-code"}, "n\n");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(ws.exists(".zelvo/bootstrap.json"));
}

TEST(CmdBootstrap, YesAppliesPythonBuilder) {
  Workspace ws;
  RecordedOperations ops;
  auto r = runBootstrap({"--language", "python", "--agent", "claude-code", "--yes", "--agent", "codex"});
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.out;
  const std::string builder = ws.at("skills/zelvo-workflow-builder");

  // Python has no dependency command, so the only operations are the doctor without agents, then
  // the doctor with both agents.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"doctor " + builder + " " + ws.path,
                                                 "doctor " + builder + " " + ws.path + " claude-code codex"}));
  const std::string plan = [&] {
    auto p = makeBootstrapPlan("", "python", {"claude-code", "codex"});
    std::ostringstream s;
    if (p) printBootstrapPlan(*p, s);
    return s.str();
  }();
  // Registration lines list codex before claude-code, each followed by the adapter path relative
  // to the root.
  EXPECT_EQ(r.out, plan +
                       "registered: codex                  .agents/skills/zelvo-workflow-builder/SKILL.md\n"
                       "registered: claude-code            .claude/skills/zelvo-workflow-builder/SKILL.md\n"
                       "helper: Zelvo developer helper is ready\n"
                       "next: restart your coding agent, then ask it to create or convert a skill workflow\n"
                       "learn: Use Zelvo to explain how coded skill workflows work.\n"
                       "create: Use Zelvo to create a tested skill workflow for releasing my package.\n"
                       "convert: Use Zelvo to convert my existing release SKILL.md into a tested skill workflow.\n");

  // The profile is pretty-printed with two-space indentation and a trailing newline, and stored
  // with mode 0600.
  EXPECT_EQ(ws.read(".zelvo/bootstrap.json"), "{\n"
                                              "  \"version\": 1,\n"
                                              "  \"zelvo_version\": \"" + packageVersion() + "\",\n"
                                              "  \"language\": \"python\",\n"
                                              "  \"launcher_profile\": \"python-uvx\",\n"
                                              "  \"agents\": [\n"
                                              "    \"claude-code\",\n"
                                              "    \"codex\"\n"
                                              "  ]\n"
                                              "}\n");
  EXPECT_EQ(modeOf(ws.at(".zelvo/bootstrap.json")), 0600u);
  // The state directory ignores everything inside it; its .gitignore is 0644 and the directory is
  // 0755.
  EXPECT_EQ(ws.read(".zelvo/.gitignore"), "*\n");
  EXPECT_EQ(modeOf(ws.at(".zelvo/.gitignore")), 0644u);
  EXPECT_EQ(modeOf(ws.at(".zelvo")), 0755u);

  // Rendering the same profile gives the exact expected builder files, each written with mode
  // 0600.
  bootstrapProfile profile{1, packageVersion(), "python", "python-uvx", {"claude-code", "codex"}};
  auto files = renderBootstrapSkill("python", profile);
  ASSERT_TRUE(files);
  for (const auto& [name, content] : *files) {
    EXPECT_EQ(ws.read("skills/zelvo-workflow-builder/" + name), content) << name;
    EXPECT_EQ(modeOf(builder + "/" + name), 0600u) << name;
  }
  EXPECT_EQ(modeOf(ws.at("skills")), 0755u);
  EXPECT_EQ(modeOf(ws.at("skills/zelvo-workflow-builder/fixtures")), 0755u);
  for (const auto& rel : {".claude/skills/zelvo-workflow-builder/SKILL.md", ".agents/skills/zelvo-workflow-builder/SKILL.md"})
    EXPECT_NE(ws.read(rel).find("<!-- generated-by: zskill; source: skills/zelvo-workflow-builder;"), std::string::npos)
        << rel;
  // No temporary file from the write-then-rename step may remain anywhere.
  for (const auto& e : ws.entries()) EXPECT_EQ(e.find(".zelvo-bootstrap-"), std::string::npos) << e;

  // A second install over the owned builder succeeds and rewrites the files.
  ws.write("skills/zelvo-workflow-builder/main.py", "edited\n", 0644);
  auto again = runBootstrap({"--language", "python", "--agent", "claude-code,codex", "--yes"});
  ASSERT_TRUE(again.status) << again.status.error().message();
  EXPECT_EQ(ws.read("skills/zelvo-workflow-builder/main.py"), files->at("main.py"));
  EXPECT_EQ(modeOf(builder + "/main.py"), 0600u);
}

TEST(CmdBootstrap, RustKeepsExistingGitignoreAndPinsRuntime) {
  Workspace ws;
  RecordedOperations ops;
  FakeRuntime runtime;
  const std::string builder = ws.at("skills/zelvo-workflow-builder");
  auto first = runBootstrap({"--language", "rust", "--agent", "claude-code", "--yes"});
  ASSERT_TRUE(first.status) << first.status.error().message();
  // The builder's .gitignore is created only when absent and with mode 0644, unlike the other
  // builder files, which are 0600.
  EXPECT_EQ(ws.read("skills/zelvo-workflow-builder/.gitignore"), "target/\n.zelvo/\n");
  EXPECT_EQ(modeOf(builder + "/.gitignore"), 0644u);
  EXPECT_EQ(modeOf(builder + "/src/main.rs"), 0600u);
  // The pinned runtime holds the bytes of the script that executablePath reported, and its
  // location is printed in the init line.
  EXPECT_EQ(ws.read(".zelvo/bin/zskill"), "#!/bin/sh\n");
  EXPECT_NE(first.out.find("init: pinned Zelvo " + runtimeVersion() + " at " + ws.at(".zelvo/bin/zskill") + "\n"),
            std::string::npos)
      << first.out;
  // For rust, the first operation is cargo generate-lockfile run in the builder directory.
  EXPECT_EQ(ops.calls.front(), "command " + builder + " cargo generate-lockfile");

  ws.write("skills/zelvo-workflow-builder/.gitignore", "mine\n", 0640);
  auto second = runBootstrap({"--language", "rust", "--agent", "claude-code", "--yes"});
  ASSERT_TRUE(second.status) << second.status.error().message();
  // On the second run the user's own .gitignore keeps both its content and its 0640 mode.
  EXPECT_EQ(ws.read("skills/zelvo-workflow-builder/.gitignore"), "mine\n");
  EXPECT_EQ(modeOf(builder + "/.gitignore"), 0640u);
}

TEST(CmdBootstrap, StateDirectoryLinkedOutsideIsRefusedBeforeAnyWrite) {
  Workspace ws;
  RecordedOperations ops;
  FakeRuntime runtime;
  const std::string outside = runtime.dir + "/state";
  fs::create_directories(outside);
  // The state directory is a link leading outside the repository. The run must fail before writing
  // or running anything.
  fs::create_symlink(outside, ws.at(".zelvo"));
  auto r = runBootstrap({"--language", "go", "--agent", "claude-code", "--yes"});
  EXPECT_EQ(errorOf(r.status), "refusing to write through symbolic link " + ws.at(".zelvo") +
                                   ": it leads outside the repository " + ws.path);
  std::vector<std::string> names;
  // Only top-level names are listed, so the link itself is seen but the outside directory's
  // contents are not.
  for (const auto& e : fs::directory_iterator(ws.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".git", ".zelvo"}));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(ops.calls.empty());
}

TEST(CmdBootstrap, FailedOperationsStopTheRestAndKeepTheFiles) {
  struct Case {
    std::string language;
    bool failCommand;
    std::string want;
    std::size_t calls;
  };
  // A failing npm command stops after one call with a dependency prefix. A failing first doctor
  // stops after one call with a verification prefix. In both cases the written builder and state
  // files stay, while the adapter, written only after these operations, is absent.
  const std::vector<Case> cases = {
      {"typescript", true, "prepare workflow-builder dependencies: exec: \"npm\": executable file not found", 1},
      {"python", false, "verify workflow builder: fixture failed", 1},
  };
  for (const auto& c : cases) {
    Workspace ws;
    RecordedOperations ops;
    if (c.failCommand) ops.failCommand = "exec: \"npm\": executable file not found";
    else ops.failDoctor = "fixture failed";
    auto r = runBootstrap({"--language", c.language, "--agent", "claude-code", "--yes"});
    EXPECT_EQ(errorOf(r.status), c.want) << c.language;
    EXPECT_EQ(ops.calls.size(), c.calls) << c.language;
    EXPECT_TRUE(ws.exists(".zelvo/bootstrap.json")) << c.language;
    EXPECT_TRUE(ws.exists("skills/zelvo-workflow-builder/SKILL.md")) << c.language;
    EXPECT_FALSE(ws.exists(".claude/skills/zelvo-workflow-builder/SKILL.md")) << c.language;
    EXPECT_EQ(r.out.find("helper: Zelvo developer helper is ready"), std::string::npos) << c.language;
  }
}

TEST(CmdBootstrap, DefaultCommandHookRunsTheProgramInTheBuilderDirectory) {
  Workspace ws;
  // A real PATH is needed so the default hook can find sh. The hook runs the program with the
  // builder directory as its working directory, as the pwd output shows.
  ScopedEnv pathVar("PATH", "/usr/bin:/bin");
  fs::create_directories(ws.at("b"));
  EXPECT_EQ(errorOf(runBootstrapCommand(ws.at("b"), "sh", {"-c", "pwd > out; exit 0"})), "<ok>");
  EXPECT_EQ(ws.read("b/out"), ws.at("b") + "\n");
  // A non-zero exit status and a program that cannot be found are both reported as errors.
  EXPECT_NE(errorOf(runBootstrapCommand(ws.at("b"), "sh", {"-c", "exit 3"})), "<ok>");
  EXPECT_NE(errorOf(runBootstrapCommand(ws.at("b"), "zskill-no-such-program", {})), "<ok>");
}

TEST(WriteBootstrapFile, ReplacesAndLeavesNoTemporaryFile) {
  Workspace ws;
  ws.write("a/old.txt", "old", 0644);
  // Replacing resets the mode to 0600, even though the old file was 0644.
  EXPECT_EQ(errorOf(writeBootstrapFile(ws.at("a/old.txt"), "new")), "<ok>");
  EXPECT_EQ(ws.read("a/old.txt"), "new");
  EXPECT_EQ(modeOf(ws.at("a/old.txt")), 0600u);

  // Missing parent directories are created with mode 0755.
  EXPECT_EQ(errorOf(writeBootstrapFile(ws.at("b/c/new.txt"), "x")), "<ok>");
  EXPECT_EQ(modeOf(ws.at("b/c")), 0755u);

  // An empty directory in the way is removed and the rename retried; a non-empty one fails the write.
  fs::create_directories(ws.at("d/empty"));
  EXPECT_EQ(errorOf(writeBootstrapFile(ws.at("d/empty"), "x")), "<ok>");
  EXPECT_EQ(ws.read("d/empty"), "x");
  ws.write("d/full/inner", "keep");
  const Status st = writeBootstrapFile(ws.at("d/full"), "x");
  // The error begins with "remove <path>: " and the directory's contents are left in place.
  EXPECT_TRUE(errorOf(st).starts_with("remove " + ws.at("d/full") + ": ")) << errorOf(st);
  EXPECT_EQ(ws.read("d/full/inner"), "keep");

  for (const auto& e : ws.entries()) EXPECT_EQ(e.find(".zelvo-bootstrap-"), std::string::npos) << e;
}

TEST(WriteBootstrapFile, IfAbsentCreatesOnceWithMode0644) {
  Workspace ws;
  // Creates with mode 0644. A second call succeeds without touching the existing content.
  EXPECT_EQ(errorOf(writeBootstrapFileIfAbsent(ws.at("x/.gitignore"), "one\n")), "<ok>");
  EXPECT_EQ(modeOf(ws.at("x/.gitignore")), 0644u);
  EXPECT_EQ(errorOf(writeBootstrapFileIfAbsent(ws.at("x/.gitignore"), "two\n")), "<ok>");
  EXPECT_EQ(ws.read("x/.gitignore"), "one\n");
}

}  // namespace
}  // namespace zskill::cmd
