/*
 * Tests renderBootstrapSkill in two ways. Direct checks cover the file names per language, the
 * embedded programs, the SKILL.md text and launchers, and several fixed files byte for byte. The
 * PythonBuilderRun fixture writes the rendered Python builder into a temporary directory and
 * drives it through runMain's test verb. Each scripted case there overwrites the responses and
 * builder.json before one run, then checks the output text and whether the exit status is zero.
 * The fixture saves PATH and PYTHONPATH before changing them and restores them after each test.
 */
#include "cmd/zskill/builder_skill.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zskill/entry.h"
#include "cmd/zskill/version.h"
#include "internal/sys/temp.h"

namespace zskill::cmd {
namespace {

// Version is set to 1 so every rendered profile has the same fixed value; the other two fields
// come from the caller.
bootstrapProfile profile(std::string version, std::vector<std::string> agents) {
  bootstrapProfile p;
  p.Version = 1;
  p.ZelvoVersion = std::move(version);
  p.Agents = std::move(agents);
  return p;
}

// Splits on newlines with getline, so a final newline yields no empty last element; that is why a
// 36-line document ending in a newline gives 36 entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the keys in the map's byte order, so the expected lists below must follow that order.
std::vector<std::string> names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [name, _] : files) out.push_back(name);
  return out;
}

TEST(RenderBootstrapSkill, FileSetPerLanguage) {
  struct Case {
    std::string language;
    std::vector<std::string> own;  // besides the five common files, in byte order with them
  };
  // Each list has the four files every language shares, plus skill.json, in byte order with the
  // language's own files; for example go.mod sorts before main.go.
  const Case cases[] = {
      {"typescript", {"SKILL.md", "builder.json", "fixtures/responses.json", "fixtures/test.json", "main.ts",
                      "package.json", "skill.json"}},
      {"python", {"SKILL.md", "builder.json", "fixtures/responses.json", "fixtures/test.json", "main.py",
                  "requirements.txt", "skill.json"}},
      {"go", {"SKILL.md", "builder.json", "fixtures/responses.json", "fixtures/test.json", "go.mod", "main.go",
              "skill.json"}},
  };
  for (const auto& c : cases) {
    auto files = renderBootstrapSkill(c.language, profile("0.6.0", {"codex"}));
    ASSERT_TRUE(files) << c.language;
    EXPECT_EQ(names(*files), c.own) << c.language;
  }
  // Rust is checked on its own because it adds .gitignore and places its program under src/.
  auto rust = renderBootstrapSkill("rust", profile("0.6.0", {"codex"}));
  ASSERT_TRUE(rust);
  EXPECT_EQ(names(*rust), (std::vector<std::string>{".gitignore", "Cargo.toml", "SKILL.md", "builder.json",
                                                     "fixtures/responses.json", "fixtures/test.json", "skill.json",
                                                     "src/main.rs"}));
  EXPECT_EQ(rust->at(".gitignore"), "target/\n.zelvo/\n");

  // An unknown language, an empty name and a name that differs only in case are all rejected, each
  // with its name in double quotes in the message.
  for (const char* bad : {"java", "", "Go"}) {
    auto r = renderBootstrapSkill(bad, profile("0.6.0", {}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unsupported language \"" + std::string(bad) + "\"");
  }
}

TEST(RenderBootstrapSkill, ProgramsAreCompiledIn) {
  const std::pair<const char*, const char*> programs[] = {
      {"typescript", "main.ts"}, {"python", "main.py"}, {"go", "main.go"}, {"rust", "src/main.rs"}};
  for (const auto& [language, file] : programs) {
    auto files = renderBootstrapSkill(language, profile("1.0.0", {}));
    ASSERT_TRUE(files);
    const std::string& text = files->at(file);
    // The size floor shows each program is the full embedded text rather than something short or
    // empty.
    EXPECT_GT(text.size(), 8000u) << file;
    // The same markers must occur in all four programs; the last one holds a literal backslash-n
    // pair as it appears in the program's source text.
    for (const char* needle : {"select-mode", "verify-workflow-retry-", "the workflow still fails after two repair "
                               "attempts", "printf fixture-adapters-ok", "\\n\\nApply this plan?"})
      EXPECT_NE(text.find(needle), std::string::npos) << file << ": " << needle;
  }
}

TEST(RenderBootstrapSkill, SkillDocumentAndLaunchers) {
  auto py = renderBootstrapSkill("python", profile("0.6.0", {}));
  ASSERT_TRUE(py);
  // With version 0.6.0 this launcher is 37 bytes long.
  const std::string launcher = "uvx --from 'zelvoskill==0.6.0' zskill";
  const std::string& doc = py->at("SKILL.md");
  // The template is 1,568 bytes with its three placeholders in place.
  EXPECT_EQ(doc.size(), 1568 - 3 * 2 + 5 + 2 * launcher.size());
  auto l = lines(doc);
  // The split gives 36 lines with no empty last element; the next check confirms the document
  // still ends in a newline.
  ASSERT_EQ(l.size(), 36u);
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_EQ(l[0], "---");
  EXPECT_EQ(l[1], "name: zelvo-workflow-builder");
  EXPECT_EQ(l[5], "<!-- generated-by: zskill-bootstrap; version: 0.6.0 -->");
  EXPECT_EQ(l[9], "    " + launcher + " run 'skills/zelvo-workflow-builder'");
  EXPECT_EQ(l[13], "    " + launcher + " respond <run-id> --value <answer> --skill 'skills/zelvo-workflow-builder'");
  EXPECT_EQ(l[27], "    C = clauses(S)");
  EXPECT_EQ(l[35], "log. It is not a generated destination file.");

  // The launcher alone differs between languages. Here the typescript one appears in the run line
  // (index 9) and the go one in the respond line (index 13).
  auto ts = renderBootstrapSkill("typescript", profile("0.6.0", {}));
  ASSERT_TRUE(ts);
  EXPECT_EQ(lines(ts->at("SKILL.md"))[9],
            "    npm --prefix 'skills/zelvo-workflow-builder' exec --no -- zskill run 'skills/zelvo-workflow-builder'");
  auto go = renderBootstrapSkill("go", profile("0.6.0", {}));
  ASSERT_TRUE(go);
  EXPECT_EQ(lines(go->at("SKILL.md"))[13],
            "    .zelvo/bin/zskill respond <run-id> --value <answer> --skill 'skills/zelvo-workflow-builder'");

  // A quote in the version is kept inside the launcher's single-quoted word.
  auto odd = renderBootstrapSkill("python", profile("1'2", {}));
  ASSERT_TRUE(odd);
  // The single quote in the version becomes '\'' inside the shell word, and JSON escaping then
  // doubles that backslash, hence four backslashes in this C++ literal.
  EXPECT_NE(odd->at("builder.json").find("\"launcher\": \"uvx --from 'zelvoskill==1'\\\\''2' zskill\""),
            std::string::npos)
      << odd->at("builder.json");
}

TEST(RenderBootstrapSkill, FixedFiles) {
  auto files = renderBootstrapSkill("python", profile("0.0.0", {"claude-code", "codex"}));
  ASSERT_TRUE(files);
  // Keys come out in the field table's order with two-space indentation and a final newline;
  // agents keeps the profile's order.
  EXPECT_EQ(files->at("builder.json"),
            "{\n"
            "  \"agents\": [\n"
            "    \"claude-code\",\n"
            "    \"codex\"\n"
            "  ],\n"
            "  \"language\": \"python\",\n"
            "  \"launcher\": \"uvx --from 'zelvoskill==0.0.0' zskill\",\n"
            "  \"version\": 1,\n"
            "  \"zelvo_version\": \"0.0.0\"\n"
            "}\n");
  EXPECT_EQ(files->at("fixtures/test.json"),
            "{\n  \"version\": 1,\n  \"setup\": [],\n  \"after_response\": {},\n  \"teardown\": []\n}\n");
  // Fixes both constant fixture files by size; responses.json is compared only by length.
  EXPECT_EQ(files->at("fixtures/test.json").size(), 76u);
  EXPECT_EQ(files->at("fixtures/responses.json").size(), 1034u);
  EXPECT_EQ(files->at("skill.json"),
            "{\"version\":1,\"zelvo_version\":\"0.0.0\",\"language\":\"python\",\"run\":[\"python\",\"main.py\"]}\n");
  EXPECT_EQ(files->at("requirements.txt"), "zelvoskill==0.0.0\n");

  auto empty = renderBootstrapSkill("go", profile("0.6.0", {}));
  ASSERT_TRUE(empty);
  // An empty agents list is encoded as an empty array on one line.
  EXPECT_NE(empty->at("builder.json").find("\"agents\": [],\n"), std::string::npos) << empty->at("builder.json");
  EXPECT_EQ(empty->at("go.mod"), "module zelvo-workflow-builder\n\ngo 1.26.5\n\nrequire github.com/halvorn/zelvo v0.6.0\n");
  EXPECT_EQ(empty->at("skill.json"),
            "{\"version\":1,\"zelvo_version\":\"0.6.0\",\"language\":\"go\",\"run\":[\"go\",\"run\",\"-mod=readonly\","
            "\".\"]}\n");
  auto ts = renderBootstrapSkill("typescript", profile("0.6.0", {}));
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->at("package.json"),
            "{\n  \"private\": true,\n  \"type\": \"module\",\n  \"dependencies\": { \"@halvorn/zelvo\": \"0.6.0\" }\n}\n");
  auto rs = renderBootstrapSkill("rust", profile("0.6.0", {}));
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->at("Cargo.toml"),
            "[package]\nname = \"zelvo-workflow-builder\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n"
            "zelvoskill = { version = \"=0.6.0\" }\nserde_json = \"1\"\n");
  EXPECT_EQ(rs->at("skill.json"),
            "{\"version\":1,\"zelvo_version\":\"0.6.0\",\"language\":\"rust\",\"run\":[\"cargo\",\"run\",\"--quiet\"]}\n");
}

// The Python builder driven through `zskill test` against the stand-in SDK: its own fixture, and scripted paths
// through the workflow with other scripted results.
class PythonBuilderRun : public ::testing::Test {
 protected:
  // The directory is made fresh for each test, so the later create_directories calls on it report
  // a real creation.
  void SetUp() override {
    auto dir = sys::makeTempDir("", "builder-skill-*");
    ASSERT_TRUE(dir);
    root_ = *dir;
    std::filesystem::create_directories(root_ + "/.git");
    // Renders with the running program's own version and two agents, then writes every file
    // beneath builder().
    auto files = renderBootstrapSkill("python", profile(runtimeVersion(), {"claude-code", "codex"}));
    ASSERT_TRUE(files);
    for (const auto& [name, content] : *files) write(name, content);
    // Both variables are saved before either is changed, so TearDown can restore them even when a
    // later step fails.
    save("PYTHONPATH");
    save("PATH");
    setenv("PYTHONPATH", ZSKILL_SOURCE_DIR "/tests/sdk/python", 1);
    // Version-manager shims make every start of "python" slow and the program is started once per step, so the
    // interpreter itself is put first on PATH (python3 from the system directories when no python is on PATH).
    // The system directories are appended, since an earlier test may have left PATH without them.
    if (FILE* p = popen("{ python -c 'import sys; print(sys.executable)' || PATH=/usr/local/bin:/usr/bin:/bin "
                        "python3 -c 'import sys; print(sys.executable)'; } 2>/dev/null",
                        "r")) {
      char buf[4096] = {};
      // Only the first output line is read; the interpreter path is expected to fit in the buffer.
      const bool got = fgets(buf, sizeof buf, p) != nullptr;
      pclose(p);
      std::string exe = got ? std::string(buf) : "";
      while (!exe.empty() && (exe.back() == '\n' || exe.back() == '\r')) exe.pop_back();
      std::error_code ec;
      // create_directories returns true only when it made the directory, which holds for a fresh
      // root. The comma expression creates the link and then tests ec, so PATH changes only when
      // both steps succeed.
      if (!exe.empty() && std::filesystem::create_directories(root_ + "/bin", ec) &&
          (std::filesystem::create_symlink(exe, root_ + "/bin/python", ec), !ec)) {
        const char* path = std::getenv("PATH");
        setenv("PATH", (root_ + "/bin:" + (path ? path : "") + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
      }
    }
  }
  void TearDown() override {
    // Restores in save order. A variable that was unset before the test is unset again rather than
    // set to an empty value.
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root_);
  }
  // std::nullopt records that the variable was absent, which TearDown then distinguishes from an
  // empty value.
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  std::string builder() const { return root_ + "/skills/zelvo-workflow-builder"; }
  // Creates any missing parent directories (fixtures/, src/) and truncates an existing file, so
  // cases can overwrite responses.json and builder.json in place. Binary mode keeps the bytes
  // unchanged.
  void write(const std::string& name, const std::string& content) {
    const std::filesystem::path p = builder() + "/" + name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Runs `zskill test` on the builder; gives status and both outputs together.
  std::pair<int, std::string> test() {
    // Input is empty, so any attempt to read from stdin sees end of input at once.
    std::istringstream in;
    std::ostringstream out, err;
    IO io{in, out, err};
    // Runs in-process through the real verb table, so the status is the one the command would exit
    // with.
    const int status = runMain({"test", builder()}, io);
    // stdout is followed by stderr, so a search for an expected message does not depend on which
    // stream carries it.
    return {status, out.str() + err.str()};
  }

  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A complete create script with destination skills/x that the cases below edit by text
// replacement. The two repair answers are used only when verification fails. The "./" in the
// second repair still counts as inside skills/x, because the three-failures case reaches the
// repair limit rather than an escape error.
constexpr const char* kCreate = R"({
  "select-mode": {"value": "create"},
  "collect-specification": {"name": "x", "description": "X.", "language": "python", "destination": "skills/x",
    "source_path": "", "target_path": "", "requested_version": ""},
  "extract-flow": {"summary": "s", "steps": [{"id": "a", "kind": "ask_user", "description": "d"}]},
  "teach-and-plan": {"summary": "s", "primitives": ["p"], "files": ["skills/x/main.py"], "commands": ["c"]},
  "approve-change": {"value": "apply"},
  "write-workflow": {"files": ["skills/x/main.py"]},
  "repair-workflow-1": {"files": ["skills/x/main.py"]},
  "repair-workflow-2": {"files": ["skills/x/./SKILL.md"]}
})";

// The builder's own fixture must finish without creating its destination, which the exists check
// confirms.
TEST_F(PythonBuilderRun, OwnFixtureCompletesWithoutWriting) {
  auto [status, text] = test();
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("reached completed"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/skills/zelvo-workflow-builder-fixture"));

  // With the fixture destination taken the run stops at the destination check.
  std::filesystem::create_directories(root_ + "/skills/zelvo-workflow-builder-fixture");
  std::tie(status, text) = test();
  EXPECT_NE(status, 0);
  EXPECT_NE(text.find("the destination must be a new path under skills/"), std::string::npos) << text;
}

TEST_F(PythonBuilderRun, ScriptedPaths) {
  // Replaces the first occurrence only. A pattern that is not found fails the test instead of
  // silently leaving kCreate unchanged.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Sets launcher to false, a command that always exits non-zero, so every verification command
  // the builder runs fails; 9.9.9 serves as the installed version in the upgrade cases.
  const std::string failing = "{\"agents\":[\"claude-code\",\"codex\"],\"launcher\":\"false\",\"zelvo_version\":\"9.9.9\"}";
  struct Case {
    std::string name, responses, config, expect;
  };
  const Case cases[] = {
      {"declined", replace(kCreate, "\"apply\"", "\"stop\""), "", "the developer declined the proposed Zelvo changes"},
      {"builder's own path", replace(kCreate, "\"skills/x\"", "\"skills/zelvo-workflow-builder\""), "",
       "the destination must be a new named path under skills/"},
      {"escaping path", replace(kCreate, "\"skills/x\"", "\"skills/../x\""), "",
       "the destination must be a new named path under skills/"},
      {"skills alone", replace(kCreate, "\"skills/x\"", "\"skills\""), "",
       "the destination must be a new named path under skills/"},
      {"not kebab-case", replace(kCreate, "\"name\": \"x\"", "\"name\": \"X_y\""), "",
       "the destination must be a new named path under skills/"},
      {"write escapes", replace(kCreate, "\"write-workflow\": {\"files\": [\"skills/x/main.py\"]",
                                "\"write-workflow\": {\"files\": [\"skills/x/../y/main.py\"]"),
       "", "the reported changes escape the approved workflow directory"},
      {"three failed verifications", kCreate, failing, "the workflow still fails after two repair attempts"},
      {"repair escapes", replace(kCreate, "\"skills/x/main.py\"]},\n  \"repair-workflow-2\"",
                                 "\"skills/xy/main.py\"]},\n  \"repair-workflow-2\""),
       failing, "the reported repair escapes the approved workflow directory"},
      {"check of the fixture target",
       "{\"select-mode\": {\"value\": \"check\"}, \"collect-specification\": {\"name\": \"\", \"description\": \"\", "
       "\"language\": \"go\", \"destination\": \"\", \"source_path\": \"\", \"target_path\": "
       "\"skills/zelvo-workflow-builder-fixture\", \"requested_version\": \"\"}}",
       "", "reached completed"},
      {"repair of a missing target",
       "{\"select-mode\": {\"value\": \"repair\"}, \"collect-specification\": {\"name\": \"\", \"description\": \"\", "
       "\"language\": \"go\", \"destination\": \"\", \"source_path\": \"\", \"target_path\": \"skills/gone\", "
       "\"requested_version\": \"\"}}",
       "", "the target workflow must be an existing path under skills/"},
      {"upgrade of the builder itself",
       "{\"select-mode\": {\"value\": \"upgrade\"}, \"collect-specification\": {\"name\": \"\", \"description\": \"\", "
       "\"language\": \"go\", \"destination\": \"\", \"source_path\": \"\", \"target_path\": "
       "\"skills/zelvo-workflow-builder\", \"requested_version\": \"\"}}",
       "", "the helper cannot upgrade itself during an active run; exit and run zskill helper install"},
      {"upgrade to another version",
       "{\"select-mode\": {\"value\": \"upgrade\"}, \"collect-specification\": {\"name\": \"\", \"description\": \"\", "
       "\"language\": \"go\", \"destination\": \"\", \"source_path\": \"\", \"target_path\": "
       "\"skills/zelvo-workflow-builder-fixture\", \"requested_version\": \"9.9.8\"}}",
       failing, "unsupported Zelvo version change; exit and run zskill helper install for the requested version"},
      {"upgrade to the installed version",
       "{\"select-mode\": {\"value\": \"upgrade\"}, \"collect-specification\": {\"name\": \"\", \"description\": \"\", "
       "\"language\": \"go\", \"destination\": \"\", \"source_path\": \"\", \"target_path\": "
       "\"skills/zelvo-workflow-builder-fixture\", \"requested_version\": \"9.9.9\"}, \"teach-and-plan\": {\"summary\": "
       "\"s\", \"primitives\": [\"p\"], \"files\": [\"f\"], \"commands\": [\"c\"]}, \"approve-change\": {\"value\": "
       "\"apply\"}, \"upgrade-workflow\": {\"files\": [\"skills/zelvo-workflow-builder-fixture/go.mod\"]}}",
       failing, "reached completed"},
      {"convert with an unresolved projection",
       replace(replace(replace(kCreate, "\"create\"", "\"convert\""), "\"source_path\": \"\"",
                       "\"source_path\": \"skills/old\""),
               "\"extract-flow\"",
               "\"project-semantics\": {\"clauses\": [{\"source_clause\": \"a\", \"disposition\": \"excluded\", "
               "\"destinations\": [], \"reason\": \"r\"}], \"ready\": true, \"unresolved\": [\"b\"]},\n  \"extract-flow\""),
       "", "the semantic projection has unresolved source clauses"},
      {"convert without a source",
       replace(replace(kCreate, "\"create\"", "\"convert\""), "\"source_path\": \"\"", "\"source_path\": \"skills/gone\""),
       "", "the source SKILL.md does not exist"},
      {"register that fails verification",
       "{\"select-mode\": {\"value\": \"register\"}, \"collect-specification\": {\"name\": \"\", \"description\": \"\", "
       "\"language\": \"go\", \"destination\": \"\", \"source_path\": \"\", \"target_path\": \"skills/old\", "
       "\"requested_version\": \"\"}, \"teach-and-plan\": {\"summary\": \"s\", \"primitives\": [\"p\"], \"files\": "
       "[\"f\"], \"commands\": [\"c\"]}, \"approve-change\": {\"value\": \"apply\"}}",
       failing, "completion-unproven"},
  };
  // Rendered once and written back for every case whose config is empty, undoing the failing
  // config left by an earlier case.
  const std::string original = renderBootstrapSkill("python", profile(runtimeVersion(), {"claude-code", "codex"}))
                                   ->at("builder.json");
  // Gives register and convert an existing target and source; its SKILL.md has two bullet clauses,
  // a and b, for the convert cases.
  std::filesystem::create_directories(root_ + "/skills/old");
  // Check, repair, upgrade and register need an existing target; the fixture target keeps their commands harmless.
  std::filesystem::create_directories(root_ + "/skills/zelvo-workflow-builder-fixture");
  std::ofstream(root_ + "/skills/old/SKILL.md") << "---\nname: old\ndescription: Old.\n---\n\n- a\n- b\n";
  for (const auto& c : cases) {
    write("fixtures/responses.json", c.responses);
    write("builder.json", c.config.empty() ? original : c.config);
    auto [status, text] = test();
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.name << ":\n" << text;
    // The status must be zero exactly for the cases that expect completion, and non-zero for every
    // other case.
    EXPECT_EQ(status == 0, c.expect == "reached completed") << c.name << ":\n" << text;
  }
  // No case may leave the create destination behind, including the cases that reach writing or
  // repair.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/skills/x"));
}

}  // namespace
}  // namespace zskill::cmd
