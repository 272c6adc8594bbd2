/*
 * Tests the registry: the embedded document loads with the expected shape, it is byte for byte the
 * agents.json file and its own indented re-encoding, decodeAgentRegistry accepts or rejects
 * crafted documents with exact messages, decode errors keep the decoder's error as their cause,
 * and safeProjectSkillDir gives the listed verdicts. The helpers doc, kSource and agent paste JSON
 * fragments in verbatim, so every fragment must already be valid JSON text.
 */
#include "cmd/zskill/agent_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace zskill::cmd {
namespace {

TEST(AgentRegistry, EmbeddedDocumentLoads) {
  auto reg = loadAgentRegistry();
  ASSERT_TRUE(reg) << reg.error().message();
  ASSERT_EQ(reg->Agents.size(), 76u);
  EXPECT_EQ(reg->Agents.front().ID, "adal");
  EXPECT_EQ(reg->Agents.back().ID, "zenflow");
  EXPECT_EQ(reg->Source.Commit.size(), 40u);

  std::vector<agentConfig> verified;
  std::set<std::string> dirs;
  int sharedAgents = 0;
  // Each entry is compared with the one before it, which proves strict ascending id order; index
  // zero has no predecessor and is skipped.
  for (std::size_t i = 0; i < reg->Agents.size(); ++i) {
    const auto& a = reg->Agents[i];
    if (i) {
      EXPECT_LT(reg->Agents[i - 1].ID, a.ID) << "not in ascending id order at " << a.ID;
    }
    if (a.Tier == kTierVerified) verified.push_back(a);
    else EXPECT_EQ(a.Tier, kTierRegistry) << a.ID;
    dirs.insert(a.ProjectDir);
    if (a.ProjectDir == ".agents/skills") ++sharedAgents;
  }
  const std::vector<agentConfig> wantVerified{
      {"claude-code", "Claude Code", ".claude/skills", "verified"},
      {"codex", "Codex", ".agents/skills", "verified"},
      {"cursor", "Cursor", ".cursor/skills", "verified"},
  };
  // verified is filled in document order, so this comparison also needs the verified entries to
  // appear in the order wantVerified lists them.
  EXPECT_EQ(verified, wantVerified);
  EXPECT_EQ(dirs.size(), 56u);
  EXPECT_EQ(sharedAgents, 18);

  // Entries whose directories are not of the common ".<name>/skills" shape.
  std::map<std::string, std::string> dirOf;
  for (const auto& a : reg->Agents) dirOf[a.ID] = a.ProjectDir;
  EXPECT_EQ(dirOf["tabnine-cli"], ".tabnine/agent/skills");
  EXPECT_EQ(dirOf["openclaw"], "skills");
  EXPECT_EQ(dirOf["eve"], "agent/skills");
  EXPECT_EQ(dirOf["astrbot"], "data/skills");
  EXPECT_EQ(dirOf["droid"], ".factory/skills");
  EXPECT_EQ(dirOf["qoder-cn"], ".qoder/skills");
  EXPECT_EQ(dirOf["zenflow"], ".zencoder/skills");
  EXPECT_EQ(dirOf["mistral-vibe"], ".vibe/skills");

  // Every load is a fresh value.
  reg->Agents.clear();
  auto again = loadAgentRegistry();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Agents.size(), 76u);
}

TEST(AgentRegistry, EmbeddedDocumentIsTheFileInItsWrittenForm) {
  // ZSKILL_SOURCE_DIR must come from the build. Binary mode keeps the bytes exact, so line-ending
  // differences are caught as well.
  std::ifstream in(std::string(ZSKILL_SOURCE_DIR) + "/cmd/zskill/agents.json", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(agentRegistryDocument(), file.str());

  // Indented by two spaces, members in declaration order, one final line feed.
  auto reg = loadAgentRegistry();
  ASSERT_TRUE(reg);
  // The file's single final line feed is appended by hand, which ties the checked-in file to the
  // encoder's canonical form.
  EXPECT_EQ(json::encodeIndent(*reg) + "\n", agentRegistryDocument());
}

// Both arguments are pasted in unescaped. For example, doc("{}", good) gives a source with no
// members, which then fails the metadata check.
std::string doc(std::string_view source, std::string_view agents) {
  return "{\"source\": " + std::string(source) + ", \"agents\": [" + std::string(agents) + "]}";
}

constexpr std::string_view kSource =
    R"({"repository": "r", "commit": "0123456789012345678901234567890123456789", "license": "MIT", "path": "p"})";

// The defaults form a valid registry-tier entry, so each case changes only the field under test.
// Values go in raw, which is why the quoted-id case passes text that is already JSON-escaped.
std::string agent(std::string_view id, std::string_view name = "Name", std::string_view dir = ".x/skills",
                  std::string_view tier = "registry") {
  return R"({"id": ")" + std::string(id) + R"(", "display_name": ")" + std::string(name) + R"(", "project_dir": ")" +
         std::string(dir) + R"(", "tier": ")" + std::string(tier) + R"("})";
}

TEST(AgentRegistry, Checks) {
  const std::string good = agent("a");
  // Strings of 39 and 41 characters sit on either side of the exact length of 40 that decoding
  // requires.
  const std::string commit39 = R"({"repository": "r", "commit": ")" + std::string(39, 'c') +
                               R"(", "license": "MIT", "path": "p"})";
  const std::string commit41 = R"({"repository": "r", "commit": ")" + std::string(41, 'c') +
                               R"(", "license": "MIT", "path": "p"})";
  struct Case {
    std::string name, document, want;  // want empty: accepted
  };
  // Several cases carry more than one defect to pin which message wins. A bad commit beats bad
  // agents. An empty id beats a bad directory and tier. An empty display name reports "is invalid"
  // rather than a tier error, because the name and directory check comes before the tier check. An
  // earlier entry's failure beats a later entry's.
  const Case cases[] = {
      {"minimal", doc(kSource, good), ""},
      {"no agents", doc(kSource, ""), ""},
      {"extra members ignored",
       R"({"source": {"repository": "r", "commit": "0123456789012345678901234567890123456789", "license": "l",
           "path": "p", "x": 1}, "extra": [1], "agents": [{"id": "a", "display_name": "A", "project_dir": "s",
           "tier": "verified", "more": {"y": null}}]})",
       ""},
      {"dir that cleans inside", doc(kSource, agent("a", "A", "a/../b")), ""},
      {"commit of 39", doc(commit39, good), "embedded agent registry source metadata is incomplete"},
      {"commit of 41, bad agents too", doc(commit41, agent("")),
       "embedded agent registry source metadata is incomplete"},
      {"no source", doc("{}", good), "embedded agent registry source metadata is incomplete"},
      {"empty repository",
       doc(R"({"repository": "", "commit": "0123456789012345678901234567890123456789", "license": "l", "path": "p"})",
           good),
       "embedded agent registry source metadata is incomplete"},
      {"no license",
       doc(R"({"repository": "r", "commit": "0123456789012345678901234567890123456789", "path": "p"})", good),
       "embedded agent registry source metadata is incomplete"},
      {"empty path",
       doc(R"({"repository": "r", "commit": "0123456789012345678901234567890123456789", "license": "l", "path": ""})",
           good),
       "embedded agent registry source metadata is incomplete"},
      {"empty id, all else wrong too", doc(kSource, good + "," + agent("", "", "/abs", "nope")),
       R"(embedded agent registry has missing or duplicate id "")"},
      {"missing id member", doc(kSource, R"({"display_name": "A", "project_dir": "s", "tier": "registry"})"),
       R"(embedded agent registry has missing or duplicate id "")"},
      {"duplicate id", doc(kSource, agent("a") + "," + agent("b") + "," + agent("a", "", "..", "x")),
       R"(embedded agent registry has missing or duplicate id "a")"},
      {"duplicate id quoted", doc(kSource, agent(R"(q\"\n)") + "," + agent(R"(q\"\n)")),
       R"(embedded agent registry has missing or duplicate id "q\"\n")"},
      {"empty display name", doc(kSource, good + "," + agent("b", "")),
       R"(embedded agent registry entry "b" is invalid)"},
      {"empty display name and bad tier", doc(kSource, agent("b", "", ".b/skills", "Verified")),
       R"(embedded agent registry entry "b" is invalid)"},
      {"absolute dir", doc(kSource, agent("b", "B", "/abs/skills")), R"(embedded agent registry entry "b" is invalid)"},
      {"empty dir", doc(kSource, agent("b", "B", "")), R"(embedded agent registry entry "b" is invalid)"},
      {"dir escaping", doc(kSource, agent("b", "B", "x/../../y")), R"(embedded agent registry entry "b" is invalid)"},
      {"tier Verified", doc(kSource, agent("v", "V", ".v/skills", "Verified")),
       R"(embedded agent registry entry "v" has invalid tier)"},
      {"tier empty", doc(kSource, agent("v", "V", ".v/skills", "")),
       R"(embedded agent registry entry "v" has invalid tier)"},
      {"first failure in document order", doc(kSource, agent("a", "A", ".a", "x") + "," + agent("b", "")),
       R"(embedded agent registry entry "a" has invalid tier)"},
  };
  // ASSERT_FALSE ends the test before reg.error() is read from a result that unexpectedly
  // succeeded.
  for (const auto& c : cases) {
    auto reg = decodeAgentRegistry(c.document);
    if (c.want.empty()) {
      EXPECT_TRUE(reg) << c.name << ": " << (reg ? "" : reg.error().message());
    } else {
      ASSERT_FALSE(reg) << c.name;
      EXPECT_EQ(reg.error().message(), c.want) << c.name;
    }
  }
}

TEST(AgentRegistry, DecodeFailures) {
  const std::string prefix = "embedded agent registry does not decode: ";
  // Each input fails in the decoder itself: empty text, an unfinished object, a top-level array,
  // agents given as an object, a numeric id, and a second value after the first. None of them
  // reaches the metadata check.
  for (std::string_view document :
       {std::string_view(""), std::string_view("{"), std::string_view("[]"), std::string_view(R"({"agents": {}})"),
        std::string_view(R"({"agents": [{"id": 7}]})"), std::string_view(R"({"source": {}} {})")}) {
    auto reg = decodeAgentRegistry(document);
    ASSERT_FALSE(reg) << document;
    const std::string& msg = reg.error().message();
    EXPECT_TRUE(msg.starts_with(prefix) && msg.size() > prefix.size()) << document << ": " << msg;
    // The decoder's own error is kept as the cause.
    ASSERT_EQ(reg.error().causes().size(), 1u) << document;
    // The outer message must be the fixed prefix followed by exactly the cause's message, so
    // nothing else is added when the error is wrapped.
    EXPECT_EQ(msg, prefix + reg.error().causes()[0].message());
  }
}

TEST(AgentRegistry, SafeProjectSkillDir) {
  // A doubled or trailing slash, a leading "./", backslashes and spaces are all accepted. "./" and
  // "a/.." reduce to the root itself and "a/../.." to above it, so all three are rejected.
  const std::pair<std::string_view, bool> cases[] = {
      {".claude/skills", true}, {"skills", true},  {"a/../b", true},     {"a//b/", true},     {"./a", true},
      {".tabnine/agent/skills", true}, {"a b/c\\d", true},
      {"", false},              {"/abs/skills", false}, {"/", false}, {"a/..", false}, {"./", false},
      {".", false},             {"..", false},     {"../x", false},      {"x/../../y", false}, {"a/../..", false},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(safeProjectSkillDir(dir), want) << dir;
}

}  // namespace
}  // namespace zskill::cmd
