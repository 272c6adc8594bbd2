// Which directory is the project root of a workflow, whether the running program is a repository-local runtime,
// and the containment checks that keep every project file the system writes or removes inside that root.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/path.h"

namespace zskill::cmd {

// Replaceable hook: the path of the running executable, or an error. By default the operating system is asked.
extern std::function<Result<std::string>()> executablePath;

// The runtime executable named by ZELVO_LAUNCHER_PATH (surrounding white space removed), empty when unset or blank.
std::string launcherPathOverride();

// The root of the repository-local runtime (<root>/.zelvo/bin/zskill, file name zskill or zskill.exe in any letter
// case) that is running, or that ZELVO_LAUNCHER_PATH names; none when it is not one. The path is taken absolute
// and cleaned lexically; symbolic links are not resolved and the file need not exist.
std::optional<std::string> repositoryRootFromLocalRuntime();

// The project root for a start directory: the root option (an existing directory, made absolute) when not
// empty; else the local runtime's root when the start lies within it; else the nearest directory holding .git on
// a lexical walk upward from the cleaned start (a relative start is walked only up to ".").
Result<std::string> findRepoRoot(std::string_view start, std::string_view rootOption);

// findRepoRoot, and for TypeScript and Python workflows without a repository and without a root option, the
// current directory (symbolic links resolved) when it holds the resolved skill directory.
Result<std::string> findWorkflowRoot(std::string_view skillDir, std::string_view rootOption,
                                     std::string_view language);

// True when child lies inside parent or equals it (lexical; false between an absolute and a relative path).
using base::within;

// Refuses a path about to be written or removed when it, or its nearest existing entry with symbolic links
// resolved, lies outside root. root must already have its symbolic links resolved. Nothing is changed.
Status ensureContainedWrite(std::string_view root, std::string_view path);

// The path with every symbolic link resolved, made absolute. Errors read "lstat <path>: <reason>"; a missing
// entry has kind NotExist.
Result<std::string> resolveSymlinks(std::string_view path);

// The current directory. Error: "getwd: <reason>".
Result<std::string> currentDir();

}  // namespace zskill::cmd
