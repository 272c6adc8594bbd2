// The supervisor version and the version line.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zskill::cmd {

// The version stamped into the executable at build time; empty or "dev" for an unstamped build.
extern std::string buildVersion;

// Build information embedded in the executable.
struct BuildInfo {
  std::string mainVersion;  // the main module's version
};

// Replaceable hook returning the executable's build information, or none. This build embeds none.
extern std::function<std::optional<BuildInfo>()> readBuildInfo;

// buildVersion unless empty or "dev"; else the build information's main version unless empty or "(devel)";
// else "dev". One leading "v" is removed from a version taken from the first two.
std::string runtimeVersion();

// Lower-case names of the build target ("linux", "darwin"; "amd64", "arm64").
std::string_view targetOS();
std::string_view targetArch();

// "zskill <version> <os>/<arch>\n".
std::string versionLine();

}  // namespace zskill::cmd
