// The registry of coding agents: which agents exist, what they are called, where each discovers project skills
// and whether the program detects it by itself. The document (agents.json beside this file) is compiled into the
// executable and decoded and checked afresh on every load.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/record.h"

namespace zskill::cmd {

// Agents the program detects by itself ("auto").
inline constexpr std::string_view kTierVerified = "verified";
// Agents known from the registry alone, used only when named.
inline constexpr std::string_view kTierRegistry = "registry";

// Where the agent list was taken from; checked for presence only.
struct agentRegistrySource {
  std::string Repository;
  std::string Commit;  // a full 40-character commit identifier
  std::string License;
  std::string Path;

  static const json::Fields<agentRegistrySource>& jsonFields();
};

// One coding agent.
struct agentConfig {
  std::string ID;           // unique; the value given to --agent
  std::string DisplayName;  // human-readable name
  std::string ProjectDir;   // skill discovery directory relative to the project root, "/"-separated
  std::string Tier;         // kTierVerified or kTierRegistry

  static const json::Fields<agentConfig>& jsonFields();
  bool operator==(const agentConfig&) const = default;
};

struct agentRegistry {
  agentRegistrySource Source;
  std::vector<agentConfig> Agents;  // in document order, which is ascending by id

  static const json::Fields<agentRegistry>& jsonFields();
};

// The compiled-in registry document, byte for byte as agents.json.
std::string_view agentRegistryDocument();

// Decodes and checks the compiled-in registry. The value is fresh on every call and belongs to the caller.
Result<agentRegistry> loadAgentRegistry();

// Decodes and checks a registry document with the same rules and messages as loadAgentRegistry.
Result<agentRegistry> decodeAgentRegistry(std::string_view document);

// True when dir is an acceptable project directory: not empty, not absolute, and after lexical cleaning neither
// "." nor climbing out of the project root.
bool safeProjectSkillDir(std::string_view dir);

}  // namespace zskill::cmd
