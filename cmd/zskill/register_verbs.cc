// register and register-all: writing the adapters of one workflow, or synchronising every workflow directly
// under a skills directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "cmd/zskill/adapters.h"
#include "cmd/zskill/agent_select.h"
#include "cmd/zskill/launcher.h"
#include "cmd/zskill/localruntime.h"
#include "cmd/zskill/root.h"
#include "cmd/zskill/sdkpin.h"
#include "cmd/zskill/verbs.h"
#include "cmd/zskill/version.h"
#include "internal/base/path.h"
#include "internal/flag/flag.h"
#include "internal/protocol/skillsource.h"
#include "internal/sys/file.h"
#include "internal/sys/publish.h"

namespace zskill::cmd {

namespace {

constexpr std::string_view kRootUsage = "project root (inferred for supported layouts)";

// For Go and Rust workflows, the project's local state is ensured ignored before adapters are
// written.
bool repositoryRuntimeLanguage(std::string_view language) { return language == "go" || language == "rust"; }

// The relative path from root to dir when dir lies within root.
std::optional<std::string> relativeWithin(const std::string& root, const std::string& dir) {
  auto rel = base::relPath(root, dir);
  // A path that climbs out of root, such as ".." or "../x", means dir is outside it; dir equal to
  // root gives ".".
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *rel;
}

// The argument is taken by value, so sorting leaves the caller's list untouched; ["b","a"] gives
// "a,b".
std::string joinIDs(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

// The entry names of a directory in name order; a failure while listing keeps the names read before it.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened yields no names rather than an error, so pruning just skips
  // a missing discovery directory.
  if (d == nullptr) return names;
  while (true) {
    // errno is cleared before each readdir so a null return can be read as end or error; here both
    // only stop the loop.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Unlike listNames, this reports open and read errors, so register-all never plans from a partial
// listing.
Result<std::vector<std::string>> listDirStrict(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(sys::pathError("open", dir, errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(sys::pathError("readdirent", dir, err));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One adapter file to synchronise: its path, the workflow source path relative to the root, the
// rendered text, its status against the file on disk, and the agents that share it.
struct adapterPlan {
  std::string path;
  std::string sourceRel;
  std::string content;
  std::string status;
  std::vector<std::string> agentIDs;
};

}  // namespace

std::string adapterPath(std::string_view root, const agentConfig& agent, std::string_view name) {
  return base::joinPath(root, agent.ProjectDir, name, "SKILL.md");
}

// Gathers and checks everything a registration needs, in this order: resolved skill directory,
// manifest, project root, source path inside the root, metadata, SDK version, agent registry and
// selected agents. It stops at the first failure and writes nothing.
Result<registrationInput> registrationInputs(const std::string& skillDir, const std::string& rootOption,
                                              const std::vector<std::string>& agentIDs) {
  registrationInput in;
  auto abs = base::absPath(skillDir);
  if (!abs) return fail(std::move(abs.error()));
  auto resolved = resolveSymlinks(*abs);
  if (!resolved) return fail(Error::wrap("resolve skill directory", std::move(resolved.error())));
  in.SkillDir = *resolved;
  auto manifest = readSkillManifest(in.SkillDir);
  if (!manifest) return fail(std::move(manifest.error()));
  in.Manifest = std::move(*manifest);
  auto root = findWorkflowRoot(in.SkillDir, rootOption, in.Manifest.Language);
  if (!root) return fail(std::move(root.error()));
  auto resolvedRoot = resolveSymlinks(*root);
  if (!resolvedRoot) return fail(Error::wrap("resolve repository root", std::move(resolvedRoot.error())));
  in.Root = *resolvedRoot;
  auto source = relativeWithin(in.Root, in.SkillDir);
  if (!source) return failf("skill directory must be inside repository root {}", in.Root);
  in.Source = *source;
  // The source path is embedded in the generated adapter's marker, so characters that would break
  // that line are refused here.
  if (in.Source.find_first_of(";\r\n<>") != std::string::npos)
    return failf("skill path contains characters that cannot be represented safely in an adapter marker");
  auto meta = readSkillMetadata(in.SkillDir);
  if (!meta) return fail(std::move(meta.error()));
  in.Metadata = std::move(*meta);
  if (auto st = verifyWorkflowSDKVersion(in.Manifest, in.SkillDir, in.Root, runtimeVersion()); !st) return fail(std::move(st.error()));
  auto registry = loadAgentRegistry();
  if (!registry) return fail(std::move(registry.error()));
  in.Registry = std::move(*registry);
  auto agents = selectAgents(in.Registry, agentIDs, in.Root);
  if (!agents) return fail(std::move(agents.error()));
  in.Agents = std::move(*agents);
  // A skill directory under an agent's discovery directory (<root>/<ProjectDir>) would sit where
  // adapters are generated, so it is refused.
  for (const auto& agent : in.Agents)
    if (base::within(base::joinPath(in.Root, agent.ProjectDir), in.SkillDir))
      return failf("canonical workflow must not live inside agent discovery directory {}", agent.ProjectDir);
  return in;
}

Result<std::vector<registration>> registerSkill(const std::string& skillDir, const std::string& rootOption,
                                                const std::vector<std::string>& agentIDs) {
  auto in = registrationInputs(skillDir, rootOption, agentIDs);
  if (!in) return fail(std::move(in.error()));
  auto digest = protocol::DigestSkillDir(in->SkillDir);
  if (!digest) return fail(Error::wrap("digest canonical workflow", std::move(digest.error())));
  auto launcher = launcherFor(in->Manifest.Language, in->SkillDir, in->Root);
  if (!launcher) return fail(std::move(launcher.error()));
  if (repositoryRuntimeLanguage(in->Manifest.Language))
    if (auto st = ensureLocalStateIgnored(in->Root); !st) return fail(std::move(st.error()));
  const std::string content = renderAdapter(in->Metadata.Name, in->Metadata.Description, in->Source, *digest,
                                            *launcher, in->Manifest.Language);
  // Agents whose ProjectDir yields the same adapter path share one file. The map groups their IDs,
  // so each file is written once, in path order.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& agent : in->Agents) groups[adapterPath(in->Root, agent, in->Metadata.Name)].push_back(agent.ID);
  std::vector<registration> out;
  for (const auto& [path, ids] : groups) {
    // Containment is checked right before each write, so a symbolic link under the root cannot
    // redirect the adapter outside it.
    if (auto st = ensureContainedWrite(in->Root, path); !st) return fail(std::move(st.error()));
    if (auto st = writeGeneratedAdapter(path, in->Source, content); !st) return fail(std::move(st.error()));
    auto rel = base::relPath(in->Root, path);
    // If no relative path can be computed, the absolute path is reported instead.
    out.push_back({joinIDs(ids), rel ? *rel : path});
  }
  return out;
}

Status cmdRegister(const Args& args, IO& io) {
  flag::FlagSet set("register", flag::ErrorMode::Return, io.err);
  agentListFlag agents;
  set.valueOption(agents, "agent", std::string(kAgentOptionUsage));
  std::string& root = set.stringOption("root", "", std::string(kRootUsage));
  if (auto st = flag::parseOnePositional(set, args); !st) return st;
  if (set.args().size() != 1) return failf("register takes exactly one skill directory");
  auto regs = registerSkill(set.args()[0], root, agents.IDs);
  if (!regs) return fail(std::move(regs.error()));
  for (const auto& r : *regs) {
    io.out << fmt::format("registered: {:<22} {}\n", r.AgentID, r.Path);
    io.out << fmt::format("reload:     {:<22} {}\n", r.AgentID, reloadHint(r.AgentID));
  }
  return {};
}

Status cmdRegisterAll(const Args& args, IO& io) {
  flag::FlagSet set("register-all", flag::ErrorMode::Return, io.err);
  agentListFlag agents;
  set.valueOption(agents, "agent", std::string(kAgentOptionUsage));
  std::string& rootOption = set.stringOption("root", "", std::string(kRootUsage));
  bool& dryRun = set.boolOption("dry-run", false, "print the synchronization plan without writing");
  bool& prune = set.boolOption("prune", false, "remove obsolete generated adapters owned by this workflow directory");
  if (auto st = flag::parseOnePositional(set, args); !st) return st;
  if (set.args().size() != 1) return failf("register-all takes exactly one skills directory");

  auto abs = base::absPath(set.args()[0]);
  if (!abs) return fail(std::move(abs.error()));
  auto skillsDir = resolveSymlinks(*abs);
  if (!skillsDir) return fail(std::move(skillsDir.error()));
  auto names = listDirStrict(*skillsDir);
  if (!names) return fail(std::move(names.error()));
  std::vector<std::string> candidates;
  for (const auto& name : *names) {
    const std::string dir = base::joinPath(*skillsDir, name);
    struct stat st {};
    // lstat ignores a symbolic link that points to a directory. The stat of SKILL.md follows
    // links, so a linked SKILL.md still counts.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::stat(base::joinPath(dir, "SKILL.md").c_str(), &st) != 0) continue;
    candidates.push_back(dir);
  }
  if (candidates.empty()) return failf("no workflows found directly under {}", *skillsDir);

  std::map<std::string, adapterPlan> plans;
  std::map<std::string, std::string> dirByName;
  std::string commonRoot;
  std::vector<agentConfig> pruneAgents;
  bool anyRepositoryRuntime = false;
  // Every workflow is checked and planned before anything is written, so a duplicate name, a
  // differing root or any other failure leaves all files unchanged.
  for (const auto& candidate : candidates) {
    auto in = registrationInputs(candidate, rootOption, agents.IDs);
    if (!in) return fail(std::move(in.error()));
    const std::string& name = in->Metadata.Name;
    if (auto it = dirByName.find(name); it != dirByName.end())
      return failf("agent-facing name {} is used by both {} and {}; names must be unique before registration",
                   yamlString(name), it->second, in->SkillDir);
    dirByName[name] = in->SkillDir;
    // The first workflow fixes the common root and the agent list used later for pruning; later
    // workflows only need to match the root.
    if (commonRoot.empty()) {
      commonRoot = in->Root;
      pruneAgents = in->Agents;
    } else if (in->Root != commonRoot) {
      return failf("all workflows must resolve to the same project root: {} and {}", commonRoot, in->Root);
    }
    if (repositoryRuntimeLanguage(in->Manifest.Language)) anyRepositoryRuntime = true;
    auto digest = protocol::DigestSkillDir(in->SkillDir);
    if (!digest) return fail(std::move(digest.error()));
    auto launcher = launcherFor(in->Manifest.Language, in->SkillDir, in->Root);
    if (!launcher) return fail(std::move(launcher.error()));
    const std::string content =
        renderAdapter(name, in->Metadata.Description, in->Source, *digest, *launcher, in->Manifest.Language);
    for (const auto& agent : in->Agents) {
      const std::string path = adapterPath(in->Root, agent, name);
      // Names are unique and the root is shared, so a repeated path can only come from agents of
      // one workflow that share a discovery directory. Its status is computed once, for the first
      // of them.
      auto it = plans.find(path);
      if (it == plans.end()) {
        auto status = generatedAdapterStatus(path, in->Source, content);
        if (!status) return fail(std::move(status.error()));
        it = plans.emplace(path, adapterPlan{path, in->Source, content, *status, {}}).first;
      }
      it->second.agentIDs.push_back(agent.ID);
    }
  }

  // Conflicts are gathered across the whole plan so the single error lists every collision. The
  // owner is the source recorded in the existing file, or "user-owned adapter" when none is found.
  std::vector<std::string> conflicts;
  for (const auto& [path, plan] : plans) {
    if (plan.status != kAdapterConflict) continue;
    std::string owner;
    if (auto text = sys::readFile(path)) owner = generatedSource(*text);
    if (owner.empty()) owner = "user-owned adapter";
    conflicts.push_back(fmt::format("{} and {} at {}", owner, plan.sourceRel, path));
  }
  if (!conflicts.empty()) {
    std::string joined;
    for (const auto& c : conflicts) joined += (joined.empty() ? "" : "\n  - ") + c;
    return failf("refusing bulk registration; resolve every agent-facing name collision before writing:\n  - {}",
                 joined);
  }

  // This step is skipped on a dry run, which promises that no files are written.
  if (anyRepositoryRuntime && !dryRun)
    if (auto st = ensureLocalStateIgnored(commonRoot); !st) return fail(std::move(st.error()));

  for (auto& [path, plan] : plans) {
    // The agent list is sorted here so the printed order does not depend on which workflow reached
    // the path first.
    std::sort(plan.agentIDs.begin(), plan.agentIDs.end());
    std::string label = plan.status;
    if (dryRun && plan.status == kAdapterAdded) label = "would add";
    if (dryRun && plan.status == kAdapterUpdated) label = "would update";
    io.out << fmt::format("{:<13} {:<24} {}\n", label + ":", joinIDs(plan.agentIDs), path);
    // Unchanged adapters and dry-run entries are only reported; every real write repeats the
    // containment check for its own path.
    if (dryRun || plan.status == kAdapterUnchanged) continue;
    if (auto st = ensureContainedWrite(commonRoot, path); !st) return st;
    if (auto st = writeGeneratedAdapter(path, plan.sourceRel, plan.content); !st) return fail(std::move(st.error()));
  }

  if (prune) {
    // Only a skills directory strictly below the root gives a prefix that recorded source paths can carry.
    auto rel = relativeWithin(commonRoot, *skillsDir);
    // A skills directory equal to the root yields no prefix, so nothing is pruned. With rel
    // "skills" the prefix is "skills/", and "skillsX/..." does not match.
    if (rel && *rel != ".") {
      const std::string prefix = base::cleanPath(*rel) + "/";
      for (const auto& agent : pruneAgents) {
        const std::string discovery = base::joinPath(commonRoot, agent.ProjectDir);
        for (const auto& entry : listNames(discovery)) {
          const std::string dir = base::joinPath(discovery, entry);
          const std::string file = base::joinPath(dir, "SKILL.md");
          auto text = sys::readFile(file);
          if (!text) continue;
          // An adapter is removed only when its recorded source lies under this skills directory
          // and the current plan does not produce it. User-owned adapters and adapters from other
          // directories stay.
          if (!generatedSource(*text).starts_with(prefix)) continue;
          if (plans.contains(file)) continue;
          io.out << fmt::format("{:<13} {:<24} {}\n", dryRun ? "would remove:" : "removed:", agent.ID, file);
          if (dryRun) continue;
          if (auto st = ensureContainedWrite(commonRoot, file); !st) return st;
          // rmdir removes the adapter's directory only if it is now empty; a failure there is
          // ignored.
          if (::unlink(file.c_str()) != 0) return fail(sys::pathError("remove", file, errno));
          ::rmdir(dir.c_str());
        }
      }
    }
  }

  // This closing line is printed only after the whole plan, and any prune listing, have been
  // shown.
  if (dryRun) io.out << "dry-run: no files written\n";
  return {};
}

}  // namespace zskill::cmd
