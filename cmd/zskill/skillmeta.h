// The two files a skill directory describes itself with: the manifest skill.json and the front matter of
// SKILL.md, their authoring readers, and the text patterns they are judged by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/base/error.h"
#include "internal/base/quote.h"
#include "internal/json/record.h"

namespace zskill::cmd {

// The content of skill.json.
struct skillManifest {
  std::int64_t Version = 0;
  std::string ZelvoVersion;
  std::string SkillVersion;  // optional; left out when empty
  std::string Language;
  std::vector<std::string> Run;

  // Writers put the members in this order and never write skill_version themselves.
  static const json::Fields<skillManifest>& jsonFields();
};

// name and description from the front matter of SKILL.md.
struct skillMetadata {
  std::string Name;
  std::string Description;
};

// An exact semantic version: ^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$ against the whole text.
const RE2& semanticVersionPattern();
// A skill name: ^[a-z0-9]+(?:-[a-z0-9]+)*$ against the whole text (the length limit is checked separately).
const RE2& skillNamePattern();
bool isSemanticVersion(std::string_view s);
bool matchesSkillName(std::string_view s);

// The longest skill name and description (in bytes) the metadata rules allow.
inline constexpr std::size_t kMaxSkillNameLength = 64;
inline constexpr std::size_t kMaxDescriptionBytes = 1024;

// Reads <dir>/skill.json and checks it; the first failing rule's error.
Result<skillManifest> readSkillManifest(const std::string& dir);

// Reads <dir>/SKILL.md, takes its front matter and checks name and description; the name must equal the
// directory's last element. The values returned are trimmed.
Result<skillMetadata> readSkillMetadata(const std::string& dir);

// Splits the front matter off a SKILL.md text (carriage-return/line-feed pairs already folded). Errors:
// "SKILL.md must start with YAML frontmatter", "SKILL.md frontmatter is not closed".
Result<std::string> splitFrontMatter(std::string_view text);

// The double-quoted rendering of generated front matter (the "%q" form).
using base::yamlString;

// The text without the Unicode white space around it.
std::string_view trimSpace(std::string_view s);

// The words of a text, split at runs of the same Unicode white space that trimSpace removes.
std::vector<std::string_view> splitSpace(std::string_view s);

}  // namespace zskill::cmd
