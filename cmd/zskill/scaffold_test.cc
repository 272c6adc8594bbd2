// init scaffolding in-process: the starter texts, the argument rules, preserved files and the dependency hooks.
#include "cmd/zskill/scaffold.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/zskill/root.h"
#include "cmd/zskill/skillmeta.h"
#include "cmd/zskill/version.h"
#include "internal/base/hook.h"
#include "internal/sys/temp.h"

namespace zskill::cmd {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with everything under it at the end. It is made
// canonical so that paths built from it compare equal to the resolved paths the scaffold writes
// and prints.
struct TempDir {
  std::string path;
  TempDir() : path(fs::canonical(*sys::makeTempDir("", "scaffold-test-*")).string()) {}
  ~TempDir() { fs::remove_all(path); }
};

// Reads a whole file in binary mode, so the bytes the scaffold wrote are compared exactly, line
// ends included.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lists every non-directory entry relative to dir, in byte order: ".gitignore" (0x2E) sorts before
// "Cargo.toml" (0x43), and "SKILL.md" before "fixtures/...". A missing dir gives an empty list, so
// refusal cases can assert that nothing was created.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The map's keys in its own sorted order, used to state exactly which files a language produces.
template <class M>
std::vector<std::string> keys(const M& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Version 0.6.0, no pinning (the running program is not named zskill), dependency preparation recorded.
struct Env {
  // Every override is undone when the Env goes out of scope, so each test starts from the
  // program's real hooks.
  base::ScopedOverride<std::string> version{buildVersion, "0.6.0"};
  base::ScopedOverride<std::function<Result<std::string>()>> exe{
      executablePath, []() -> Result<std::string> { return std::string("/opt/test/zskill-under-test"); }};
  // Records each hook call as "go <dir>" or "rust <dir>" in call order, so tests can tell which
  // preparation ran, how often and for which directory, without running go or cargo.
  std::vector<std::string> prepared;
  base::ScopedOverride<std::function<Status(const std::string&)>> go{
      prepareGoScaffold, [this](const std::string& dir) -> Status {
        prepared.push_back("go " + dir);
        return {};
      }};
  base::ScopedOverride<std::function<Status(const std::string&)>> rust{
      prepareRustScaffold, [this](const std::string& dir) -> Status {
        prepared.push_back("rust " + dir);
        return {};
      }};
  // Output is captured so the preserved-file messages and the closing guidance can be checked;
  // input stays empty.
  std::istringstream in;
  std::ostringstream out, err;
  IO io{in, out, err};

  // Gives "ok" or the error's message, so each case compares one string.
  std::string run(const std::string& dir, std::string_view language, std::string_view description,
                  std::string_view sdk = "") {
    // Only out is cleared before a run, so out.str() shows the latest run's messages alone.
    out.str("");
    auto st = scaffoldSkill(dir, language, sdk, description, io);
    return st ? std::string("ok") : st.error().message();
  }
};

// scaffoldFiles only produces text. Each language's file set and contents are checked byte for
// byte at version 0.6.0.
TEST(Scaffold, StarterTexts) {
  Env env;
  const auto go = scaffoldFiles("demo", "go", "../zelvo");
  EXPECT_EQ(keys(go), (std::vector<std::string>{"go.mod", "main.go", "skill.json"}));
  // With an SDK path, go.mod also gains a replace line pointing at that path. With an empty path
  // (below), the file ends after the require line.
  EXPECT_EQ(go.at("go.mod"),
            "module demo\n\ngo 1.26.5\n\nrequire github.com/halvorn/zelvo v0.6.0\n\n"
            "replace github.com/halvorn/zelvo => ../zelvo\n");
  EXPECT_EQ(go.at("main.go"),
            "package main\n"
            "\n"
            "import \"github.com/halvorn/zelvo/zelvo\"\n"
            "\n"
            "func main() {\n"
            "\tzelvo.Main(func(ctx *zelvo.Context) (zelvo.Outcome, error) {\n"
            "\t\tanswer := ctx.AskUser(\"confirm-start\", \"Ready to start?\")\n"
            "\t\tif answer != \"yes\" {\n"
            "\t\t\treturn zelvo.Outcome{}, ctx.Refused(\"user declined to start\")\n"
            "\t\t}\n"
            "\t\treturn zelvo.Outcome{}, ctx.Blocked(\"replace the starter workflow and fixture before testing\")\n"
            "\t})\n"
            "}\n");
  // The Go run command uses -mod=readonly, so go run does not rewrite go.mod or go.sum.
  EXPECT_EQ(go.at("skill.json"),
            "{\"version\":1,\"zelvo_version\":\"0.6.0\",\"language\":\"go\",\"run\":[\"go\",\"run\",\"-mod=readonly\","
            "\".\"]}\n");
  EXPECT_EQ(scaffoldFiles("demo", "go", "").at("go.mod"),
            "module demo\n\ngo 1.26.5\n\nrequire github.com/halvorn/zelvo v0.6.0\n");

  // The skill name becomes both the Cargo package name and the --bin argument in skill.json.
  const auto rust = scaffoldFiles("my-skill", "rust", "");
  EXPECT_EQ(keys(rust), (std::vector<std::string>{".gitignore", "Cargo.toml", "skill.json", "src/main.rs"}));
  EXPECT_EQ(rust.at(".gitignore"), "target/\n.zelvo/\n");
  EXPECT_EQ(rust.at("Cargo.toml"),
            "[package]\nname = \"my-skill\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n"
            "zelvoskill = { version = \"=0.6.0\" }\nserde_json = \"1\"\n");
  EXPECT_EQ(rust.at("skill.json"),
            "{\"version\":1,\"zelvo_version\":\"0.6.0\",\"language\":\"rust\",\"run\":[\"cargo\",\"run\",\"--quiet\","
            "\"--bin\",\"my-skill\"]}\n");
  // cargo fmt --check and clippy -D warnings pass on it (tests/cli/rust_test.cc): no unused serde_json import.
  EXPECT_TRUE(rust.at("src/main.rs").starts_with("use zelvoskill::{define_skill, Context, SkillResult};\n\n"));
  // The body between these two ends is not fixed here; only the import line and the entry point
  // are.
  EXPECT_TRUE(rust.at("src/main.rs").ends_with("\n\nfn main() {\n    define_skill(program);\n}\n"));

  // Python and TypeScript give the SDK an explicit yes/no option list for the starter question,
  // unlike Go.
  const auto py = scaffoldFiles("demo", "python", "");
  EXPECT_EQ(keys(py), (std::vector<std::string>{"main.py", "requirements.txt", "skill.json"}));
  EXPECT_EQ(py.at("requirements.txt"), "zelvoskill==0.6.0\n");
  EXPECT_EQ(py.at("main.py"),
            "from zelvoskill import define_skill\n"
            "\n"
            "def program(ctx):\n"
            "    answer = ctx.ask_user(\"confirm-start\", \"Ready to start?\", options=[{\"value\": \"yes\"}, "
            "{\"value\": \"no\"}])\n"
            "    if answer != \"yes\":\n"
            "        ctx.refused(\"user declined to start\")\n"
            "    ctx.blocked(\"replace the starter workflow and fixture before testing\")\n"
            "\n"
            "define_skill(program)\n");
  EXPECT_EQ(py.at("skill.json"),
            "{\"version\":1,\"zelvo_version\":\"0.6.0\",\"language\":\"python\",\"run\":[\"python\",\"main.py\"]}\n");

  const auto ts = scaffoldFiles("demo", "typescript", "");
  EXPECT_EQ(keys(ts), (std::vector<std::string>{"main.ts", "package.json", "skill.json"}));
  EXPECT_EQ(ts.at("package.json"),
            "{\n  \"private\": true,\n  \"type\": \"module\",\n  \"dependencies\": { \"@halvorn/zelvo\": \"0.6.0\" }\n}\n");
  EXPECT_EQ(ts.at("main.ts"),
            "import { defineSkill } from \"@halvorn/zelvo\"\n"
            "\n"
            "defineSkill((ctx) => {\n"
            "  const answer = ctx.askUser(\"confirm-start\", \"Ready to start?\", [\n"
            "    { value: \"yes\" }, { value: \"no\" }\n"
            "  ])\n"
            "  if (answer !== \"yes\") ctx.refused(\"user declined to start\")\n"
            "  ctx.blocked(\"replace the starter workflow and fixture before testing\")\n"
            "})\n");

  // A development build pins 0.0.0 everywhere.
  base::ScopedOverride<std::string> dev(buildVersion, "dev");
  // With a "dev" build and no build information to consult, every generated manifest pins 0.0.0.
  base::ScopedOverride<std::function<std::optional<BuildInfo>()>> info(
      readBuildInfo, []() -> std::optional<BuildInfo> { return std::nullopt; });
  EXPECT_EQ(scaffoldFiles("demo", "python", "").at("requirements.txt"), "zelvoskill==0.0.0\n");
  EXPECT_TRUE(scaffoldFiles("demo", "rust", "").at("Cargo.toml").find("version = \"=0.0.0\"") != std::string::npos);
}

// Each refused case must leave the temporary directory empty, so argument checks happen before
// anything is written.
TEST(Scaffold, RefusalsWriteNothing) {
  Env env;
  TempDir tmp;
  const std::string nameRule =
      "skill directory name must match [a-z0-9]+(-[a-z0-9]+)* and be at most 64 characters";
  const std::string needDescription =
      "--description is required for a new skill; describe what it does and when an agent should use it";
  struct Case {
    std::string dir, language, description, sdk, want;
  };
  // The language is trimmed and lowercased before it is checked, so " JAVA\t" is named as "java".
  // An empty language is refused with empty quotes. A description of only white space counts as
  // missing.
  const Case cases[] = {
      {"demo", "java", "d", "", "unsupported language \"java\"; choose typescript, python, go, or rust"},
      {"demo", " JAVA\t", "d", "", "unsupported language \"java\"; choose typescript, python, go, or rust"},
      {"demo", "", "d", "", "unsupported language \"\"; choose typescript, python, go, or rust"},
      {"demo", "python", "d", "../zelvo", "--sdk is only valid with --language go"},
      {"My_Skill", "python", "d", "", nameRule},
      {std::string(65, 'a'), "python", "d", "", nameRule},
      {"demo/.", "python", "d", "", "ok-name"},  // cleaned: the name is demo
      {"demo", "python", "", "", needDescription},
      {"demo", "python", " \n\t", "", needDescription},
  };
  for (const auto& c : cases) {
    const std::string got = env.run(tmp.path + "/" + c.dir, c.language, c.description, c.sdk);
    // The accepted "demo/." case does write files, so they are removed before the next case checks
    // for an empty directory.
    if (c.want == "ok-name") {
      EXPECT_EQ(got, "ok");
      fs::remove_all(tmp.path + "/demo");
      continue;
    }
    EXPECT_EQ(got, c.want) << c.dir << " " << c.language;
    EXPECT_EQ(filesUnder(tmp.path), std::vector<std::string>{}) << c.dir;
  }
  // A name of exactly 64 characters is accepted, while 65 above is refused.
  EXPECT_EQ(env.run(tmp.path + "/" + std::string(64, 'a'), "python", "d"), "ok");
  // Python has no preparation hook, so even the successful runs leave the record empty.
  EXPECT_TRUE(env.prepared.empty());
}

TEST(Scaffold, PreservesExistingFilesAndPreparesDependencies) {
  Env env;
  TempDir tmp;
  const std::string dir = tmp.path + "/skills/demo";
  // " Rust " is accepted: the language is trimmed and case-folded here as well.
  ASSERT_EQ(env.run(dir, " Rust ", "Demo skill."), "ok");
  // Besides the language files, the scaffold adds SKILL.md and the fixture pair used by zskill
  // test.
  EXPECT_EQ(filesUnder(dir), (std::vector<std::string>{".gitignore", "Cargo.toml", "SKILL.md",
                                                       "fixtures/responses.json", "fixtures/test.json", "skill.json",
                                                       "src/main.rs"}));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/src/main.rs").c_str(), &st), 0);
  // New files are written with mode 0644 and new directories (below) with 0755.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir + "/src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The Rust hook is called once with the directory exactly as it was passed.
  EXPECT_EQ(env.prepared, std::vector<std::string>{"rust " + dir});

  // Second run: every file kept and named in byte order; cargo is not run once Cargo.lock exists.
  std::ofstream(dir + "/Cargo.lock") << "lock";
  // Overwrites a generated file so the second run can show that it keeps existing content.
  std::ofstream(dir + "/Cargo.toml") << "mine";
  // No description is needed now, because SKILL.md already exists and is kept.
  ASSERT_EQ(env.run(dir, "rust", ""), "ok");
  EXPECT_EQ(readFile(dir + "/Cargo.toml"), "mine");
  EXPECT_TRUE(env.out.str().starts_with(
      "init: .gitignore exists, preserved\ninit: Cargo.toml exists, preserved\ninit: SKILL.md exists, preserved\n"
      "init: fixtures/responses.json exists, preserved\ninit: fixtures/test.json exists, preserved\n"
      "init: skill.json exists, preserved\ninit: src/main.rs exists, preserved\n"
      "init: rust skill \"demo\" scaffolded in " + dir + "\n"))
      << env.out.str();
  // Still one call: the Cargo.lock written above stops the Rust preparation on the second run.
  EXPECT_EQ(env.prepared.size(), 1u);

  // Go prepares on every run, also when everything is kept; --sdk changes nothing in an existing go.mod.
  const std::string goDir = tmp.path + "/g";
  ASSERT_EQ(env.run(goDir, "go", "Go skill."), "ok");
  ASSERT_EQ(env.run(goDir, "go", "", "../sdk"), "ok");
  // Go's hook ran on both runs, even though the second kept every file.
  EXPECT_EQ(env.prepared, (std::vector<std::string>{"rust " + dir, "go " + goDir, "go " + goDir}));
  // go.mod was kept from the first run, so the later --sdk path never added a replace line.
  EXPECT_EQ(readFile(goDir + "/go.mod").find("replace"), std::string::npos);

  // A failing preparation is reported as it is; the files stay.
  base::ScopedOverride<std::function<Status(const std::string&)>> failing(
      prepareGoScaffold, [](const std::string&) -> Status {
        // The hook's error is returned unchanged as the scaffold's own error.
        return fail(Error("prepare Go scaffold dependencies: exit status 1"));
      });
  EXPECT_EQ(env.run(tmp.path + "/h", "go", "H."), "prepare Go scaffold dependencies: exit status 1");
  // Files written before the failing preparation stay on disk.
  EXPECT_TRUE(fs::exists(tmp.path + "/h/main.go"));
  // The "next:" guidance is printed only after a successful run.
  EXPECT_EQ(env.out.str().find("next:"), std::string::npos);
}

TEST(Scaffold, ExistingProseSkillAndFrontMatter) {
  Env env;
  TempDir tmp;
  // A prose skill needs no description; its SKILL.md is kept and judged.
  const std::string prose = tmp.path + "/prose";
  fs::create_directories(prose);
  const std::string doc = "---\nname: prose\ndescription: Handles prose.\n---\nBody\n";
  std::ofstream(prose + "/SKILL.md") << doc;
  // TypeScript with no description succeeds because SKILL.md already exists; the code files are
  // still added beside it.
  ASSERT_EQ(env.run(prose, "typescript", ""), "ok");
  EXPECT_EQ(readFile(prose + "/SKILL.md"), doc);
  EXPECT_TRUE(fs::exists(prose + "/main.ts"));

  const std::string other = tmp.path + "/other";
  fs::create_directories(other);
  std::ofstream(other + "/SKILL.md") << "---\nname: not-other\ndescription: Something.\n---\n";
  // The front matter names "not-other" in a directory called other, so validation fails.
  const std::string got = env.run(other, "python", "");
  EXPECT_TRUE(got.starts_with("validate SKILL.md: ")) << got;
  // The code files are written before SKILL.md is validated, so they exist even though the run
  // failed.
  EXPECT_TRUE(fs::exists(other + "/main.py"));

  // A new description with "todo" is written, then refused by the validation.
  const std::string todo = env.run(tmp.path + "/todo", "python", "TODO: describe");
  EXPECT_TRUE(todo.starts_with("validate SKILL.md: ")) << todo;
  EXPECT_TRUE(fs::exists(tmp.path + "/todo/skill.json"));

  // Quotes and line feeds are escaped in the front matter and read back whole.
  const std::string quoted = tmp.path + "/quoted";
  // Surrounding spaces are trimmed, and the quote and line feed are escaped in a double-quoted
  // YAML scalar.
  ASSERT_EQ(env.run(quoted, "python", "  Says \"hi\"\nand more  "), "ok");
  EXPECT_TRUE(readFile(quoted + "/SKILL.md").starts_with("---\nname: quoted\ndescription: \"Says \\\"hi\\\"\\nand more\"\n---\n"))
      << readFile(quoted + "/SKILL.md");
  // Reading the file back through readSkillMetadata proves that the escaping round-trips to the
  // trimmed text.
  auto meta = readSkillMetadata(quoted);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->Description, "Says \"hi\"\nand more");
}

TEST(Scaffold, DefaultLanguage) {
  std::optional<std::string> saved;
  // The caller's own ZELVO_LANGUAGE is saved here and restored after the loop, so the test leaves
  // the environment unchanged.
  if (const char* v = std::getenv("ZELVO_LANGUAGE")) saved = v;
  for (auto [value, want] : std::vector<std::pair<const char*, std::string>>{
           {nullptr, "go"}, {"  ", "go"}, {" python ", "python"}, {"Rust", "Rust"}}) {
    if (value) setenv("ZELVO_LANGUAGE", value, 1);
    else unsetenv("ZELVO_LANGUAGE");
    EXPECT_EQ(defaultLanguage(), want);
  }
  if (saved) setenv("ZELVO_LANGUAGE", saved->c_str(), 1);
  else unsetenv("ZELVO_LANGUAGE");
}

}  // namespace
}  // namespace zskill::cmd
