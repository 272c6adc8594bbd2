/*
 * Tests readSkillManifest, readSkillMetadata and trimSpace by writing skill.json or SKILL.md into
 * a fresh temporary directory and comparing the result with the expected text. manifestOutcome and
 * metadataOutcome turn each Result into one string, either the error message or a short "ok" form,
 * so one table row can hold both a failing and a passing case. TempDir gives every call its own
 * directory and deletes it on scope exit, so no case sees another's files. Metadata rows match by
 * prefix because decode errors append parser detail after the fixed text.
 */
#include "cmd/zskill/skillmeta.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/sys/temp.h"

namespace zskill::cmd {
namespace {

namespace fs = std::filesystem;

// Owns one directory created from the pattern skillmeta-test-*; remove_all in the destructor
// deletes it together with everything written inside.
struct TempDir {
  std::string path;
  TempDir() : path(*sys::makeTempDir("", "skillmeta-test-*")) {}
  ~TempDir() { fs::remove_all(path); }
};

// Parent directories are created first so metadataOutcome can write into skills/<dirName>, which
// does not exist yet; binary mode keeps "\r\n" bytes exactly as given, which the carriage-return
// framing row depends on.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The error message of a manifest read, or "ok".
std::string manifestOutcome(const std::string& json) {
  // The directory lives until the return, so the message is copied out before the files are
  // removed.
  TempDir dir;
  writeFile(dir.path + "/skill.json", json);
  auto m = readSkillManifest(dir.path);
  return m ? "ok" : m.error().message();
}

// Each row pairs a complete skill.json text with the exact expected message; withVersion varies
// only zelvo_version and keeps a valid language and run. A missing version or a null document
// fails like version 2, an unknown member such as entry is accepted, and an empty skill_version
// passes as absent. "1.2.3-rc.1+build.5" fails because the suffix character class has no '+', so a
// prerelease and build part cannot both appear; the Arabic-Indic digit fails because RE2's \d
// matches only ASCII digits.
TEST(SkillManifest, Rules) {
  const std::string okRest = R"("language":"go","run":["go","run","."]})";
  auto withVersion = [&](const std::string& zv) {
    return R"({"version":1,"zelvo_version":)" + zv + "," + okRest;
  };
  struct Case {
    std::string json, want;
  };
  const std::string version = "skill.json version must be 1";
  const std::string zelvo = "skill.json version 1 requires an exact zelvo_version";
  const std::string skillV = "skill.json skill_version must be an exact semantic version";
  const std::string lang = "skill.json language must be typescript, python, go, or rust";
  const std::string run = "skill.json run must not be empty";
  const Case cases[] = {
      {R"({"version":1,"zelvo_version":"0.6.0","language":"go","run":["x"],"entry":"main.go"})", "ok"},
      {R"({"version":2,"zelvo_version":"0.6.0","language":"go","run":["x"]})", version},
      {R"({"zelvo_version":"0.6.0","language":"go","run":["x"]})", version},
      {"null", version},
      {withVersion(R"("v0.6.0")"), zelvo},
      {withVersion(R"("0.6")"), zelvo},
      {withVersion(R"(" 0.6.0")"), zelvo},
      {withVersion(R"("0.6.0\n")"), zelvo},
      {withVersion(R"("1.2.3-rc.1+build.5")"), zelvo},
      {withVersion(R"("١.2.3")"), zelvo},  // Arabic-Indic digit
      {withVersion(R"("0.6.0")"), "ok"},
      {withVersion(R"("1.2.3-rc.1")"), "ok"},
      {withVersion(R"("1.2.3+build.5")"), "ok"},
      {R"({"version":1,"zelvo_version":"0.6.0","skill_version":"","language":"go","run":["x"]})", "ok"},
      {R"({"version":1,"zelvo_version":"0.6.0","skill_version":"1.0","language":"go","run":["x"]})", skillV},
      {R"({"version":1,"zelvo_version":"0.6.0","skill_version":"2.0.1","language":"rust","run":["x"]})", "ok"},
      {R"({"version":1,"zelvo_version":"0.6.0","language":"Go","run":["x"]})", lang},
      {R"({"version":1,"zelvo_version":"0.6.0","language":"node","run":["x"]})", lang},
      {R"({"version":1,"zelvo_version":"0.6.0","language":" go","run":["x"]})", lang},
      {R"({"version":1,"zelvo_version":"0.6.0","language":"python","run":[]})", run},
      {R"({"version":1,"zelvo_version":"0.6.0","language":"python"})", run},
      {R"({"version":1,"zelvo_version":"0.6.0","language":"typescript","run":[""]})", "ok"},
      {R"({"version":2,"language":"cobol"})", version},  // only the first failure
  };
  // The JSON text is streamed after a failed expectation so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(manifestOutcome(c.json), c.want) << c.json;
}

// Each text fails before any rule runs: a fractional number for the integer version, a number
// inside run, a second value after the object, a top-level array, empty input and a truncated
// object. Only the fixed prefix is checked because the rest of the message comes from the decoder.
TEST(SkillManifest, DecodeFailures) {
  for (std::string bad : {R"({"version":1.0,"zelvo_version":"0.6.0","language":"go","run":["x"]})",
                          R"({"version":1,"zelvo_version":"0.6.0","language":"go","run":[1]})",
                          R"({"version":1,"zelvo_version":"0.6.0","language":"go","run":["x"]} {})",
                          R"([1])", "", "{"}) {
    const std::string msg = manifestOutcome(bad);
    EXPECT_TRUE(msg.starts_with("skill.json does not decode: ")) << bad << " -> " << msg;
  }
}

TEST(SkillManifest, ReadsMembers) {
  TempDir dir;
  writeFile(dir.path + "/skill.json",
            R"({"version":1,"zelvo_version":"0.6.0","skill_version":"1.0.0","language":"rust","run":["cargo","run"]})");
  auto m = readSkillManifest(dir.path);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ZelvoVersion, "0.6.0");
  EXPECT_EQ(m->SkillVersion, "1.0.0");
  EXPECT_EQ(m->Language, "rust");
  EXPECT_EQ(m->Run, (std::vector<std::string>{"cargo", "run"}));
  // Generated manifests are compact with the members in declaration order and no empty skill_version.
  m->SkillVersion.clear();
  EXPECT_EQ(json::encode(*m), R"({"version":1,"zelvo_version":"0.6.0","language":"rust","run":["cargo","run"]})");
}

// The message wraps the open failure with the full path, and is() still finds NotExist because it
// searches the kinds of the wrapped causes too.
TEST(SkillManifest, MissingFile) {
  TempDir dir;
  auto m = readSkillManifest(dir.path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "read skill.json: open " + dir.path + "/skill.json: no such file or directory");
  EXPECT_TRUE(m.error().is(ErrorKind::NotExist));
}

// Reads SKILL.md text from <tmp>/<dirName>; the error message or "ok name|description".
std::string metadataOutcome(const std::string& text, const std::string& dirName = "demo") {
  // The file goes under skills/<dirName>, so the directory's last element is dirName. The trailing
  // "/" added before the read must not change that element, since rows whose name equals dirName
  // are expected to pass.
  TempDir dir;
  const std::string skill = dir.path + "/skills/" + dirName;
  writeFile(skill + "/SKILL.md", text);
  auto m = readSkillMetadata(skill + "/");
  return m ? "ok " + m->Name + "|" + m->Description : m.error().message();
}

// The opening "---" must be the very first line of the text: a byte-order mark, a leading blank
// line or a space after the dashes all give the start error, and so does empty text. A final "---"
// with no newline, or "----", does not close. A fence directly after the opening line is not taken
// as the close: in the row marked as closing at the body's fence, the front matter becomes
// "---\nbody", which then fails to decode.
TEST(SkillMetadata, Framing) {
  const std::string start = "SKILL.md must start with YAML frontmatter";
  const std::string open = "SKILL.md frontmatter is not closed";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"---\nname: demo\ndescription: Runs the demo.\n---\n# Body\n", "ok demo|Runs the demo."},
      {"---\r\nname: demo\r\ndescription: Runs the demo.\r\n---\r\nbody\r\n", "ok demo|Runs the demo."},
      {"\xEF\xBB\xBF---\nname: demo\ndescription: x\n---\n", start},
      {"\n---\nname: demo\ndescription: x\n---\n", start},
      {"--- \nname: demo\ndescription: x\n---\n", start},
      {"", start},
      {"---\nname: demo\ndescription: x\n---", open},
      {"---\n---\n", open},
      {"---\n---\nbody\n---\n", "SKILL.md frontmatter does not decode"},  // closes at the body's fence
      {"---\nname: demo\ndescription: x\n----\n", open},
  };
  for (const auto& c : cases) {
    const std::string got = metadataOutcome(c.text);
    EXPECT_TRUE(got.starts_with(c.want)) << c.text << " -> " << got;
  }
}

TEST(SkillMetadata, NameAndDescriptionRules) {
  const std::string pattern = "skill name must match [a-z0-9]+(-[a-z0-9]+)* and be at most 64 characters";
  const std::string explain = "skill description must explain what the skill does and when to use it";
  const std::string tooLong = "skill description must be at most 1024 characters";
  auto doc = [](const std::string& name, const std::string& description) {
    return "---\nname: " + name + "\ndescription: " + description + "\nother: [1, 2]\n---\n";
  };
  // 64 is kMaxSkillNameLength: n64 passes and n65 fails with the same pattern message, because
  // length and pattern share one error.
  const std::string n64(64, 'a'), n65(65, 'a');
  std::string twoByte;
  // 600 two-byte é characters make 1200 bytes, which is over the 1024-byte limit although the text
  // is only 600 characters.
  for (int i = 0; i < 600; ++i) twoByte += "\xC3\xA9";
  struct Case {
    std::string text, dir, want;
  };
  const Case cases[] = {
      {doc("My-Skill", "d"), "My-Skill", pattern},
      {doc("a--b", "d"), "a--b", pattern},
      {doc("\"-a\"", "d"), "-a", pattern},
      {doc(n65, "d"), n65, pattern},
      {doc(n64, "d"), n64, "ok " + n64 + "|d"},
      {doc("\"  demo \"", "\"  Runs it.  \""), "demo", "ok demo|Runs it."},
      {doc("demo", "d"), "other", "skill name \"demo\" must match directory \"other\""},
      {doc("TODO", "d"), "demo", pattern},
      {doc("demo", "TODO"), "demo", explain},
      {doc("demo", "Fill in later (todo)"), "demo", explain},
      {doc("demo", "Creates photodocumentation"), "demo", explain},
      {doc("demo", "\"   \""), "demo", explain},
      {"---\nname: demo\n---\n", "demo", explain},
      {doc("demo", std::string(1024, 'x')), "demo", "ok demo|" + std::string(1024, 'x')},
      {doc("demo", std::string(1025, 'x')), "demo", tooLong},
      {doc("demo", twoByte), "demo", tooLong},
      {doc("12", "42"), "12", "ok 12|42"},  // scalars are read as text
      {"---\nname: [demo]\ndescription: d\n---\n", "demo", "SKILL.md frontmatter does not decode: "},
      {"---\n- a\n- b\n---\n", "demo", "SKILL.md frontmatter does not decode: "},
      {"---\nname: demo\nname: demo\ndescription: d\n---\n", "demo", "SKILL.md frontmatter does not decode: "},
      {"---\nname: [unclosed\n---\n", "demo", "SKILL.md frontmatter does not decode: "},
      {"---\ndescription: >\n  Folded\n  text.\nname: demo\n---\n", "demo", "ok demo|Folded text."},
      {doc("demo", std::string("a\0b", 3)), "demo",
       "SKILL.md frontmatter does not decode: line 2: control characters are not allowed"},
      {doc("demo", "\"a\x01b\""), "demo",
       "SKILL.md frontmatter does not decode: line 2: control characters are not allowed"},
      {doc("demo", "a\tb"), "demo", "ok demo|a\tb"},
  };
  // Prefix matching lets decode-error rows state only the fixed part of the message.
  for (const auto& c : cases) {
    const std::string got = metadataOutcome(c.text, c.dir);
    EXPECT_TRUE(got.starts_with(c.want)) << c.text << " -> " << got;
  }
}

// No SKILL.md is written, so the read fails at open with NotExist; only the prefix is compared
// because the path follows it.
TEST(SkillMetadata, MissingFile) {
  TempDir dir;
  auto m = readSkillMetadata(dir.path);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("read SKILL.md: open ")) << m.error().message();
  EXPECT_TRUE(m.error().is(ErrorKind::NotExist));
}

// ASCII white space including \v and \f, and multibyte spaces (no-break, ideographic, em), are
// trimmed; é and a stray 0xFF byte are kept as text; text made only of spaces becomes empty.
TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\n x y \r\v\f"), "x y");
  EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80z\xE2\x80\x83"), "z");  // no-break, ideographic and em spaces
  EXPECT_EQ(trimSpace("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trimSpace("a\xff"), "a\xff");
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace zskill::cmd
