// `zskill init`: a new skill workflow (or a coded workflow around an existing prose SKILL.md) scaffolded in one of
// the four languages, with the SDK pinned to the supervisor's version and a fixture pair for `zskill test`.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/zskill/verbs.h"
#include "internal/base/error.h"

namespace zskill::cmd {

// ZELVO_LANGUAGE with surrounding white space removed when not empty, else "go".
std::string defaultLanguage();

// Replaceable hooks that prepare a scaffold's dependencies, output passed through to the supervisor's own:
// by default "go mod tidy" in dir, and "cargo generate-lockfile --manifest-path <dir>/Cargo.toml" in the current
// directory.
extern std::function<Status(const std::string& dir)> prepareGoScaffold;
extern std::function<Status(const std::string& dir)> prepareRustScaffold;

// The whole scaffolding of dir (used as typed). Files already present are kept; messages go to io.out.
Status scaffoldSkill(const std::string& dir, std::string_view language, std::string_view sdkPath,
                     std::string_view description, IO& io);

// The language's program, dependency manifest and skill.json (and the Rust .gitignore), by relative name.
std::map<std::string, std::string> scaffoldFiles(std::string_view name, std::string_view language,
                                                 std::string_view sdkPath);

// The launcher and the quoted skill argument that SKILL.md and the closing guidance use.
std::pair<std::string, std::string> scaffoldCommand(std::string_view language, const std::string& dir);

}  // namespace zskill::cmd
