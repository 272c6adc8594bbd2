// Launcher commands (the command prefix that starts zskill for a workflow, per language), the quoting of words in
// displayed and generated command lines, the npm package root of TypeScript workflows, and the bootstrap profile
// .zelvo/bootstrap.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/record.h"

namespace zskill::cmd {

// .zelvo/bootstrap.json: how the workflow builder was installed in a repository.
struct bootstrapProfile {
  std::int64_t Version = 0;
  std::string ZelvoVersion;
  std::string Language;
  std::string LauncherProfile;  // "typescript-npm", "python-uvx" or "repository-runtime"
  std::vector<std::string> Agents;

  static const json::Fields<bootstrapProfile>& jsonFields();
};

// The npm package that carries the runtime for TypeScript workflows.
inline constexpr std::string_view kTypeScriptRuntimePackage = "@halvorn/zelvo";

// <root>/.zelvo/bootstrap.json.
std::string bootstrapProfilePath(std::string_view root);

// Reads the profile strictly (undeclared members refused, whatever follows the first value ignored). A missing
// file is an empty profile. Errors: "bootstrap profile does not decode: %w", "bootstrap profile version must be 1";
// other read failures unwrapped.
Result<bootstrapProfile> readBootstrapProfile(std::string_view root);

// A word for a POSIX shell: '' for the empty text, else wrapped in single quotes with each ' written as '"'"'.
std::string shellQuote(std::string_view s);
// For "windows" (PowerShell): wrapped in single quotes with each ' doubled; otherwise shellQuote.
std::string shellQuoteForPlatform(std::string_view s, std::string_view os);
// A value placed inside an already single-quoted word: each ' written as '\''.
std::string shellQuoteValue(std::string_view s);
// The runtime's path relative to the root as a command word: for "windows" ".\" and the path with backslashes,
// otherwise unchanged. Not quoted.
std::string repositoryRuntimeLauncher(std::string_view relPath, std::string_view os);

// True when the package.json at path maps the runtime package to a non-empty version text under dependencies or
// devDependencies. Unreadable or undecodable files give false.
bool hasTypeScriptPackageDependency(const std::string& path);

// The directory whose package.json declares the runtime package, walking up from the skill directory to the
// root: the first that also has it installed in node_modules, else the nearest declaring one.
// Error: "cannot find a package.json containing @halvorn/zelvo between %s and %s".
Result<std::string> findTypeScriptPackageRoot(std::string_view skillDir, std::string_view root);

// The launcher of a workflow of a language in a skill directory under a project root (both absolute, the root
// with symbolic links resolved). Error for other languages: "unsupported workflow language %q".
Result<std::string> launcherFor(std::string_view language, std::string_view skillDir, std::string_view root);

}  // namespace zskill::cmd
