/*
 * Maps the three registry record types onto JSON member names and turns a registry document into a
 * checked agentRegistry. decodeAgentRegistry decodes first, then checks the source metadata, then
 * each agent in document order, and returns the first failure it meets. loadAgentRegistry sends
 * the compiled-in document down the same path, so every load decodes anew and gives the caller an
 * independent value. safeProjectSkillDir is the path rule applied to each agent's project_dir.
 */
#include "cmd/zskill/agent_registry.h"

#include <set>

#include "internal/base/path.h"
#include "internal/base/quote.h"

namespace zskill::cmd {

// Built once, on the first call, as a function-local static. The member names are the JSON keys,
// and their order here is the order the encoder writes them in.
const json::Fields<agentRegistrySource>& agentRegistrySource::jsonFields() {
  static const json::Fields<agentRegistrySource> f{
      json::field("repository", &agentRegistrySource::Repository),
      json::field("commit", &agentRegistrySource::Commit),
      json::field("license", &agentRegistrySource::License),
      json::field("path", &agentRegistrySource::Path)};
  return f;
}

const json::Fields<agentConfig>& agentConfig::jsonFields() {
  static const json::Fields<agentConfig> f{
      json::field("id", &agentConfig::ID),
      json::field("display_name", &agentConfig::DisplayName),
      json::field("project_dir", &agentConfig::ProjectDir),
      json::field("tier", &agentConfig::Tier)};
  return f;
}

const json::Fields<agentRegistry>& agentRegistry::jsonFields() {
  static const json::Fields<agentRegistry> f{
      json::field("source", &agentRegistry::Source),
      json::field("agents", &agentRegistry::Agents)};
  return f;
}

// The absolute-path test runs on the raw text before cleaning. After cleaning, only results that
// are the root itself or that climb above it are rejected: "a/../b" passes, while "a/.." and
// "x/../../y" fail.
bool safeProjectSkillDir(std::string_view dir) {
  if (dir.empty() || dir.front() == '/') return false;
  const std::string clean = base::cleanPath(dir);
  return clean != "." && clean != ".." && !clean.starts_with("../");
}

Result<agentRegistry> decodeAgentRegistry(std::string_view document) {
  agentRegistry reg;
  if (auto st = json::decode(document, reg); !st)
    return fail(wrapf(st.error(), "embedded agent registry does not decode"));

  const auto& src = reg.Source;
  // The metadata is checked before any agent, so a bad source hides every agent error. Members
  // missing from the document stay empty and fail here, and the commit must be exactly 40
  // characters long.
  if (src.Repository.empty() || src.Commit.size() != 40 || src.License.empty() || src.Path.empty())
    return failf("embedded agent registry source metadata is incomplete");

  // The transparent comparator allows lookups by string_view. A false second from insert marks a
  // repeated id, and a missing id is reported as the quoted empty string.
  std::set<std::string, std::less<>> seen;
  for (const auto& a : reg.Agents) {
    if (a.ID.empty() || !seen.insert(a.ID).second)
      return failf("embedded agent registry has missing or duplicate id {}", base::quote(a.ID));
    if (a.DisplayName.empty() || !safeProjectSkillDir(a.ProjectDir))
      return failf("embedded agent registry entry {} is invalid", base::quote(a.ID));
    if (a.Tier != kTierVerified && a.Tier != kTierRegistry)
      return failf("embedded agent registry entry {} has invalid tier", base::quote(a.ID));
  }
  return reg;
}

Result<agentRegistry> loadAgentRegistry() { return decodeAgentRegistry(agentRegistryDocument()); }

}  // namespace zskill::cmd
