#include "cmd/zskill/skillmeta.h"

#include <set>

#include <yaml-cpp/yaml.h>

#include "internal/base/path.h"
#include "internal/receipt/patterns.h"
#include "internal/sys/publish.h"

namespace zskill::cmd {

// skill_version is left out of the encoded manifest when it is empty.
const json::Fields<skillManifest>& skillManifest::jsonFields() {
  static const json::Fields<skillManifest> f{
      json::field("version", &skillManifest::Version),
      json::field("zelvo_version", &skillManifest::ZelvoVersion),
      json::field("skill_version", &skillManifest::SkillVersion, json::Omit::Empty),
      json::field("language", &skillManifest::Language),
      json::field("run", &skillManifest::Run)};
  return f;
}

// The same pattern judges the runtime versions recorded in receipts; it is kept in one place.
const RE2& semanticVersionPattern() { return receipt::semanticVersionPattern(); }

const RE2& skillNamePattern() {
  // Lowercase letters and digits in groups joined by single hyphens. "my-skill" matches;
  // "My_Skill", "-a", "a--b" and "a-" do not.
  static const RE2 re(R"(^[a-z0-9]+(?:-[a-z0-9]+)*$)");
  return re;
}

bool isSemanticVersion(std::string_view s) { return RE2::FullMatch(s, semanticVersionPattern()); }
bool matchesSkillName(std::string_view s) { return RE2::FullMatch(s, skillNamePattern()); }

namespace {

// Covers the ASCII spaces and line ends, NEL, no-break space, the ogham space mark, U+2000 to
// U+200A, the line and paragraph separators, the narrow no-break space, the medium mathematical
// space and the ideographic space.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Invalid UTF-8 is never space, so trimming stops at any undecodable byte on either side.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t w = 1;
    if (!isSpaceRune(base::decodeRune(s, begin, w))) break;
    begin += w;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t w = 1;
    char32_t r = base::decodeRune(s, start, w);
    // If the decoded character does not end exactly at end, the tail is malformed and is treated
    // as non-space, so trimming stops.
    if (start + w != end) r = base::kInvalidRune;
    if (!isSpaceRune(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Splits on runs of white space and drops them, so empty or all-space input gives no words and
// nothing empty is ever returned.
std::vector<std::string_view> splitSpace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;  // the start of the word being read
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 1;
    const bool space = isSpaceRune(base::decodeRune(s, i, w));
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

Result<skillManifest> readSkillManifest(const std::string& dir) {
  auto data = sys::readFile(base::joinPath(dir, "skill.json"));
  if (!data) return fail(Error::wrap("read skill.json", data.error()));
  skillManifest m;
  if (auto st = json::decode(*data, m); !st) return fail(Error::wrap("skill.json does not decode", st.error()));
  // Checks run in a fixed order and the first failure is reported, so a bad version hides a bad
  // language.
  if (m.Version != 1) return failf("skill.json version must be 1");
  if (!isSemanticVersion(m.ZelvoVersion)) return failf("skill.json version 1 requires an exact zelvo_version");
  if (!m.SkillVersion.empty() && !isSemanticVersion(m.SkillVersion))
    return failf("skill.json skill_version must be an exact semantic version");
  if (m.Language != "typescript" && m.Language != "python" && m.Language != "go" && m.Language != "rust")
    return failf("skill.json language must be typescript, python, go, or rust");
  if (m.Run.empty()) return failf("skill.json run must not be empty");
  return m;
}

Result<std::string> splitFrontMatter(std::string_view text) {
  // Only an LF opening is accepted; readSkillMetadata folds CRLF before calling, so CRLF files
  // still pass.
  if (!text.starts_with("---\n")) return failf("SKILL.md must start with YAML frontmatter");
  // The search starts after the opening delimiter so that the same "---" is not taken as the
  // close; the closing line must itself end in a line feed.
  const std::size_t close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return failf("SKILL.md frontmatter is not closed");
  return std::string(text.substr(4, close - 4));
}

namespace {

// Only a carriage return directly before a line feed is dropped; a lone carriage return stays, and
// the YAML check later accepts it.
std::string foldLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string nodeKindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "a scalar";
  }
}

// Reads one declared key as text: a scalar is taken as written, null leaves it empty, anything else fails.
Status readText(const YAML::Node& value, std::string_view key, std::string& out) {
  if (value.IsNull()) return {};
  if (!value.IsScalar())
    return failf("line {}: cannot read {} into {} of type string", value.Mark().line + 1, nodeKindName(value), key);
  out = value.Scalar();
  return {};
}

Result<skillMetadata> decodeFrontMatter(const std::string& text) {
  skillMetadata meta;
  // A YAML stream holds no control characters besides tab and line ends; the parser would take some of them
  // (NUL among them) for escapes or ends of text.
  std::size_t line = 1;
  // Lines are counted only so the error can say where the first control character is; tab and
  // carriage return pass.
  for (unsigned char c : text) {
    if (c == '\n') ++line;
    else if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F)
      return failf("line {}: control characters are not allowed", line);
  }
  try {
    YAML::Node doc = YAML::Load(text);
    // Empty front matter gives an empty name, which readSkillMetadata then refuses through the
    // name pattern.
    if (!doc.IsDefined() || doc.IsNull()) return meta;
    if (!doc.IsMap())
      return failf("line {}: cannot read {} into the front matter", doc.Mark().line + 1, nodeKindName(doc));
    std::set<std::string> seen;
    for (const auto& item : doc) {
      // Keys that are not scalars are skipped rather than refused.
      if (!item.first.IsScalar()) continue;
      const std::string& key = item.first.Scalar();
      // Any key given twice fails, including keys that are otherwise ignored.
      if (!seen.insert(key).second)
        return failf("line {}: mapping key {} already defined", item.first.Mark().line + 1, base::quote(key));
      if (key == "name") {
        if (auto st = readText(item.second, "name", meta.Name); !st) return fail(st.error());
      } else if (key == "description") {
        if (auto st = readText(item.second, "description", meta.Description); !st) return fail(st.error());
      }
    }
  } catch (const YAML::Exception& e) {
    return failf("{}", e.what());
  }
  return meta;
}

bool containsTodo(std::string_view s) {
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    auto lower = [&](std::size_t k) { return static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + k]))); };
    if (lower(0) == 't' && lower(1) == 'o' && lower(2) == 'd' && lower(3) == 'o') return true;
  }
  return false;
}

}  // namespace

Result<skillMetadata> readSkillMetadata(const std::string& dir) {
  auto data = sys::readFile(base::joinPath(dir, "SKILL.md"));
  if (!data) return fail(Error::wrap("read SKILL.md", data.error()));
  const std::string text = foldLineEnds(*data);
  auto front = splitFrontMatter(text);
  if (!front) return fail(front.error());
  auto decoded = decodeFrontMatter(*front);
  if (!decoded) return fail(Error::wrap("SKILL.md frontmatter does not decode", decoded.error()));
  // Both values are trimmed of Unicode white space before any check, so " demo " passes as demo.
  skillMetadata meta{std::string(trimSpace(decoded->Name)), std::string(trimSpace(decoded->Description))};
  if (!matchesSkillName(meta.Name) || meta.Name.size() > kMaxSkillNameLength)
    return failf("skill name must match [a-z0-9]+(-[a-z0-9]+)* and be at most 64 characters");
  // The directory is cleaned before its base name is taken, so "skills/demo/." is compared as
  // demo.
  const std::string dirName = base::baseName(base::cleanPath(dir));
  if (meta.Name != dirName)
    return failf("skill name {} must match directory {}", base::quote(meta.Name), base::quote(dirName));
  if (meta.Description.empty() || containsTodo(meta.Description))
    return failf("skill description must explain what the skill does and when to use it");
  // The limit counts bytes, so a description of multi-byte characters reaches it with fewer
  // characters than the limit's value.
  if (meta.Description.size() > kMaxDescriptionBytes)
    return failf("skill description must be at most 1024 characters");
  return meta;
}

}  // namespace zskill::cmd
