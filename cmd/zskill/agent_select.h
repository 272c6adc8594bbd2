// Choosing the coding agents a verb works for: the --agent option's value, the resolution of requested ids into
// registry entries, the built-in detection of the verified agents, and the reload advice printed after writing
// an adapter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/zskill/agent_registry.h"
#include "internal/base/error.h"
#include "internal/flag/flag.h"

namespace zskill::cmd {

// The id that stands for every verified agent that is detected.
inline constexpr std::string_view kAutoAgent = "auto";

// The description every verb gives its --agent option.
inline constexpr std::string_view kAgentOptionUsage = "agent id, comma-separated ids, or auto";

// The value of the repeatable --agent option: each occurrence is split at "," and its pieces, with surrounding
// white space removed, are appended unless empty. Pieces keep their letter case and duplicates stay. An empty
// list means that no agent was named.
class agentListFlag : public flag::Value {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;  // the list joined with ","

  std::vector<std::string> IDs;
};

// The agents to work for: each requested id (an empty request counts as "auto") resolved against the registry,
// "auto" giving every verified agent that agentDetected finds under root. Without duplicates, sorted by id.
// Fails with "unsupported agent %q; ..." on the first id the registry lacks, and when nothing was selected.
Result<std::vector<agentConfig>> selectAgents(const agentRegistry& registry, const std::vector<std::string>& requested,
                                              std::string_view root);

// Whether the agent is present: its project marker (the first element of project_dir) exists under root (when
// root is not empty), or, for codex, cursor and claude-code, their configuration directories or commands exist.
// Never fails: anything that cannot be examined counts as absent.
bool agentDetected(const agentConfig& agent, std::string_view root);

// True when name is found as an executable file: directly when it contains "/", otherwise in the absolute
// entries of PATH.
bool commandExists(std::string_view name);

// How an agent picks up a new adapter, by the ids sharing it joined with ",".
std::string reloadHint(std::string_view ids);

}  // namespace zskill::cmd
