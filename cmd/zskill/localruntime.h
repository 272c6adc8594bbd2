// The repository-local runtime <root>/.zelvo/bin/zskill: its location, the version probe, verification against
// the version a workflow needs with its repair command, and the version generated manifests pin.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zskill::cmd {

// The public Go module proxy and the runtime's published Go module path, as written into repair commands.
inline constexpr std::string_view kGoModuleProxy = "https://proxy.golang.org";
inline constexpr std::string_view kRuntimeModulePath = "github.com/halvorn/zelvo";
// The runtime's command package under its module path.
std::string runtimeCommandPackage();
// The Go SDK package under the runtime's module path (package name zelvo).
std::string runtimeSDKPackage();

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

// Refuses, naming the link, when an existing <root>/.zelvo or <root>/.zelvo/bin resolves outside the root: the
// state directory's files are never written through a symbolic link that leaves the repository. Nothing is written.
Status ensureLocalStateContained(std::string_view root);

// Creates <root>/.zelvo (mode 0755) when missing and, when <root>/.zelvo/.gitignore does not exist, writes "*\n"
// to it with mode 0644. An existing entry of that name, whatever it is, is left alone. Refused first as by
// ensureLocalStateContained.
Status ensureLocalStateIgnored(std::string_view root);

// Copies the running supervisor (or the executable ZELVO_LAUNCHER_PATH names) to localRuntimePath(root), replaced
// whole through a temporary file, mode 0755, then ensures the ignore file and prints
// "init: pinned Zelvo <version> at <target>\n" on out. An executable whose file name is not zskill or zskill.exe
// (any letter case) is never pinned; when it already is the target only the ignore file is ensured.
Status pinRuntimeAtRoot(std::string_view root, std::ostream& out);

// pinRuntimeAtRoot for the repository that holds dir; nothing (and success) when there is none.
Status pinCurrentRuntime(std::string_view dir, std::ostream& out);

// Unicode simple lower-casing, character by character; bytes that are not valid UTF-8 are kept.
std::string lowerCase(std::string_view s);

}  // namespace zskill::cmd
