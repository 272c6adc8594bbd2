// The init verb end to end: option errors, the starter files, pinning of the running zskill into the repository,
// the launcher printed in SKILL.md and the closing lines, and the dependency preparation commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// The version the build expects the binary to report; it appears in every pinned line and in the
// Python requirements pin, so a binary reporting anything else fails these tests.
const std::string kVersion = ZSKILL_EXPECTED_VERSION;

// Expected standard error for help and for flag errors: help exits 0 with only this text, while an
// unknown or incomplete flag exits 2 with its own error line first.
const std::string kInitHelp =
    "Usage of init:\n"
    "  -description string\n"
    "    \twhat the skill does and when an agent should use it\n"
    "  -language string\n"
    "    \tworkflow language: typescript, python, go, or rust (default \"go\")\n"
    "  -sdk string\n"
    "    \tfilesystem path to the zelvo module (written as a go.mod replace directive)\n";

// Expected for both "." and "My_Skill": the name is taken from the last path component
// (skills/demo yields demo), so "." and the uppercase-with-underscore name both break the pattern.
const std::string kNameRule =
    "zskill: skill directory name must match [a-z0-9]+(-[a-z0-9]+)* and be at most 64 characters\n";

// The 07777 mask keeps permission, setuid, setgid and sticky bits. A failed stat returns 0, so a
// missing file fails an expected 0644 or 0755 instead of throwing.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A workspace with stand-ins for go and cargo on PATH that record where and how they were run.
class Workspace {
 public:
  Workspace() {
    dir.write("fakebin/go", "#!/bin/sh\necho \"go $* in $PWD\" >> \"$TOOL_LOG\"\n", 0755);
    dir.write("fakebin/cargo", "#!/bin/sh\necho \"cargo $* in $PWD\" >> \"$TOOL_LOG\"\n", 0755);
  }

  Outcome zskill(const std::vector<std::string>& args, const std::string& cwd = "",
                 std::map<std::string, std::string> env = {}, const std::string& program = zskillPath()) {
    RunOptions opts;
    opts.cwd = cwd.empty() ? dir.path() : cwd;
    const char* path = std::getenv("PATH");
    opts.env = {{"PATH", dir.path("fakebin") + ":" + (path ? path : "/usr/bin:/bin")},
                {"TOOL_LOG", dir.path("tools.log")}};
    for (auto& [k, v] : env) opts.env[k] = v;
    // Inherited settings for the default language and launcher are removed so the caller's shell
    // cannot change what init prints; a test that passes either variable in env is dropped from
    // this removal list.
    opts.unset = {"ZELVO_LANGUAGE", "ZELVO_LAUNCHER_PATH"};
    for (const auto& [k, v] : env) std::erase(opts.unset, k);
    return runProgram(program, args, opts);
  }
  std::string tools() const { return dir.exists("tools.log") ? dir.read("tools.log") : ""; }

  TempDir dir;
};

// Expected SKILL.md text. description is passed as it appears in the front matter, already quoted.
// The run line is indented with four spaces and the respond line with a tab; for example,
// skillDocument("demo", "\"Runs the demo.\"", ".zelvo/bin/zskill", "'skills/demo'") contains "
// .zelvo/bin/zskill run 'skills/demo'".
std::string skillDocument(const std::string& name, const std::string& description, const std::string& launcher,
                          const std::string& arg) {
  return "---\nname: " + name + "\ndescription: " + description +
         "\n---\n\nRun:\n\n    " + launcher + " run " + arg +
         "\n\nFollow each returned operation exactly. Answer it directly:\n\n\t" + launcher +
         " respond <run-id> --value <answer> --skill " + arg + "\n\nDo not skip an operation or invent a response.\n";
}

// Expected closing lines: dir is the directory as typed, while launcher and the quoted arg fill
// the doctor and register commands. For example, closing("go", "demo", "demo", "zskill", "'demo'")
// ends with "then: zskill register 'demo'\n".
std::string closing(const std::string& language, const std::string& name, const std::string& dir,
                    const std::string& launcher, const std::string& arg) {
  return "init: " + language + " skill \"" + name + "\" scaffolded in " + dir +
         "\nnext: replace the starter program and fixtures with the described workflow\ntest: " + launcher +
         " doctor " + arg + " --test\nthen: " + launcher + " register " + arg + "\n";
}

// Every case must leave standard output empty. After all cases, no skill directory, no .zelvo and
// no tool log may exist, which proves each rejection happens before anything is written.
TEST(InitVerb, OptionsAndArgumentRules) {
  Workspace w;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Flags may follow the positional directory ("demo --help"). Flag-parsing failures exit 2, while
  // checks on the directory, language, --sdk and --description exit 1.
  const Case cases[] = {
      {{"init", "-h"}, 0, kInitHelp},
      {{"init", "demo", "--help"}, 0, kInitHelp},
      {{"init", "--bogus", "demo"}, 2, "flag provided but not defined: -bogus\n" + kInitHelp},
      {{"init", "--language"}, 2, "flag needs an argument: -language\n" + kInitHelp},
      {{"init"}, 1, "zskill: init takes exactly one directory\n"},
      {{"init", "a", "b", "--description", "d"}, 1, "zskill: init takes exactly one directory\n"},
      {{"init", "--description", "d", "demo", "extra"}, 1, "zskill: init takes exactly one directory\n"},
      {{"init", "demo", "--language", "java", "--description", "d"}, 1,
       "zskill: unsupported language \"java\"; choose typescript, python, go, or rust\n"},
      {{"init", "demo", "--language", "python", "--sdk", "../z", "--description", "d"}, 1,
       "zskill: --sdk is only valid with --language go\n"},
      {{"init", ".", "--description", "d"}, 1, kNameRule},
      {{"init", "My_Skill", "--description", "d"}, 1, kNameRule},
      {{"init", "demo"}, 1,
       "zskill: --description is required for a new skill; describe what it does and when an agent should use "
       "it\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = w.zskill(c.args);
    // The last argument labels each failure so the failing case can be identified.
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_FALSE(w.dir.exists("demo"));
  EXPECT_FALSE(w.dir.exists(".zelvo"));
  EXPECT_EQ(w.tools(), "");
}

// From a repository root: the running zskill is pinned, SKILL.md and the guidance use it, go mod tidy runs in the
// skill directory; a second run keeps every file.
TEST(InitVerb, GoSkillInARepositoryPinsTheRuntime) {
  Workspace w;
  w.dir.mkdir("repo/.git");
  const std::string repo = w.dir.path("repo");
  // repo/.git marks repo as a repository root, and init is run from that root.
  const Outcome r = w.zskill({"init", "skills/demo", "--language", "go", "--description", "Runs the demo."}, repo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "init: pinned Zelvo " + kVersion + " at .zelvo/bin/zskill\n" +
                       closing("go", "demo", "skills/demo", ".zelvo/bin/zskill", "'skills/demo'"));

  // The binary under test is read byte for byte. Asserting it is non-empty stops two failed reads
  // from comparing equal, and EXPECT_TRUE keeps a mismatch from printing the binary contents.
  std::ifstream running(zskillPath(), std::ios::binary);
  const std::string runningBytes((std::istreambuf_iterator<char>(running)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(runningBytes.empty());
  EXPECT_TRUE(w.dir.read("repo/.zelvo/bin/zskill") == runningBytes);
  // The pinned runtime must be executable; the "*" .gitignore makes version control ignore
  // everything under .zelvo.
  EXPECT_EQ(modeOf(repo + "/.zelvo/bin/zskill"), 0755u);
  EXPECT_EQ(w.dir.read("repo/.zelvo/.gitignore"), "*\n");
  EXPECT_EQ(modeOf(repo + "/.zelvo/.gitignore"), 0644u);
  EXPECT_EQ(w.dir.read("repo/skills/demo/SKILL.md"),
            skillDocument("demo", "\"Runs the demo.\"", ".zelvo/bin/zskill", "'skills/demo'"));
  // The starter fixture scripts "yes" for the confirm-start operation.
  EXPECT_EQ(w.dir.read("repo/skills/demo/fixtures/responses.json"), "{\n  \"confirm-start\": {\"value\": \"yes\"}\n}\n");
  EXPECT_EQ(w.dir.read("repo/skills/demo/fixtures/test.json"),
            "{\n  \"version\": 1,\n  \"setup\": [],\n  \"after_response\": {},\n  \"teardown\": []\n}\n");
  for (const char* f : {"go.mod", "main.go", "skill.json", "SKILL.md"})
    EXPECT_EQ(modeOf(repo + "/skills/demo/" + f), 0644u) << f;
  EXPECT_EQ(w.tools(), "go mod tidy in " + repo + "/skills/demo\n");

  // No --description is needed because the skill already exists. Every starter file is reported as
  // preserved, in the order shown, which is byte order of the relative paths (uppercase SKILL.md
  // before fixtures/), and the runtime is pinned again.
  const Outcome again = w.zskill({"init", "skills/demo", "--language", "go"}, repo);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "init: pinned Zelvo " + kVersion + " at .zelvo/bin/zskill\n"
                       "init: SKILL.md exists, preserved\n"
                       "init: fixtures/responses.json exists, preserved\n"
                       "init: fixtures/test.json exists, preserved\n"
                       "init: go.mod exists, preserved\n"
                       "init: main.go exists, preserved\n"
                       "init: skill.json exists, preserved\n" +
                       closing("go", "demo", "skills/demo", ".zelvo/bin/zskill", "'skills/demo'"));
  // go mod tidy runs on every init, so the log now holds two identical lines.
  EXPECT_EQ(w.tools(), "go mod tidy in " + repo + "/skills/demo\ngo mod tidy in " + repo + "/skills/demo\n");
}

TEST(InitVerb, GuidanceWithoutARepositoryRuntime) {
  Workspace w;
  // Outside any repository: nothing pinned, zskill and the directory as typed.
  w.dir.mkdir("loose");
  // The loose directory has no .git, so the launcher is the bare program name and the argument is
  // the directory as typed.
  Outcome r = w.zskill({"init", "demo", "--description", "Loose."}, w.dir.path("loose"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, closing("go", "demo", "demo", "zskill", "'demo'"));
  EXPECT_FALSE(w.dir.exists("loose/.zelvo"));

  // From a subdirectory of a repository with a relative directory the upward search stops at the current one.
  w.dir.mkdir("repo/.git");
  // repo/sub has no .git of its own, and since the upward search stops at the current directory no
  // repository is found, so nothing is pinned.
  w.dir.mkdir("repo/sub");
  r = w.zskill({"init", "demo", "--description", "Sub."}, w.dir.path("repo/sub"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, closing("go", "demo", "demo", "zskill", "'demo'"));
  EXPECT_FALSE(w.dir.exists("repo/.zelvo"));

  // Run by the repository's own runtime: its launcher and the path from the root, and nothing pinned again.
  fs::create_directories(w.dir.path("repo/.zelvo/bin"));
  // The copy in the repository becomes the program that is run, via the last argument of zskill.
  fs::copy_file(zskillPath(), w.dir.path("repo/.zelvo/bin/zskill"));
  r = w.zskill({"init", "other", "--description", "Other."}, w.dir.path("repo/sub"), {},
               w.dir.path("repo/.zelvo/bin/zskill"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The closing line shows "other" as typed, but the commands use 'sub/other', the skill's path
  // from the repository root.
  EXPECT_EQ(r.out, closing("go", "other", "other", ".zelvo/bin/zskill", "'sub/other'"));
  EXPECT_EQ(w.dir.read("repo/sub/other/SKILL.md"),
            skillDocument("other", "\"Other.\"", ".zelvo/bin/zskill", "'sub/other'"));
  // No .gitignore appears because nothing was pinned by this run.
  EXPECT_FALSE(w.dir.exists("repo/.zelvo/.gitignore"));

  // From the repository root the upward search gives the relative root ".": its runtime path differs from the
  // running one as written, so the runtime is copied onto itself and the pin is reported.
  r = w.zskill({"init", "skills/third", "--description", "Third."}, w.dir.path("repo"), {},
               w.dir.path("repo/.zelvo/bin/zskill"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "init: pinned Zelvo " + kVersion + " at .zelvo/bin/zskill\n" +
                       closing("go", "third", "skills/third", ".zelvo/bin/zskill", "'skills/third'"));
  // Because the copy was reported as pinned, the .gitignore is now written and the runtime keeps
  // mode 0755.
  EXPECT_EQ(w.dir.read("repo/.zelvo/.gitignore"), "*\n");
  EXPECT_EQ(modeOf(w.dir.path("repo/.zelvo/bin/zskill")), 0755u);
}

TEST(InitVerb, RustPythonAndTypeScript) {
  Workspace w;
  w.dir.mkdir("repo/.git");
  const std::string repo = w.dir.path("repo");
  // " Rust " is accepted and printed as rust, so the language value is trimmed and lowercased.
  Outcome r = w.zskill({"init", "skills/crab", "--language", " Rust ", "--description", "Crab."}, repo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "init: pinned Zelvo " + kVersion + " at .zelvo/bin/zskill\n" +
                       closing("rust", "crab", "skills/crab", ".zelvo/bin/zskill", "'skills/crab'"));
  // Unlike go mod tidy, cargo runs from the working directory of init and points at the manifest
  // with a path relative to it.
  EXPECT_EQ(w.tools(), "cargo generate-lockfile --manifest-path skills/crab/Cargo.toml in " + repo + "\n");
  for (const char* f : {".gitignore", "Cargo.toml", "src/main.rs", "skill.json", "SKILL.md"})
    EXPECT_TRUE(w.dir.exists("repo/skills/crab/" + std::string(f))) << f;
  // With a Cargo.lock cargo is not run again.
  w.dir.write("repo/skills/crab/Cargo.lock", "");
  // No description is needed for an existing skill; since Cargo.lock now exists, the log must be
  // unchanged.
  r = w.zskill({"init", "skills/crab", "--language", "rust"}, repo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w.tools(), "cargo generate-lockfile --manifest-path skills/crab/Cargo.toml in " + repo + "\n");

  // ZELVO_LANGUAGE chooses the default; Python and TypeScript always use their default launchers.
  r = w.zskill({"init", "skills/py", "--description", "Py."}, repo, {{"ZELVO_LANGUAGE", " python "}});
  // ZELVO_LANGUAGE is also trimmed: " python " selects python.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, closing("python", "py", "skills/py", "python -m zelvoskill", "'skills/py'"));
  // The starter requirements pin the Python package to exactly the expected version.
  EXPECT_EQ(w.dir.read("repo/skills/py/requirements.txt"), "zelvoskill==" + kVersion + "\n");
  // The starter program and its fixture fit together: the scripted "yes" leads to the blocked outcome.
  r = w.zskill({"test", "skills/py"}, repo, {{"PYTHONPATH", pythonSDKPath()}});
  // The exit status is left unchecked; only the reached outcome and the starter warning on
  // standard error are asserted.
  EXPECT_NE(r.out.find("reached blocked"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("replace the starter workflow and fixture before testing"), std::string::npos) << r.err;
  // TypeScript names the skill's own package, the directory as typed, and forbids npm to fetch one.
  r = w.zskill({"init", "skills/ts", "--language", "typescript", "--description", "Ts."}, repo);
  ASSERT_EQ(r.status, 0) << r.err;
  // The directory is passed to npm single-quoted, and --no stops npm from fetching a package that
  // is not installed.
  EXPECT_EQ(r.out, closing("typescript", "ts", "skills/ts", "npm --prefix 'skills/ts' exec --no -- zskill",
                           "'skills/ts'"));
  EXPECT_EQ(w.dir.read("repo/skills/ts/SKILL.md"),
            skillDocument("ts", "\"Ts.\"", "npm --prefix 'skills/ts' exec --no -- zskill", "'skills/ts'"));
  EXPECT_TRUE(w.dir.exists("repo/skills/ts/main.ts"));
  // Shell quoting of a path containing an apostrophe: close the quote, emit a double-quoted
  // apostrophe, reopen. For example, it's here/ts becomes 'it'"'"'s here/ts'.
  const std::string quoted = R"('it'"'"'s here/ts')";
  r = w.zskill({"init", "it's here/ts", "--language", "typescript", "--description", "Ts."}, repo);
  ASSERT_EQ(r.status, 0) << r.err;
  // The name is still ts, the last component, even though the directory contains a space and an
  // apostrophe.
  EXPECT_EQ(r.out, closing("typescript", "ts", "it's here/ts", "npm --prefix " + quoted + " exec --no -- zskill",
                           quoted));
  EXPECT_EQ(w.dir.read("repo/it's here/ts/SKILL.md"),
            skillDocument("ts", "\"Ts.\"", "npm --prefix " + quoted + " exec --no -- zskill", quoted));
  // Neither go nor cargo ran for the Python or TypeScript skills, nor for the test run, so the log
  // still holds only the first cargo line.
  EXPECT_EQ(w.tools(), "cargo generate-lockfile --manifest-path skills/crab/Cargo.toml in " + repo + "\n");
}

}  // namespace
}  // namespace zskill::clitest
