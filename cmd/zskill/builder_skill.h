// The workflow-builder skill (skills/zelvo-workflow-builder): its complete file set for one language, rendered in
// memory from the bootstrap profile. Nothing is written here.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "cmd/zskill/launcher.h"
#include "internal/base/error.h"

namespace zskill::cmd {

// The builder's directory under the repository root and its skill name.
inline constexpr std::string_view kBuilderSkillName = "zelvo-workflow-builder";
inline constexpr std::string_view kBuilderSkillDir = "skills/zelvo-workflow-builder";

// Every file of the builder for language ("typescript", "python", "go" or "rust"), keyed by its builder-relative
// name with "/" separators. The version is the profile's zelvo_version. Error: "unsupported language %q".
Result<std::map<std::string, std::string>> renderBootstrapSkill(std::string_view language,
                                                                const bootstrapProfile& profile);

}  // namespace zskill::cmd
