// The repository-local runtime <root>/.zelvo/bin/zskill: its location, the version probe, verification against
// the version a workflow needs with its repair command, and the version generated manifests pin.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zskill::cmd {

// The public Go module proxy and the runtime's published Go module path, as written into repair commands.
inline constexpr std::string_view kGoModuleProxy = "https://proxy.golang.org";
inline constexpr std::string_view kRuntimeModulePath = "github.com/halvorn/zelvo";
// The runtime's command package under its module path.
std::string runtimeCommandPackage();

// <root>/.zelvo/bin/zskill.
std::string localRuntimePath(std::string_view root);

// Replaceable hook: the version a runtime executable reports; by default probeRuntimeVersion.
extern std::function<Result<std::string>(const std::string& path)> runtimeVersionOf;

// Runs "<path> version" without a shell and without a time limit, standard output and error collected together,
// and takes the second word of "zskill <version> ..." with one leading "v" removed.
// Errors: "run %s version: %w: %s", "%s returned an invalid version line: %q".
Result<std::string> probeRuntimeVersion(const std::string& path);

// Parses collected version output (see probeRuntimeVersion).
Result<std::string> parseVersionLine(const std::string& path, std::string_view output);

// Succeeds when path is a regular file (symbolic links followed) whose probed version equals version exactly.
Status verifyLocalRuntime(const std::string& path, std::string_view version, std::string_view language);

// The command that installs the runtime of a version for a language's workflows on an operating system.
std::string localRuntimeInstallCommandFor(std::string_view language, std::string_view version, std::string_view os);

// The supervisor version when it is an exact semantic version, else "0.0.0".
std::string packageVersion();

}  // namespace zskill::cmd
