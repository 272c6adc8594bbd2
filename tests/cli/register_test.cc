// Adapters for coding agents: register, register-all, agents and doctor, run as the built program in a scratch
// repository with a private HOME and PATH so that no agent is detected by accident.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// Opening of the marker line in generated adapters. Tests match it on the sixth line and also use
// it to forge generated-looking adapters for the prune test.
const std::string kMarker = "<!-- generated-by: zskill; source: ";

class Repo : public ScratchRepo {
 public:
  // A Python workflow at rel whose directory name is its skill name.
  std::string python(const std::string& rel, const std::string& description = "Reviews invoices.") const {
    // The skill name is the last component of rel, so "skills/a>b" declares the name "a>b".
    const std::string name = fs::path(rel).filename().string();
    // skill.json and requirements.txt both use 0.6.0, so doctor sees no mismatch between the SDK
    // pin and the runtime.
    write(rel + "/skill.json",
          R"({"version":1,"zelvo_version":"0.6.0","language":"python","run":["python3","main.py"]})");
    write(rel + "/SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\n\n# " + name + "\n");
    write(rel + "/requirements.txt", "zelvoskill==0.6.0\n");
    write(rel + "/main.py", "print('{}')\n");
    // An absolute path under the scratch repository, used by tests to build expected messages.
    return path(rel);
  }

  // Defaults to the repository root. PATH defaults to /nonexistent so no real interpreter or tool
  // is found unless a test passes its own PATH.
  Outcome zskill(const std::vector<std::string>& args, const std::string& cwd = "",
                 const std::string& pathVar = "/nonexistent") const {
    RunOptions opts;
    opts.cwd = cwd.empty() ? root() : cwd;
    // HOME and TMPDIR point at the private home directory, so agent settings in the real user's
    // home cannot be detected.
    opts.env = {{"HOME", dir.path("home")},
                {"PATH", pathVar},
                {"PYTHONPATH", pythonSDKPath()},
                {"TMPDIR", dir.path("home")}};
    // Inherited agent configuration locations and launcher or interpreter overrides are removed so
    // the outer environment cannot change detection or the printed launcher.
    opts.unset = {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "ZELVO_LAUNCHER_PATH", "ZELVO_PYTHON"};
    return runZskill(args, opts);
  }

};

// Returns the sixth line of text, which is where generated adapters carry their marker.
std::string line6(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < 6; ++i) std::getline(in, line);
  return line;
}

TEST(Register, WritesOneAdapterPerDiscoveryDirectoryAndIsIdempotent) {
  Repo repo;
  repo.python("skills/invoice-review");
  // "codex, github-copilot" contains a space, so ids are trimmed. The repeated --agent adds ids
  // rather than replacing them.
  const std::vector<std::string> args = {"register", "skills/invoice-review", "--agent", "codex, github-copilot",
                                         "--agent", "claude-code"};
  // The two ids share one discovery directory, so they get one combined line, joined by a comma
  // without a space; each output column is space-padded.
  const std::string want =
      "registered: codex,github-copilot   .agents/skills/invoice-review/SKILL.md\n"
      "reload:     codex,github-copilot   start a new session in each selected agent\n"
      "registered: claude-code            .claude/skills/invoice-review/SKILL.md\n"
      "reload:     claude-code            start a new agent session\n";
  Outcome first = repo.zskill(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, want);
  const std::string adapter = repo.read(".agents/skills/invoice-review/SKILL.md");
  // Every discovery directory receives the same adapter text.
  EXPECT_EQ(adapter, repo.read(".claude/skills/invoice-review/SKILL.md"));
  // The marker records the source path relative to the root, a sha256 digest and the version
  // declared in skill.json.
  EXPECT_TRUE(line6(adapter).starts_with(kMarker + "skills/invoice-review; digest: sha256:")) << adapter;
  EXPECT_TRUE(line6(adapter).ends_with("; version: 0.6.0 -->")) << adapter;
  // A Python workflow is launched through python -m zelvoskill with the single-quoted source path.
  EXPECT_NE(adapter.find("\n    python -m zelvoskill run 'skills/invoice-review'\n"), std::string::npos) << adapter;
  struct stat st {};
  ASSERT_EQ(::stat(repo.path(".agents/skills/invoice-review/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(repo.exists(".zelvo/.gitignore"));  // only Go and Rust workflows need the local state directory

  // The second run prints the same lines, and the unchanged inode shows the adapter was not
  // replaced with a new file.
  Outcome second = repo.zskill(args);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, want);
  struct stat again {};
  ASSERT_EQ(::stat(repo.path(".agents/skills/invoice-review/SKILL.md").c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
}

TEST(Register, HandWrittenAdapterIsRefused) {
  Repo repo;
  repo.python("skills/invoice-review");
  // This adapter has no marker, so it counts as user-owned.
  repo.write(".claude/skills/invoice-review/SKILL.md", "---\nname: invoice-review\n---\nmine\n");
  Outcome r = repo.zskill({"register", "skills/invoice-review", "--agent", "codex,claude-code"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The refusal exits 1, prints nothing on standard output and names the blocking path.
  EXPECT_EQ(r.err, "zskill: refusing to overwrite user-owned or differently sourced adapter " +
                       repo.path(".claude/skills/invoice-review/SKILL.md") + "\n");
  EXPECT_TRUE(repo.exists(".agents/skills/invoice-review/SKILL.md"));  // sorts before the refused one
  // The user's file keeps its exact content.
  EXPECT_EQ(repo.read(".claude/skills/invoice-review/SKILL.md"), "---\nname: invoice-review\n---\nmine\n");

  // The bulk form refuses before writing anything.
  fs::remove_all(repo.path(".agents"));
  // register-all gathers collisions first, so removing .agents and retrying shows that nothing is
  // created.
  Outcome all = repo.zskill({"register-all", "skills", "--agent", "codex,claude-code"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.err,
            "zskill: refusing bulk registration; resolve every agent-facing name collision before writing:\n"
            "  - user-owned adapter and skills/invoice-review at " +
                repo.path(".claude/skills/invoice-review/SKILL.md") + "\n");
  EXPECT_FALSE(repo.exists(".agents"));
}

TEST(Register, Refusals) {
  Repo repo;
  repo.python("skills/invoice-review");
  // The directory name contains '>'. Its SKILL.md is rewritten so the declared name is plain "a";
  // the expected refusal concerns the path.
  repo.python("skills/a>b");
  repo.write("skills/a>b/SKILL.md", "---\nname: a\ndescription: x\n---\n");
  // A subdirectory holding only a text file, so the empty directory has no workflow under it.
  repo.write("empty/not-a-skill/readme.txt", "x");
  // All cases exit 1, even the undeclared flag, which prints the register usage and then repeats
  // the error with the program prefix.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no directory", {"register"}, "zskill: register takes exactly one skill directory\n"},
      {"two directories", {"register-all", "a", "b"}, "zskill: register-all takes exactly one skills directory\n"},
      {"undeclared option",
       {"register", "--bogus", "skills/invoice-review"},
       "flag provided but not defined: -bogus\nUsage of register:\n"
       "  -agent value\n    \tagent id, comma-separated ids, or auto\n"
       "  -root string\n    \tproject root (inferred for supported layouts)\n"
       "zskill: flag provided but not defined: -bogus\n"},
      {"workflow inside a discovery directory",
       {"register", "skills/invoice-review", "--agent", "openclaw"},
       "zskill: canonical workflow must not live inside agent discovery directory skills\n"},
      {"marker-unsafe path",
       {"register", "skills/a>b", "--agent", "codex"},
       "zskill: skill path contains characters that cannot be represented safely in an adapter marker\n"},
      {"no workflows", {"register-all", "empty", "--agent", "codex"},
       "zskill: no workflows found directly under " + repo.path("empty") + "\n"},
  };
  for (const auto& c : cases) {
    Outcome r = repo.zskill(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // No case wrote any adapter.
  EXPECT_FALSE(repo.exists(".agents"));
}

TEST(Register, AdapterPathThroughLinkOutsideRootIsRefused) {
  Repo repo;
  repo.python("skills/invoice-review");
  repo.dir.mkdir("outside");
  // .claude is a link to a directory outside the repository root, so the adapter path would leave
  // the root.
  fs::create_directory_symlink(repo.dir.path("outside"), repo.path(".claude"));
  Outcome r = repo.zskill({"register", "skills/invoice-review", "--agent", "claude-code"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(".claude/skills/invoice-review/SKILL.md"), std::string::npos) << r.err;
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(repo.dir.path("outside")));

  Outcome doctor = repo.zskill({"doctor", "skills/invoice-review", "--agent", "claude-code"});
  EXPECT_EQ(doctor.status, 1);
  // doctor reports the same path problem for that agent instead of treating the adapter as merely
  // missing.
  EXPECT_TRUE(doctor.err.starts_with("zskill: doctor found problems:\n  - claude-code: ")) << doctor.err;
}

TEST(RegisterAll, DryRunSyncAndPrune) {
  Repo repo;
  repo.python("skills/alpha");
  repo.python("skills/beta");
  repo.python("tools/gamma");
  // Bulk output uses absolute adapter paths.
  const std::string alpha = repo.path(".agents/skills/alpha/SKILL.md");
  const std::string beta = repo.path(".agents/skills/beta/SKILL.md");

  // The dry run lists each addition in alpha, beta order and touches nothing.
  Outcome dry = repo.zskill({"register-all", "skills", "--agent", "codex", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "would add:    codex                    " + alpha + "\nwould add:    codex                    " +
                         beta + "\ndry-run: no files written\n");
  EXPECT_FALSE(repo.exists(".agents"));

  ASSERT_EQ(repo.zskill({"register-all", "skills", "--agent", "codex"}).status, 0);
  // gamma comes from tools/, outside the skills directory being synchronised.
  ASSERT_EQ(repo.zskill({"register", "tools/gamma", "--agent", "codex"}).status, 0);
  // Three extra adapters. mine has no marker. old's source, skills-old/tool, shares only a string
  // prefix with skills. deep's source, skills/x/deep, lies under skills but is not a direct
  // candidate.
  repo.write(".agents/skills/mine/SKILL.md", "hand-written\n");
  repo.write(".agents/skills/old/SKILL.md", kMarker + "skills-old/tool; digest: d; version: v -->\n");
  repo.write(".agents/skills/deep/SKILL.md", kMarker + "skills/x/deep; digest: d; version: v -->\n");
  // A new file in alpha changes its digest, so its adapter must be updated.
  repo.write("skills/alpha/extra.py", "# changed\n");
  fs::remove_all(repo.path("skills/beta"));

  // With --prune, beta's adapter (source deleted) and deep's are removed. mine, old and gamma
  // stay, so matching is by path component and only marked adapters from this skills directory are
  // pruned.
  Outcome plan = repo.zskill({"register-all", "skills", "--agent", "codex", "--prune", "--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.out, "would update: codex                    " + alpha + "\nwould remove: codex                    " +
                          beta + "\nwould remove: codex                    " +
                          repo.path(".agents/skills/deep/SKILL.md") + "\ndry-run: no files written\n");

  Outcome real = repo.zskill({"register-all", "skills", "--agent", "codex", "--prune"});
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, "updated:      codex                    " + alpha + "\nremoved:      codex                    " +
                          beta + "\nremoved:      codex                    " +
                          repo.path(".agents/skills/deep/SKILL.md") + "\n");
  EXPECT_FALSE(repo.exists(".agents/skills/beta"));
  EXPECT_FALSE(repo.exists(".agents/skills/deep"));
  EXPECT_TRUE(repo.exists(".agents/skills/gamma/SKILL.md"));
  EXPECT_TRUE(repo.exists(".agents/skills/mine/SKILL.md"));
  EXPECT_TRUE(repo.exists(".agents/skills/old/SKILL.md"));

  // Only alpha remains among the candidates, and it is already current, so it is the only line.
  Outcome again = repo.zskill({"register-all", "skills", "--agent", "codex"});
  EXPECT_EQ(again.out, "unchanged:    codex                    " + alpha + "\n");
}

TEST(RegisterAll, OnlyDirectSubdirectoriesAreCandidates) {
  Repo repo;
  // skills/a/x is two levels deep, and skills/y is a link to a workflow elsewhere; neither counts,
  // so no workflow is found.
  repo.python("skills/a/x");
  repo.python("elsewhere/y");
  fs::create_directory_symlink(repo.path("elsewhere/y"), repo.path("skills/y"));
  Outcome r = repo.zskill({"register-all", "skills", "--agent", "codex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zskill: no workflows found directly under " + repo.path("skills") + "\n");

  // A prose skill without skill.json among valid workflows fails the whole run before anything is written.
  repo.python("skills/ok");
  // This directory has a SKILL.md but no skill.json.
  repo.write("skills/prose/SKILL.md", "---\nname: prose\ndescription: words\n---\n");
  Outcome bad = repo.zskill({"register-all", "skills", "--agent", "codex"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("skill.json"), std::string::npos) << bad.err;
  EXPECT_FALSE(repo.exists(".agents"));
}

TEST(Register, GoWorkflowUsesRepositoryRuntime) {
  Repo repo;
  repo.write("skills/tool/skill.json", R"({"version":1,"zelvo_version":"0.6.0","language":"go","run":["go","run","."]})");
  repo.write("skills/tool/SKILL.md", "---\nname: tool\ndescription: Does things.\n---\n");
  repo.write("skills/tool/go.mod", "module example.com/tool\n\nrequire github.com/halvorn/zelvo v0.6.0\n");
  // Paths here are relative to the temporary directory, hence the "repo/" prefix; a copy of the
  // binary then serves as the repository runtime.
  repo.dir.mkdir("repo/.zelvo/bin");
  fs::copy_file(zskillPath(), repo.path(".zelvo/bin/zskill"));
  Outcome r = repo.zskill({"register", "skills/tool", "--agent", "cursor"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Registering a Go workflow creates the local state directory with its ignore-all file.
  EXPECT_EQ(repo.read(".zelvo/.gitignore"), "*\n");
  const std::string adapter = repo.read(".cursor/skills/tool/SKILL.md");
  // The adapter carries both a POSIX launcher and a Windows .exe form of the same runtime path.
  EXPECT_NE(adapter.find("\n    .zelvo/bin/zskill run 'skills/tool'\n"), std::string::npos) << adapter;
  EXPECT_NE(adapter.find("\n    .\\.zelvo\\bin\\zskill.exe run 'skills/tool'\n"), std::string::npos) << adapter;
}

TEST(Agents, ListsEveryAgentWithDetection) {
  Repo repo;
  // A .claude directory in the working directory is enough for detection, even outside any
  // repository.
  repo.dir.mkdir("work/.claude");
  Outcome r = repo.zskill({"agents"}, repo.dir.path("work"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Each row gives the id, display name, support level, and detection state with discovery
  // directory after a U+00B7 middle dot.
  EXPECT_NE(r.out.find("claude-code            Claude Code              verified   detected \u00b7 .claude/skills\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("codex                  Codex                    verified   not detected \u00b7 .agents/skills\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.starts_with("adal                   AdaL                     registry   explicit \u00b7 .adal/skills\n"))
      << r.out;
  // Every agent takes exactly one line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 76);

  Outcome extra = repo.zskill({"agents", "x"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, "zskill: agents takes no positional arguments\n");
}

TEST(Doctor, WorkflowAloneAndAdapters) {
  Repo repo;
  const std::string skill = repo.python("skills/invoice-review");
  // For Python workflows doctor first prints the byte-compile command, quoted with the skill's
  // absolute path.
  const std::string validate = "validate: (cd '" + skill + "' && python -m compileall -q .)\n";

  // Without --agent, only the workflow is checked.
  Outcome alone = repo.zskill({"doctor", "skills/invoice-review"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.out, validate + "ok: workflow               " + skill + "\ndoctor: invoice-review workflow is ready\n");

  Outcome missing = repo.zskill({"doctor", "skills/invoice-review", "--agent", "codex"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zskill: doctor found problems:\n  - codex: adapter missing at " +
                             repo.path(".agents/skills/invoice-review/SKILL.md") +
                             "\nrun zskill register to update generated adapters after fixing version errors\n");

  // After registering for two agents, doctor for a different id that shares .agents/skills also
  // passes; --agent is accepted before the directory.
  ASSERT_EQ(repo.zskill({"register", "skills/invoice-review", "--agent", "codex,claude-code"}).status, 0);
  Outcome ready = repo.zskill({"doctor", "--agent", "codex,github-copilot", "skills/invoice-review"});
  ASSERT_EQ(ready.status, 0) << ready.err;
  EXPECT_EQ(ready.out, validate + "ok: workflow               " + skill + "\nok: codex                  " +
                           repo.path(".agents/skills/invoice-review/SKILL.md") + "\nok: github-copilot         " +
                           repo.path(".agents/skills/invoice-review/SKILL.md") +
                           "\ndoctor: invoice-review is ready for 2 agent(s)\n");

  // An adapter written by another supervisor version is stale; a changed workflow as well.
  std::string text = repo.read(".claude/skills/invoice-review/SKILL.md");
  // 20 is the length of "; version: 0.6.0 -->", so exactly the version field is swapped.
  text.replace(text.find("; version: 0.6.0 -->"), 20, "; version: 0.5.0 -->");
  repo.write(".claude/skills/invoice-review/SKILL.md", text);
  // The new file changes the workflow digest, so the otherwise untouched adapter for the other
  // agent is stale too. Problems are listed by agent id, not by the order of --agent.
  repo.write("skills/invoice-review/extra.py", "# new\n");
  Outcome stale = repo.zskill({"doctor", "skills/invoice-review", "--agent", "codex", "--agent", "claude-code"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err,
            "zskill: doctor found problems:\n  - claude-code: adapter is stale or points elsewhere\n"
            "  - codex: adapter is stale or points elsewhere\n"
            "run zskill register to update generated adapters after fixing version errors\n");

  Outcome usage = repo.zskill({"doctor"});
  EXPECT_EQ(usage.err, "zskill: doctor takes exactly one skill directory\n");
}

TEST(Doctor, CollectsStaticProblems) {
  Repo repo;
  repo.python("skills/invoice-review");
  // A pin of 0.5.0 against the 0.6.0 runtime, plus an undecodable bootstrap profile: both problems
  // are collected into one report, SDK before runtime.
  repo.write("skills/invoice-review/requirements.txt", "zelvoskill==0.5.0\n");
  repo.write(".zelvo/bootstrap.json", "not json");
  Outcome r = repo.zskill({"doctor", "skills/invoice-review", "--test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("zskill: doctor found problems:\n  - SDK: python workflow pins Zelvo SDK 0.5.0, "
                                "but the runtime is 0.6.0\n  - runtime: bootstrap profile does not decode"))
      << r.err;
  // With static problems, the fixture test requested by --test is not reached and the workflow is
  // not reported ok.
  EXPECT_EQ(r.out.find("ok: workflow"), std::string::npos);
}

TEST(Doctor, FixtureTestRunsAfterStaticChecks) {
  Repo repo;
  const std::string skill = repo.path("skills/interview");
  fs::create_directories(repo.path("skills"));
  copyFixtureSkill("interview", skill);
  repo.write("skills/interview/requirements.txt", "zelvoskill==0.6.0\n");
  // The real PATH is passed so the workflow's interpreter can be found for the fixture run.
  const std::string path = std::getenv("PATH");

  // Answers for both operations let the run reach completed.
  repo.write("skills/interview/fixtures/responses.json",
             R"({"ask-name": {"value": "Zelvo"}, "summarize": {"summary": "A supervisor."}})");
  Outcome ok = repo.zskill({"doctor", "skills/interview", "--test"}, "", path);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find(" reached completed\nok: workflow               " + skill +
                        "\ndoctor: interview workflow is ready\n"),
            std::string::npos)
      << ok.out;

  // A failing fixture test is the verb's error; no adapter is examined.
  repo.write("skills/interview/fixtures/responses.json", R"({"ask-name": {"value": "Zelvo"}})");
  // Only ask-name is answered, so the fixture run fails; no adapter text and no ok line appear,
  // showing doctor stops there.
  Outcome failed = repo.zskill({"doctor", "skills/interview", "--test", "--agent", "codex"}, "", path);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.find("adapter"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out.find("ok: workflow"), std::string::npos) << failed.out;
}

}  // namespace
}  // namespace zskill::clitest
