/*
 * Resolves --agent values into registry entries and probes the filesystem and environment to
 * decide which verified agents are present. selectAgents expands each "auto" through
 * agentDetected, which first looks for a project marker under root and then, for three ids only,
 * checks home or configuration directories and commands found through commandExists. The results
 * are keyed by id in a map, so duplicates collapse and the output comes out sorted. Each probe
 * relies on stat or faccessat, and any failure counts as absence.
 */
#include "cmd/zskill/agent_select.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "cmd/zskill/skillmeta.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"

namespace zskill::cmd {
namespace {

// The path can be examined after following symbolic links.
bool exists(const std::string& path) {
  // stat follows links, so a dangling symbolic link counts as missing. The empty check keeps an
  // unset HOME-derived path from being probed.
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // The path must be a non-directory with at least one execute bit. faccessat with AT_EACCESS then
  // asks whether the effective user and group ids may execute it.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(trimSpace(v)) : std::string();
}

// The user's home directory from HOME; empty when unset or empty, and then no test inside it applies.
std::string homeDir() {
  const char* v = std::getenv("HOME");
  return v ? std::string(v) : std::string();
}

// The configuration directory named by the variable, or the default one in the home directory.
bool configDirExists(const char* variable, std::string_view inHome) {
  // A variable holding only white space trims to empty and falls back to the home default, just as
  // an unset variable does.
  std::string dir = envTrimmed(variable);
  if (!dir.empty()) return exists(dir);
  std::string home = homeDir();
  return !home.empty() && exists(base::joinPath(home, inHome));
}

bool inHomeExists(std::string_view name) {
  std::string home = homeDir();
  return !home.empty() && exists(base::joinPath(home, name));
}

}  // namespace

Status agentListFlag::Set(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // Once no comma remains, npos as the length takes the rest of the text. For example, "  a ,,
    // b" yields "a" and "b", and the empty middle piece is dropped.
    std::string_view piece = trimSpace(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) IDs.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

std::string agentListFlag::String() const {
  std::string out;
  for (std::size_t i = 0; i < IDs.size(); ++i) {
    if (i) out += ",";
    out += IDs[i];
  }
  return out;
}

Result<std::vector<agentConfig>> selectAgents(const agentRegistry& registry, const std::vector<std::string>& requested,
                                              std::string_view root) {
  static const std::vector<std::string> autoOnly{std::string(kAutoAgent)};
  const auto& ids = requested.empty() ? autoOnly : requested;

  std::map<std::string_view, const agentConfig*> byID;
  for (const auto& a : registry.Agents) byID.emplace(a.ID, &a);

  // emplace keeps the first entry for an id, so repeats and an "auto" overlapping an explicit id
  // collapse into one. An unknown id fails at once, even after earlier ids were selected.
  std::map<std::string, agentConfig> selected;  // ascending byte order of ids
  for (const auto& id : ids) {
    if (id == kAutoAgent) {
      for (const auto& a : registry.Agents)
        if (a.Tier == kTierVerified && agentDetected(a, root)) selected.emplace(a.ID, a);
      continue;
    }
    auto it = byID.find(id);
    if (it == byID.end()) return failf("unsupported agent {}; run 'zskill agents' to list ids", base::quote(id));
    selected.emplace(id, *it->second);
  }
  // This is reached only when every requested id was "auto", because any explicit id either fails
  // or adds an entry.
  if (selected.empty()) return failf("no verified coding agents detected; pass --agent <id> explicitly");

  std::vector<agentConfig> out;
  out.reserve(selected.size());
  for (auto& [id, a] : selected) out.push_back(std::move(a));
  return out;
}

bool agentDetected(const agentConfig& agent, std::string_view root) {
  std::string_view dir = agent.ProjectDir;
  // The marker is the text before the first "/", or the whole directory when there is none:
  // ".tabnine/agent/skills" gives ".tabnine" and "skills" gives "skills". Every agent sharing a
  // marker is detected by it.
  std::string_view marker = dir.substr(0, dir.find('/'));
  if (!root.empty() && !marker.empty() && exists(std::string(root) + "/" + std::string(marker))) return true;

  if (agent.ID == "codex")
    return configDirExists("CODEX_HOME", ".codex") || exists("/etc/codex") || commandExists("codex");
  if (agent.ID == "cursor") return inHomeExists(".cursor") || commandExists("cursor");
  if (agent.ID == "claude-code") return configDirExists("CLAUDE_CONFIG_DIR", ".claude") || commandExists("claude");
  return false;
}

bool commandExists(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return isExecutableFile(std::string(name));
  const char* path = std::getenv("PATH");
  std::string_view entries = path ? path : "";
  std::size_t start = 0;
  // Using "<=" lets an empty entry after a trailing colon be visited; the npos break is what ends
  // the loop.
  while (start <= entries.size()) {
    std::size_t colon = entries.find(':', start);
    std::string_view dir = entries.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // A relative entry (empty means the current directory) would make the answer depend on where the command
    // runs; only absolute entries are searched.
    if (base::isAbsPath(dir) && isExecutableFile(std::string(dir) + "/" + std::string(name))) return true;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return false;
}

std::string reloadHint(std::string_view ids) {
  // A comma means several ids share the adapter, and this test runs before the exact matches, so
  // any joined list gets the per-agent advice. The exact matches are case-sensitive.
  if (ids.find(',') != std::string_view::npos) return "start a new session in each selected agent";
  if (ids == "codex" || ids == "claude-code") return "start a new agent session";
  if (ids == "cursor") return "reload the Cursor window or start a new chat";
  return "reload the agent or start a new session";
}

}  // namespace zskill::cmd
