/*
 * Checks the exact adapter text of both template forms, reading the marker back, and the status
 * and guarded write of adapter files. Rendering tests compare against whole expected strings, so
 * any wording change must be made in both places. The AdapterWrite fixture gives each test a fresh
 * mkdtemp directory, removed in TearDown, where existing adapters are planted with put. Writes are
 * then checked through file contents, mode, inode and leftover temporary names.
 */
#include "cmd/zskill/adapters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cmd/zskill/localruntime.h"
#include "cmd/zskill/version.h"

namespace zskill::cmd {
namespace {

namespace fs = std::filesystem;

// A well-formed digest string; it only travels as text into the marker line.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Covers the quoting rules. "it's" becomes 'skills/it'"'"'s' in shell commands but stays raw in
// the marker and backticks. The description's quotes and newline are escaped by yamlString. The
// loop shows that TypeScript and Python render the same text.
TEST(RenderAdapter, LauncherTemplateForTypeScriptAndPython) {
  const std::string v = runtimeVersion();
  for (const std::string language : {"typescript", "python"}) {
    const std::string want =
        "---\n"
        "name: invoice-review\n"
        "description: \"Reviews \\\"invoices\\\"\\n\"\n"
        "---\n"
        "\n"
        "<!-- generated-by: zskill; source: skills/it's; digest: " + kDigest + "; version: " + v + " -->\n"
        "\n"
        "This adapter exposes the canonical Zelvo workflow at `skills/it's`.\n"
        "Read its SKILL.md, then run from the repository root:\n"
        "\n"
        "    npm exec --no -- zskill run 'skills/it'\"'\"'s'\n"
        "\n"
        "\tFollow each returned operation exactly. Answer each operation directly:\n"
        "\n"
        "\t    npm exec --no -- zskill respond <run-id> --value <answer> --skill 'skills/it'\"'\"'s'\n"
        "\n"
        "\tFor structured agent results, use --result-json instead of --value.\n"
        "\n"
        "Do not skip an operation or invent its response.\n";
    EXPECT_EQ(renderAdapter("invoice-review", "Reviews \"invoices\"\n", "skills/it's", kDigest,
                            "npm exec --no -- zskill", language),
              want)
        << language;
  }
}

// Rendering with two different launchers must give the same text, which shows the Go form never
// uses the launcher. The install lines are built with the same localRuntimeInstallCommandFor calls
// the renderer makes.
TEST(RenderAdapter, RepositoryRuntimeTemplateForGoIgnoresLauncher) {
  const std::string v = runtimeVersion();
  const std::string want =
      "---\n"
      "name: tool\n"
      "description: \"Does things\"\n"
      "---\n"
      "\n"
      "<!-- generated-by: zskill; source: skills/tool; digest: " + kDigest + "; version: " + v + " -->\n"
      "\n"
      "This adapter exposes the canonical Zelvo workflow at `skills/tool`.\n"
      "Read its SKILL.md, then run from the repository root.\n"
      "\n"
      "On macOS or Linux, if .zelvo/bin/zskill is missing, run:\n"
      "\n"
      "    " + localRuntimeInstallCommandFor("go", v, "linux") + "\n"
      "\n"
      "Then start or resume the workflow with .zelvo/bin/zskill.\n"
      "\n"
      "On Windows PowerShell, if .zelvo\\bin\\zskill.exe is missing, run:\n"
      "\n"
      "    " + localRuntimeInstallCommandFor("go", v, "windows") + "\n"
      "\n"
      "Then start or resume the workflow with .\\.zelvo\\bin\\zskill.exe.\n"
      "\n"
      "Start the workflow:\n"
      "\n"
      "    .zelvo/bin/zskill run 'skills/tool'\n"
      "\n"
      "On Windows PowerShell use:\n"
      "\n"
      "    .\\.zelvo\\bin\\zskill.exe run 'skills/tool'\n"
      "\n"
      "If installation was required, retry the matching run command above.\n"
      "Follow each returned operation exactly. Answer each operation directly with\n"
      "the same launcher:\n"
      "\n"
      "    <launcher> respond <run-id> --value <answer> --skill 'skills/tool'\n"
      "\n"
      "For structured agent results, use --result-json instead of --value.\n"
      "\n"
      "Do not skip an operation or invent its response.\n";
  EXPECT_EQ(renderAdapter("tool", "Does things", "skills/tool", kDigest, "L1", "go"), want);
  EXPECT_EQ(renderAdapter("tool", "Does things", "skills/tool", kDigest, "other", "go"), want);
  std::istringstream lines(want);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) ++n;
  EXPECT_EQ(n, 39);
}

// Cases: no prefix, a prefix with no ";", two markers where the first one wins, and an empty
// source, which reads back as "".
TEST(GeneratedSource, ReadsFirstMarker) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"no marker here", ""},
      {"<!-- generated-by: zskill; source: skills/a no semicolon", ""},
      {"x\n<!-- generated-by: zskill; source: skills/a; digest: d -->\n"
       "<!-- generated-by: zskill; source: skills/b; digest: d -->",
       "skills/a"},
      {"<!-- generated-by: zskill; source: ; digest", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(generatedSource(c.text), c.want) << c.text;
}

class AdapterWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zskill-adapter-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The scan uses the literal ".zskill-adapter-", so it must change together with
  // kAdapterTempPrefix. A missing directory counts as having no leftovers.
  std::vector<std::string> tempsLeft(const std::string& d) {
    std::vector<std::string> out;
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d))
      if (e.path().filename().string().starts_with(".zskill-adapter-")) out.push_back(e.path().string());
    return out;
  }
  std::string dir;
};

TEST_F(AdapterWrite, StatusAndOwnership) {
  const std::string path = dir + "/.claude/skills/a/SKILL.md";
  const std::string content = renderAdapter("a", "d", "skills/a", kDigest, "L", "python");
  const std::string older = renderAdapter("a", "old", "skills/a", "sha256:" + std::string(64, 'b'), "L", "python");
  const struct {
    const char* name;
    std::optional<std::string> existing;
    std::string source;
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, "skills/a", "added"},
      {"hand-written", "---\nname: a\n---\nmine\n", "skills/a", "conflict"},
      {"other workflow with a shared prefix", content, "skills/ab", "conflict"},
      {"same bytes", content, "skills/a", "unchanged"},
      {"older digest", older, "skills/a", "updated"},
      {"marker not on line 6", "intro\n\n\n\n\n\n\n<!-- generated-by: zskill; source: skills/a; x -->", "skills/a",
       "updated"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so that "absent" really finds nothing and each case plants
    // its own text.
    fs::remove_all(dir + "/.claude");
    if (c.existing) put(path, *c.existing);
    auto status = generatedAdapterStatus(path, c.source, content);
    ASSERT_TRUE(status) << c.name << ": " << status.error().message();
    EXPECT_EQ(*status, c.want) << c.name;
  }
}

TEST_F(AdapterWrite, WritesOwnRefusesForeignKeepsUnchanged) {
  const std::string path = dir + "/.agents/skills/a/SKILL.md";
  const std::string content = renderAdapter("a", "d", "skills/a", kDigest, "L", "python");
  // Under umask 077 a mode taken from the umask would come out as 0600. Expecting 0644 shows the
  // mode is applied explicitly, and the umask is restored right after the call.
  const mode_t old = ::umask(077);
  auto added = writeGeneratedAdapter(path, "skills/a", content);
  ::umask(old);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, "added");
  EXPECT_EQ(get(path), content);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(tempsLeft(fs::path(path).parent_path()).empty());

  // Unchanged: not rewritten (the inode stays).
  const ino_t inode = st.st_ino;
  auto unchanged = writeGeneratedAdapter(path, "skills/a", content);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, "unchanged");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);

  // Different text carrying the same marker is still owned, so it is replaced and reported as
  // updated.
  auto updated = writeGeneratedAdapter(path, "skills/a", content + "more\n");
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, "updated");
  EXPECT_EQ(get(path), content + "more\n");

  // The file holds the marker for "skills/a", not "skills/ab;", so writing for skills/ab is
  // refused. The message names the path and the earlier content survives.
  auto foreign = writeGeneratedAdapter(path, "skills/ab", content);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "refusing to overwrite user-owned or differently sourced adapter " + path);
  EXPECT_EQ(get(path), content + "more\n");
}

TEST_F(AdapterWrite, FailedWriteLeavesNoTemporaryFile) {
  // The adapter path is a directory: it cannot be read, and nothing is written.
  const std::string path = dir + "/skills/a/SKILL.md";
  // A directory at the adapter path makes reading fail with an error other than absence. The
  // status step returns that error before any temporary file is made.
  fs::create_directories(path);
  auto r = writeGeneratedAdapter(path, "skills/a", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(tempsLeft(dir + "/skills/a").empty());
  // A file where the adapter directory should be: creating the directory fails.
  put(dir + "/blocked", "file");
  // The read reports absence, so writing is attempted, but mkdirAll fails because "blocked" is a
  // file, and the error is returned.
  EXPECT_FALSE(writeGeneratedAdapter(dir + "/blocked/a/SKILL.md", "skills/a", "x"));
}

}  // namespace
}  // namespace zskill::cmd
