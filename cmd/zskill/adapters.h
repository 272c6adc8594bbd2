// Adapter files: the small generated SKILL.md that points a coding agent at a canonical workflow, the ownership
// marker every adapter carries on its sixth line, the classification of an adapter path before writing, and the
// guarded write that never touches a file owned by someone else.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zskill/agent_registry.h"
#include "cmd/zskill/skillmeta.h"
#include "internal/base/error.h"

namespace zskill::cmd {

// The opening of every ownership marker (35 characters); the source path and ";" follow it.
inline constexpr std::string_view kAdapterMarkerPrefix = "<!-- generated-by: zskill; source: ";

// The temporary name prefix of adapters being written.
inline constexpr std::string_view kAdapterTempPrefix = ".zskill-adapter-";

// Adapter statuses.
inline constexpr std::string_view kAdapterAdded = "added";
inline constexpr std::string_view kAdapterConflict = "conflict";
inline constexpr std::string_view kAdapterUnchanged = "unchanged";
inline constexpr std::string_view kAdapterUpdated = "updated";

// The full adapter text. Go and Rust workflows get the repository-runtime form (the launcher is not used); every
// other language the launcher form.
std::string renderAdapter(std::string_view name, std::string_view description, std::string_view source,
                          std::string_view digest, std::string_view launcher, std::string_view language);

// The source path recorded by the first ownership marker of a text; empty when there is none.
std::string generatedSource(std::string_view text);

// True when the text carries the ownership marker of this source path (anywhere).
bool ownedBy(std::string_view text, std::string_view source);

// "added", "conflict", "unchanged" or "updated" for writing content at path on behalf of source. Read failures
// other than absence are returned.
Result<std::string> generatedAdapterStatus(const std::string& path, std::string_view source,
                                           std::string_view content);

// Writes the adapter unless it is unchanged; refuses a conflict. Returns the status ("added", "updated",
// "unchanged"). The new text is published by rename with mode 0644, without flushing to stable storage. The
// caller checks containment first.
Result<std::string> writeGeneratedAdapter(const std::string& path, std::string_view source,
                                          std::string_view content);

// One adapter written by registerSkill.
struct registration {
  std::string AgentID;  // the ids of the agents sharing the adapter, sorted, joined with ","
  std::string Path;     // the adapter path relative to the project root
};

// What registering one workflow needs to know, resolved and checked.
struct registrationInput {
  std::string SkillDir;  // absolute, symbolic links resolved
  std::string Root;      // the project root, symbolic links resolved
  std::string Source;    // SkillDir relative to Root, "/"-separated
  skillMetadata Metadata;
  skillManifest Manifest;
  agentRegistry Registry;
  std::vector<agentConfig> Agents;  // the selected agents, sorted by id
};

// Resolves and checks the registration inputs of the workflow in skillDir for the requested agent ids.
Result<registrationInput> registrationInputs(const std::string& skillDir, const std::string& rootOption,
                                              const std::vector<std::string>& agentIDs);

// Writes the adapters of one workflow for the selected agents, one per distinct adapter path in ascending order;
// stops at the first failure, keeping the adapters written before it.
Result<std::vector<registration>> registerSkill(const std::string& skillDir, const std::string& rootOption,
                                                const std::vector<std::string>& agentIDs);

// <root>/<project_dir>/<name>/SKILL.md.
std::string adapterPath(std::string_view root, const agentConfig& agent, std::string_view name);

// Checks the toolchain of a Go or Rust workflow and prints the commands that validate the workflow's code.
Status languageDiagnostics(std::string_view language, std::string_view skillDir, std::ostream& out);

}  // namespace zskill::cmd
