// The skill-source digest: one SHA-256 over the selected source files of a skill directory, in byte order of
// their relative paths, each as path, 0, size, 0, content.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zskill::protocol {

// The profile that selects files by the skill's language and leaves generated directories out.
inline constexpr char SkillSourceProfileV1[] = "zelvo.skill-source.v1";

// A predicate over a file's base name.
using FileFilter = std::function<bool(std::string_view base)>;

// The complete profile: the language comes from skill.json ("go" when it cannot be read or names none).
// Any profile other than SkillSourceProfileV1 is refused.
Result<std::string> DigestSkillDirProfile(const std::string& skillDir, std::string_view profile);

// The legacy (unnamed) profile: legacySourceFilter, generated directories included.
Result<std::string> DigestSkillDir(const std::string& skillDir);

// The walk and hash shared by both profiles. Symbolic links are never followed while walking (the root included);
// collected files are read through them.
Result<std::string> digestSkillDir(const std::string& root, const FileFilter& filter, bool skipBuildDirs);

// The file filter of the complete profile for a language ("rust", "python", "typescript"; anything else is Go).
FileFilter completeSkillSourceV1(std::string_view language);

bool legacySourceFilter(std::string_view base);
bool generatedSourceDir(std::string_view name);

}  // namespace zskill::protocol
