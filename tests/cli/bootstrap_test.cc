// helper install and its alias bootstrap, run as the built program in a scratch repository with a private HOME and
// a PATH that holds no dependency tool and no coding agent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/cli/harness.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// Runs the built program from the scratch repository's root. HOME and TMPDIR point at a private
// home directory, PATH points at a directory that does not exist, and the listed variables are
// unset, so the host's environment cannot change the outcome.
class Repo : public ScratchRepo {
 public:
  Outcome zskill(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                 std::map<std::string, std::string> env = {}) const {
    RunOptions opts;
    opts.cwd = root();
    opts.input = std::move(input);
    opts.env = {{"HOME", dir.path("home")}, {"PATH", "/nonexistent"}, {"TMPDIR", dir.path("home")}};
    // Applied after the defaults, so a caller can override them, as the Python test does with
    // PATH.
    for (auto& [k, v] : env) opts.env[k] = v;
    opts.unset = {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "ZELVO_LAUNCHER_PATH", "ZELVO_PYTHON", "ZELVO_LANGUAGE"};
    return runZskill(args, opts);
  }

  // Every entry of the repository except .git, relative and sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    // The iteration is recursive. ".git" and everything under it are dropped by name, so only what
    // the program wrote or the test put there is compared.
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      const std::string rel = fs::relative(e.path(), root()).string();
      if (rel != ".git" && !rel.starts_with(".git/")) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

};

// Gives 0 when stat fails, so a missing file fails any mode comparison instead of reading an unset
// struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The exact plan printed for a Go repository: the writes are relative paths in sorted order, and
// the commands single-quote every argument. The builder's absolute directory is b, and the pinned
// runtime under .zelvo/bin runs the checks.
std::string goPlan(const std::string& root) {
  const std::string b = root + "/skills/zelvo-workflow-builder";
  return "helper install plan: language=go root=" + root + "\n"
         "  write .claude/skills/zelvo-workflow-builder/SKILL.md\n"
         "  write .zelvo/.gitignore\n"
         "  write .zelvo/bin/zskill\n"
         "  write .zelvo/bootstrap.json\n"
         "  write skills/zelvo-workflow-builder/SKILL.md\n"
         "  write skills/zelvo-workflow-builder/builder.json\n"
         "  write skills/zelvo-workflow-builder/fixtures/responses.json\n"
         "  write skills/zelvo-workflow-builder/fixtures/test.json\n"
         "  write skills/zelvo-workflow-builder/go.mod\n"
         "  write skills/zelvo-workflow-builder/go.sum\n"
         "  write skills/zelvo-workflow-builder/main.go\n"
         "  write skills/zelvo-workflow-builder/skill.json\n"
         "  run   cd '" + b + "' && go 'mod' 'tidy'\n"
         "  run   .zelvo/bin/zskill 'doctor' '" + b + "' '--root' '" + root + "' '--test'\n"
         "  run   .zelvo/bin/zskill 'register' '" + b + "' '--root' '" + root + "' '--agent' 'claude-code'\n"
         "  run   .zelvo/bin/zskill 'doctor' '" + b + "' '--root' '" + root +
         "' '--agent' 'claude-code' '--test'\n";
}

// Four ways to stop before applying. The two --dry-run forms, where --yes and the "y" on input do
// not override the dry run, and two declines: no input at all and "n". Each prints the plan and
// its tail, exits 0 and leaves only go.mod.
TEST(HelperInstall, DryRunAndDeclinedPrintThePlanAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string tail;
  };
  // The prompt ends without a newline, so the cancel message follows on the same line.
  const std::vector<Case> cases = {
      {{"helper", "install", "--agent", "claude-code", "--dry-run"}, std::nullopt,
       "helper: dry run complete; no files changed\n"},
      {{"bootstrap", "--dry-run", "--yes", "--agent=claude-code"}, "y\n",
       "helper: dry run complete; no files changed\n"},
      {{"helper", "install", "--agent", "claude-code"}, std::nullopt,
       "Apply this helper install plan? [y/N] helper: cancelled; no files changed\n"},
      {{"bootstrap", "--agent", "claude-code"}, "n\n",
       "Apply this helper install plan? [y/N] helper: cancelled; no files changed\n"},
  };
  for (const auto& c : cases) {
    Repo repo;
    repo.write("go.mod", "module x\n");
    Outcome r = repo.zskill(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, goPlan(repo.root()) + c.tail);
    EXPECT_EQ(repo.entries(), std::vector<std::string>{"go.mod"});
  }
}

// Both go.mod and package.json are present, so detection finds two languages. Only the case
// without --language gets the ambiguity error; an explicit unsupported language is rejected before
// that. Usage errors print the flag summary before zskill's own line.
TEST(HelperInstall, ArgumentAndOptionErrorsEndWithStatusOne) {
  const std::string summary =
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
      "    \tapply the printed plan without prompting\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"helper", "install", "extra"}, "zskill: helper install takes no positional arguments\n"},
      {{"helper", "install", "--language", "go", "extra"}, "zskill: helper install takes no positional arguments\n"},
      {{"bootstrap", "-h"}, summary + "zskill: flag: help requested\n"},
      {{"helper", "install", "--bogus"},
       "flag provided but not defined: -bogus\n" + summary + "zskill: flag provided but not defined: -bogus\n"},
      {{"helper", "install", "--language", "cobol", "--agent", "claude-code"},
       "zskill: unsupported language \"cobol\"; choose typescript, python, go, or rust\n"},
      {{"helper", "install", "--agent", "claude-code"},
       "zskill: multiple project languages detected (typescript, go); pass --language explicitly\n"},
  };
  for (const auto& c : cases) {
    Repo repo;
    repo.write("go.mod", "module x\n");
    repo.write("package.json", "{}\n");
    Outcome r = repo.zskill(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(repo.entries(), (std::vector<std::string>{"go.mod", "package.json"}));
  }
}

// A file already at the adapter path with the user's own content is refused with status 1 before
// anything is written: the tree and the file stay as they were.
TEST(HelperInstall, UserOwnedAdapterRefusedBeforeAnyWrite) {
  Repo repo;
  repo.write(".claude/skills/zelvo-workflow-builder/SKILL.md", "# my own skill\n");
  const auto before = repo.entries();
  Outcome r = repo.zskill({"helper", "install", "--language", "typescript", "--agent", "claude-code", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zskill: refusing to overwrite user-owned agent skill " +
                       repo.path(".claude/skills/zelvo-workflow-builder/SKILL.md") + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(repo.entries(), before);
  EXPECT_EQ(repo.read(".claude/skills/zelvo-workflow-builder/SKILL.md"), "# my own skill\n");
}

// Without go on PATH the application completes (profile, builder files, pinned runtime) and the dependency
// command then fails; no adapter is written and the closing lines are not printed.
TEST(HelperInstall, YesWritesEverythingThenMissingToolFailsThePreparation) {
  Repo repo;
  repo.write("go.mod", "module x\n");
  Outcome r = repo.zskill({"helper", "install", "--agent", "claude-code", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zskill: prepare workflow-builder dependencies: exec: \"go\": executable file not found in $PATH\n");
  const Outcome version = runZskill({"version"});
  // Skips the first 7 characters of the version output and takes the text up to the next space as
  // the version.
  const std::string v = version.out.substr(7, version.out.find(' ', 7) - 7);
  EXPECT_EQ(r.out, goPlan(repo.root()) + "init: pinned Zelvo " + v + " at " + repo.path(".zelvo/bin/zskill") + "\n");

  // A version made only of digits and dots is recorded as it is; any other, e.g. "1.4.0-dev", is
  // recorded as "0.0.0".
  const bool exact = v.find_first_not_of("0123456789.") == std::string::npos;
  EXPECT_EQ(repo.read(".zelvo/bootstrap.json"), "{\n"
                                                "  \"version\": 1,\n"
                                                "  \"zelvo_version\": \"" + (exact ? v : "0.0.0") + "\",\n"
                                                "  \"language\": \"go\",\n"
                                                "  \"launcher_profile\": \"repository-runtime\",\n"
                                                "  \"agents\": [\n"
                                                "    \"claude-code\"\n"
                                                "  ]\n"
                                                "}\n");
  // The profile is private (0600), the ".gitignore" of "*" keeps everything under .zelvo out of
  // version control, and the pinned runtime is executable (0755) and a byte-for-byte copy of the
  // built program.
  EXPECT_EQ(modeOf(repo.path(".zelvo/bootstrap.json")), 0600u);
  EXPECT_EQ(repo.read(".zelvo/.gitignore"), "*\n");
  EXPECT_EQ(modeOf(repo.path(".zelvo/bin/zskill")), 0755u);
  std::ifstream binary(zskillPath(), std::ios::binary);
  std::ostringstream bytes;
  bytes << binary.rdbuf();
  EXPECT_TRUE(repo.read(".zelvo/bin/zskill") == bytes.str()) << "the pinned runtime is not a copy of the program";
  for (const std::string name : {"SKILL.md", "builder.json", "fixtures/responses.json", "fixtures/test.json",
                                 "go.mod", "main.go", "skill.json"}) {
    EXPECT_TRUE(repo.exists("skills/zelvo-workflow-builder/" + name)) << name;
    EXPECT_EQ(modeOf(repo.path("skills/zelvo-workflow-builder/" + name)), 0600u) << name;
  }
  // The generated marker in the builder's SKILL.md is what lets the later run accept these files
  // as its own.
  EXPECT_NE(repo.read("skills/zelvo-workflow-builder/SKILL.md").find("generated-by: zskill-bootstrap"),
            std::string::npos);
  EXPECT_FALSE(repo.exists(".claude"));

  // Running it again is the recovery: the builder is now owned and accepted.
  Outcome again = repo.zskill({"bootstrap", "--agent", "claude-code", "--dry-run"});
  EXPECT_EQ(again.status, 0) << again.err;
}

// The whole road with nothing replaced: a Python builder needs no dependency command, so the fixture test, the
// registration and the adapter check all run for real against the stand-in SDK.
TEST(HelperInstall, PythonBuilderInstallsEndToEnd) {
  Repo repo;
  // PYTHONPATH points at the test SDK in the source tree and ZELVO_PYTHON names the interpreter.
  // PATH gets the system directories, replacing the default "/nonexistent", while dependency tools
  // stay out of it.
  const std::map<std::string, std::string> env = {
      {"PYTHONPATH", std::string(ZSKILL_SOURCE_DIR) + "/tests/sdk/python"},
      {"ZELVO_PYTHON", "/usr/bin/python3"},
      {"PATH", "/usr/bin:/bin"}};
  // The agents are given as "codex,claude-code" and "Yes" answers the prompt.
  Outcome r = repo.zskill({"helper", "install", "--language", "python", "--agent", "codex,claude-code"}, "Yes\n", env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The plan's check command names the agents as claude-code then codex, and runs a plain "zskill"
  // rather than the pinned copy under .zelvo/bin.
  const std::string prompt = "  run   zskill 'doctor' '" + repo.path("skills/zelvo-workflow-builder") + "' '--root' '" +
                             repo.root() + "' '--agent' 'claude-code' '--agent' 'codex' '--test'\n" +
                             "Apply this helper install plan? [y/N] ";
  EXPECT_NE(r.out.find(prompt), std::string::npos) << r.out;
  // The registration lines follow the order the agents were given, codex first.
  EXPECT_NE(r.out.find("registered: codex                  .agents/skills/zelvo-workflow-builder/SKILL.md\n"
                       "registered: claude-code            .claude/skills/zelvo-workflow-builder/SKILL.md\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(kHelperReady)) << r.out;
  for (const std::string rel : {".agents/skills/zelvo-workflow-builder/SKILL.md",
                                ".claude/skills/zelvo-workflow-builder/SKILL.md"})
    EXPECT_NE(repo.read(rel).find("<!-- generated-by: zskill; source: skills/zelvo-workflow-builder;"),
              std::string::npos)
        << rel;
  // No pinned runtime is written for the Python builder, and no fixture directory is left beside
  // it.
  EXPECT_FALSE(repo.exists(".zelvo/bin/zskill"));
  EXPECT_FALSE(repo.exists("skills/zelvo-workflow-builder-fixture"));
}

}  // namespace
}  // namespace zskill::clitest
