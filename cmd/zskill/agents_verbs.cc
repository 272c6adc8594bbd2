// agents and doctor: the verbs of the coding-agent integration that only look.
#include <ostream>

#include <fmt/format.h>

#include "cmd/zskill/adapters.h"
#include "cmd/zskill/agent_select.h"
#include "cmd/zskill/fixture_test_runner.h"
#include "cmd/zskill/launcher.h"
#include "cmd/zskill/root.h"
#include "cmd/zskill/sdkpin.h"
#include "cmd/zskill/verbs.h"
#include "cmd/zskill/version.h"
#include "internal/base/path.h"
#include "internal/flag/flag.h"
#include "internal/protocol/skillsource.h"
#include "internal/sys/publish.h"

namespace zskill::cmd {

namespace {

// Joins the problems with "\n  - " between items only, because the caller's format string already
// puts "  - " before the first one. For example, {"SDK: x", "runtime: y"} becomes "SDK: x\n  -
// runtime: y". An empty vector gives an empty string.
std::string joinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += (out.empty() ? "" : "\n  - ") + p;
  return out;
}

}  // namespace

// Checks the toolchain for go and rust and prints the command that would validate the skill
// directory, with the directory shell-quoted. A missing go or cargo is an error, while a missing
// rustfmt or clippy only prints an "optional:" hint. Python prints only its validate line. Any
// other language prints nothing and succeeds.
Status languageDiagnostics(std::string_view language, std::string_view skillDir, std::ostream& out) {
  const std::string dir = shellQuote(skillDir);
  if (language == "go") {
    if (!commandExists("go")) return failf("Go workflow needs the go command");
    out << fmt::format("validate: (cd {} && go test ./... && go vet ./...)\n", dir);
  } else if (language == "rust") {
    if (!commandExists("cargo")) return failf("Rust workflow needs the cargo command");
    std::string missing;
    // With both tools absent, missing becomes "rustfmt clippy": a space is added only when a name
    // is already there.
    if (!commandExists("rustfmt")) missing += "rustfmt";
    if (!commandExists("cargo-clippy")) missing += std::string(missing.empty() ? "" : " ") + "clippy";
    if (!missing.empty()) out << fmt::format("optional: rustup component add {}\n", missing);
    out << fmt::format("validate: (cd {} && cargo fmt --check && cargo check && cargo clippy -- -D warnings)\n", dir);
  } else if (language == "python") {
    out << fmt::format("validate: (cd {} && python -m compileall -q .)\n", dir);
  }
  return {};
}

// Lists every registry agent on one line each. Only agents of the verified tier are probed with
// agentDetected; all other agents are shown as "explicit".
Status cmdAgents(const Args& args, IO& io) {
  flag::FlagSet set("agents", flag::ErrorMode::Return, io.err);
  if (auto st = set.parse(args); !st) return st;
  if (!set.args().empty()) return failf("agents takes no positional arguments");
  auto registry = loadAgentRegistry();
  if (!registry) return fail(std::move(registry.error()));
  auto cwd = currentDir();
  // If the current directory cannot be read, detection runs against an empty root instead of
  // failing the verb.
  const std::string root = cwd ? *cwd : std::string();
  for (const auto& agent : registry->Agents) {
    std::string status = "explicit";
    if (agent.Tier == kTierVerified) status = agentDetected(agent, root) ? "detected" : "not detected";
    // Pads the id, display name and tier to 22, 24 and 10 columns, then puts a middle dot between
    // the status and the agent's project directory.
    io.out << fmt::format("{:<22} {:<24} {:<10} {} \u00b7 {}\n", agent.ID, agent.DisplayName, agent.Tier, status,
                          agent.ProjectDir);
  }
  return {};
}

// Runs the static workflow checks, then the optional fixture test, then the adapter checks for
// each --agent. The SDK, runtime, language and adapter checks add to problems so all of them are
// reported together. Argument, path, metadata, manifest, root, registry, selection and digest
// errors return at once.
Status cmdDoctor(const Args& args, IO& io) {
  flag::FlagSet set("doctor", flag::ErrorMode::Return, io.err);
  agentListFlag agents;
  set.valueOption(agents, "agent", std::string(kAgentOptionUsage));
  std::string& rootOption = set.stringOption("root", "", "project root (inferred for supported layouts)");
  bool& runTest = set.boolOption("test", false, "run the workflow fixture after static checks");
  if (auto st = flag::parseOnePositional(set, args); !st) return st;
  if (set.args().size() != 1) return failf("doctor takes exactly one skill directory");

  // The path is made absolute and its symbolic links are resolved, so the relPath comparison
  // against the resolved root below compares like with like.
  auto abs = base::absPath(set.args()[0]);
  if (!abs) return fail(std::move(abs.error()));
  auto skillDirResult = resolveSymlinks(*abs);
  if (!skillDirResult) return fail(std::move(skillDirResult.error()));
  const std::string skillDir = *skillDirResult;
  auto meta = readSkillMetadata(skillDir);
  if (!meta) return fail(std::move(meta.error()));
  auto manifest = readSkillManifest(skillDir);
  if (!manifest) return fail(std::move(manifest.error()));
  const std::string& language = manifest->Language;

  std::string root;
  // When no workflow root is found, go and rust fail because they need a repository for
  // .zelvo/bin. An explicit --agent or --root also turns the lookup error into a failure. Other
  // languages fall back to "/" as the root.
  if (auto found = findWorkflowRoot(skillDir, rootOption, language); found) {
    auto resolved = resolveSymlinks(*found);
    if (!resolved) return fail(std::move(resolved.error()));
    root = *resolved;
  } else if (language == "go" || language == "rust") {
    return fail(wrapf(std::move(found.error()), "{} workflow needs a repository root for .zelvo/bin; pass --root",
                      language));
  } else if (set.isSet("agent") || set.isSet("root")) {
    return fail(std::move(found.error()));
  } else {
    root = "/";
  }

  std::vector<std::string> problems;
  if (auto st = verifyWorkflowSDKVersion(*manifest, skillDir, root, runtimeVersion()); !st)
      problems.push_back("SDK: " + st.error().message());
  if (auto launcher = launcherFor(language, skillDir, root); !launcher)
    problems.push_back("runtime: " + launcher.error().message());
  if (auto st = languageDiagnostics(language, skillDir, io.out); !st)
    problems.push_back("language: " + st.error().message());

  // The fixture runs only when the static checks passed. A failing test returns its own status
  // directly and skips the adapter checks.
  if (runTest && problems.empty())
    if (auto st = cmdTest({skillDir}, io); !st) return st;
  if (problems.empty()) io.out << fmt::format("ok: {:<22} {}\n", "workflow", skillDir);

  // Without --agent the verb ends here, and its error carries no register hint.
  if (agents.IDs.empty()) {
    if (!problems.empty()) return failf("doctor found problems:\n  - {}", joinProblems(problems));
    io.out << fmt::format("doctor: {} workflow is ready\n", base::baseName(skillDir));
    return {};
  }

  std::string source;
  // The skill directory must be the root or lie under it: a relative path of ".." or one starting
  // with "../" means it is outside. This is recorded as a problem, but the adapters are still
  // checked.
  if (auto rel = base::relPath(root, skillDir); rel && *rel != ".." && !rel->starts_with("../"))
    source = *rel;
  else
    problems.push_back("workflow is outside the repository root");
  auto registry = loadAgentRegistry();
  if (!registry) return fail(std::move(registry.error()));
  auto selected = selectAgents(*registry, agents.IDs, root);
  if (!selected) return fail(std::move(selected.error()));
  auto digest = protocol::DigestSkillDir(skillDir);
  if (!digest) return fail(std::move(digest.error()));
  const std::string version = runtimeVersion();
  // Each agent's adapter is checked for containment, then existence, then freshness. The first
  // failing check records a problem and moves on to the next agent.
  for (const auto& agent : *selected) {
    const std::string path = adapterPath(root, agent, meta->Name);
    if (auto st = ensureContainedWrite(root, path); !st) {
      problems.push_back(fmt::format("{}: {}", agent.ID, st.error().message()));
      continue;
    }
    auto text = sys::readFile(path);
    if (!text) {
      problems.push_back(fmt::format("{}: adapter missing at {}", agent.ID, path));
      continue;
    }
    // The adapter must be owned by this source and carry both the current directory digest as
    // "digest: <d>;" and the running version as "version: <v> -->". An adapter written for another
    // digest or version is therefore reported as stale.
    if (!ownedBy(*text, source) || text->find("digest: " + *digest + ";") == std::string::npos ||
        text->find("version: " + version + " -->") == std::string::npos) {
      problems.push_back(fmt::format("{}: adapter is stale or points elsewhere", agent.ID));
      continue;
    }
    io.out << fmt::format("ok: {:<22} {}\n", agent.ID, path);
  }
  // Unlike the early return above, this error points at zskill register, since adapter problems
  // can be among those listed.
  if (!problems.empty())
    return failf(
        "doctor found problems:\n  - {}\nrun zskill register to update generated adapters after fixing version "
        "errors",
        joinProblems(problems));
  // Reached only with no problems, so the count is the number of selected agents that all passed.
  io.out << fmt::format("doctor: {} is ready for {} agent(s)\n", base::baseName(skillDir), selected->size());
  return {};
}

}  // namespace zskill::cmd
