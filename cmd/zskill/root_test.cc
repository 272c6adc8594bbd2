/*
 * Tests the repository-root helpers: the lexical `within` check, recognising a root from the local
 * runtime's launcher path, finding a root from an option, a local runtime or an enclosing .git,
 * the workflow fallback to the current directory, and the containment check for adapter writes.
 * Each test builds its layout in a canonical temporary directory. It scopes the environment, the
 * working directory and the `executablePath` hook, so no case leaks into the next. Expectations
 * that the upward search fails are skipped or softened when the temporary directory itself lies
 * inside a repository, because the search would then find that outer .git.
 */
#include "cmd/zskill/root.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/hook.h"
#include "internal/sys/temp.h"
#include "cmd/zskill/test_scopes.h"

namespace zskill::cmd {
namespace {

namespace fs = std::filesystem;

// A fresh directory with symbolic links resolved, removed at the end.
struct TempDir {
  std::string path;
  // Canonical so that expected strings equal results built from resolved paths, for example when
  // the system's temporary directory is reached through a symbolic link. The result of
  // `makeTempDir` is dereferenced without a check.
  TempDir() : path(fs::canonical(*sys::makeTempDir("", "root-test-*")).string()) {}
  ~TempDir() { fs::remove_all(path); }
};

// No local runtime: the running executable is a test binary and no override is set.
struct NoRuntime {
  // Unsetting the launcher variable and reporting an executable outside any runtime layout keeps a
  // runtime in the test machine's environment from supplying a root and changing what
  // `findRepoRoot` returns.
  ScopedEnv env{"ZELVO_LAUNCHER_PATH", nullptr};
  base::ScopedOverride<std::function<Result<std::string>()>> exe{
      executablePath, []() -> Result<std::string> { return std::string("/usr/bin/zskill-test"); }};
};

TEST(Within, Lexical) {
  struct Case {
    std::string parent, child;
    bool want;
  };
  // Containment is by whole path components: "/a/bc" is not inside "/a/b". A ".." step is resolved
  // lexically, so "/a/b/../c" falls outside, while "..x" is an ordinary name. A relative child of
  // an absolute parent is outside, and a trailing slash on the parent is ignored.
  const Case cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b", "/a/bc", false},   {"/a/b", "/a/b/../c", false},
      {"/a/b", "x", false},      {"/a/b", "/a/b/..x", true}, {"/a/b", "/a/b/c/d", true},
      {"/a/b/", "/a/b/c", true}, {"/a/b", "/a", false},      {".", "skills/demo", true},
      {".", "..", false},        {"/", "/anything", true},  {"a", "a/../../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.parent, c.child), c.want) << c.parent << " " << c.child;
}

TEST(LocalRuntimeRoot, Recognition) {
  struct Case {
    const char* env;  // ZELVO_LAUNCHER_PATH
    std::string exe;  // what executablePath reports
    std::optional<std::string> want;
  };
  // The variable is trimmed of blanks and tabs, and a blank value counts as unset, so the
  // executable path is used instead. The file name matches case-insensitively, with or without
  // ".EXE", but the two directory names must match exactly (".ZELVO" and "Bin" fail). The path is
  // cleaned lexically, so "/srv/x/../repo/./" gives "/srv/repo". A set variable is never backed up
  // by the executable path.
  const Case cases[] = {
      {"  /repo/.zelvo/bin/ZSKILL.EXE \t", "/usr/bin/other", "/repo"},
      {nullptr, "/repo/.zelvo/bin/zskill", "/repo"},
      {"   ", "/srv/x/../repo/./.zelvo/bin/Zskill", "/srv/repo"},
      {"/repo/.ZELVO/bin/zskill", "/repo/.zelvo/bin/zskill", std::nullopt},  // the override wins
      {"/repo/.zelvo/tools/zskill", "", std::nullopt},
      {"/repo/.zelvo/bin/zskill-dev", "", std::nullopt},
      {"/repo/.zelvo/Bin/zskill", "", std::nullopt},
      {"/.zelvo/bin/zskill", "", "/"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZELVO_LAUNCHER_PATH", c.env);
    base::ScopedOverride<std::function<Result<std::string>()>> exe(
        executablePath, [&]() -> Result<std::string> { return c.exe; });
    EXPECT_EQ(repositoryRootFromLocalRuntime(), c.want) << (c.env ? c.env : "(unset)") << " " << c.exe;
  }
  // A failing `executablePath` with no override yields no root rather than an error.
  ScopedEnv env("ZELVO_LAUNCHER_PATH", nullptr);
  base::ScopedOverride<std::function<Result<std::string>()>> exe(
      executablePath, []() -> Result<std::string> { return fail(Error("no executable")); });
  EXPECT_EQ(repositoryRootFromLocalRuntime(), std::nullopt);
}

TEST(LocalRuntimeRoot, RelativeOverrideIsTakenAbsolute) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path);
  // A relative launcher path is resolved against the current directory, here giving the temporary
  // directory plus "/repo".
  ScopedEnv env("ZELVO_LAUNCHER_PATH", "repo/.zelvo/bin/zskill");
  EXPECT_EQ(repositoryRootFromLocalRuntime(), tmp.path + "/repo");
}

// With a root option the start argument is ignored ("/nowhere"). The option is taken relative to
// the current directory, and a trailing slash is dropped.
TEST(FindRepoRoot, RootOption) {
  NoRuntime none;
  TempDir tmp;
  fs::create_directories(tmp.path + "/dir");
  std::ofstream(tmp.path + "/file") << "x";
  ScopedCwd cwd(tmp.path);
  EXPECT_EQ(findRepoRoot("/nowhere", "."), tmp.path);
  EXPECT_EQ(findRepoRoot("/nowhere", "dir/"), tmp.path + "/dir");
  fs::create_directory_symlink(tmp.path + "/dir", tmp.path + "/link");
  EXPECT_EQ(findRepoRoot("/nowhere", "link"), tmp.path + "/link");  // followed, not resolved
  // A regular file and a missing path fail alike, and both messages name the absolute path.
  for (std::string bad : {"file", "missing"}) {
    auto r = findRepoRoot(tmp.path, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "repository root " + tmp.path + "/" + bad + " is not a directory");
  }
}

TEST(FindRepoRoot, GitSearch) {
  NoRuntime none;
  TempDir tmp;
  const std::string repo = tmp.path + "/repo";
  fs::create_directories(repo + "/.git");
  fs::create_directories(repo + "/skills/demo");
  fs::create_directories(repo + "/worktree/skills/w");
  std::ofstream(repo + "/worktree/.git") << "gitdir: ../.git/worktrees/w\n";
  fs::create_directories(repo + "/own/.git");
  fs::create_directories(tmp.path + "/outside/skill");
  // Records whether the temporary directory is itself inside a repository; if it is, searches that
  // climb out of the test layout could find that outer .git, so failures are only asserted
  // otherwise.
  const bool tmpInRepo = findRepoRoot(tmp.path, "").has_value();

  EXPECT_EQ(findRepoRoot(repo + "/skills/demo", ""), repo);
  EXPECT_EQ(findRepoRoot(repo + "/skills/demo/", ""), repo);
  EXPECT_EQ(findRepoRoot(repo + "/worktree/skills/w", ""), repo + "/worktree");  // .git as a file
  EXPECT_EQ(findRepoRoot(repo + "/own", ""), repo + "/own");                     // the start itself counts
  EXPECT_EQ(findRepoRoot(repo + "/skills/missing/deeper", ""), repo);            // purely lexical walk

  // A symbolic link to the repository's skills: the walk is lexical, so .git is looked for above the link.
  fs::create_directory_symlink(repo + "/skills", tmp.path + "/outside/linked");
  // The walk goes up from outside/linked/demo through outside and never reaches repo, because the
  // link is not resolved.
  auto viaLink = findRepoRoot(tmp.path + "/outside/linked/demo", "");
  if (!tmpInRepo) {
    EXPECT_FALSE(viaLink);
  }

  // A .git symbolic link to a directory counts; a dangling one does not.
  fs::create_directories(tmp.path + "/linkedgit/sub");
  fs::create_directory_symlink(repo + "/.git", tmp.path + "/linkedgit/.git");
  // The directory holding a .git link to a directory is the root.
  EXPECT_EQ(findRepoRoot(tmp.path + "/linkedgit/sub", ""), tmp.path + "/linkedgit");
  fs::create_directories(tmp.path + "/dangling/sub");
  fs::create_symlink(tmp.path + "/nothing", tmp.path + "/dangling/.git");
  auto dangling = findRepoRoot(tmp.path + "/dangling/sub", "");
  if (!tmpInRepo) {
    EXPECT_FALSE(dangling);
  }

  // Relative starts are walked only up to ".".
  {
    ScopedCwd cwd(repo);
    // From repo, "skills/demo" is walked through "skills" to "."; .git is found there, and the
    // result stays the relative ".".
    EXPECT_EQ(findRepoRoot("skills/demo", ""), ".");
  }
  {
    ScopedCwd cwd(repo + "/skills");
    // From repo/skills, the walk checks "demo" and then "." (that is, repo/skills) and stops, so
    // the .git one level higher is never seen. The message names the start exactly as passed.
    auto r = findRepoRoot("demo", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot find repository root from demo; pass --root");
  }
}

TEST(FindRepoRoot, NoRepositoryNamesStartAsPassed) {
  NoRuntime none;
  // "/" has no .git on a test machine; the start is named as passed in.
  if (fs::exists("/.git")) GTEST_SKIP() << "the file-system root is a repository";
  TempDir tmp;
  fs::create_directories(tmp.path + "/a/b");
  auto r = findRepoRoot(tmp.path + "/a/./b/", "");
  if (r) GTEST_SKIP() << "temporary directory lies inside a repository: " << *r;
  // The message keeps "/./" and the trailing slash, showing that the start is not normalised
  // before it is reported.
  EXPECT_EQ(r.error().message(), "cannot find repository root from " + tmp.path + "/a/./b/; pass --root");
}

TEST(FindRepoRoot, LocalRuntimeRoot) {
  // No `NoRuntime` here: the launcher variable names a runtime under repo, in upper case and
  // padded with blanks, to check that the runtime root is used as it is recognised.
  TempDir tmp;
  const std::string repo = tmp.path + "/repo";
  fs::create_directories(repo + "/skills/demo");  // no .git anywhere
  fs::create_directories(tmp.path + "/other/.git");
  fs::create_directories(tmp.path + "/other/skill");
  ScopedEnv env("ZELVO_LAUNCHER_PATH", (" " + repo + "/.zelvo/bin/ZSKILL.EXE ").c_str());
  // The runtime root is returned for a start at it or inside it, even though no .git exists there.
  EXPECT_EQ(findRepoRoot(repo + "/skills/demo", ""), repo);
  EXPECT_EQ(findRepoRoot(repo, ""), repo);
  // A start outside the runtime's root searches for .git instead.
  EXPECT_EQ(findRepoRoot(tmp.path + "/other/skill", ""), tmp.path + "/other");
  // The root option still comes first.
  EXPECT_EQ(findRepoRoot(repo + "/skills/demo", tmp.path + "/other"), tmp.path + "/other");
}

// Without a repository, typescript and python skills fall back to the current directory when the
// skill directory lies inside it; go, rust and an empty language never do.
TEST(FindWorkflowRoot, FallbackToCurrentDirectory) {
  NoRuntime none;
  TempDir tmp;
  // The fallback can only be observed when the upward search itself fails.
  if (findRepoRoot(tmp.path, "")) GTEST_SKIP() << "temporary directory lies inside a repository";
  const std::string work = tmp.path + "/work";
  fs::create_directories(work + "/skills/demo");
  fs::create_directories(tmp.path + "/sibling");
  fs::create_directory_symlink(work, tmp.path + "/worklink");

  {
    ScopedCwd cwd(tmp.path + "/worklink");  // symbolic links in the current directory are resolved
    // The working directory is compared after resolution, so the skill path through worklink and
    // the one through work both give work.
    EXPECT_EQ(findWorkflowRoot(tmp.path + "/worklink/skills/demo", "", "typescript"), work);
    EXPECT_EQ(findWorkflowRoot(work + "/skills/demo", "", "python"), work);
    for (std::string lang : {"go", "rust", ""}) {
      auto r = findWorkflowRoot(work + "/skills/demo", "", lang);
      ASSERT_FALSE(r) << lang;
      EXPECT_TRUE(r.error().message().starts_with("cannot find repository root from ")) << r.error().message();
    }
    // A root option that fails is never replaced by the fallback.
    auto opt = findWorkflowRoot(work + "/skills/demo", tmp.path + "/missing", "python");
    ASSERT_FALSE(opt);
    EXPECT_EQ(opt.error().message(), "repository root " + tmp.path + "/missing is not a directory");
    // A skill directory that does not exist fails while its path is being resolved, before any
    // root is chosen.
    auto missing = findWorkflowRoot(work + "/skills/none", "", "python");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("resolve skill directory: ")) << missing.error().message();
  }
  {
    ScopedCwd cwd(tmp.path + "/sibling");
    // A skill directory outside the current directory gets the ordinary search error, naming the
    // start as passed.
    auto r = findWorkflowRoot(work + "/skills/demo", "", "typescript");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot find repository root from " + work + "/skills/demo; pass --root");
  }
}

TEST(EnsureContainedWrite, Checks) {
  TempDir tmp;
  const std::string root = tmp.path + "/repo";
  // The layout provides a directory link and a file link that point out of the repository, and a
  // link (inner) that points back into it.
  fs::create_directories(root + "/.claude/skills");
  fs::create_directories(tmp.path + "/elsewhere");
  std::ofstream(tmp.path + "/elsewhere/file") << "x";
  fs::create_directory_symlink(tmp.path + "/elsewhere", root + "/.escape");
  fs::create_symlink(tmp.path + "/elsewhere/file", root + "/.claude/skills/linked.md");
  fs::create_directory_symlink(root + "/.claude", root + "/inner");
  struct Case {
    std::string path, want;
  };
  // A lexical check rejects relative paths and paths whose ".." steps leave the root, and says
  // "escapes". Paths that stay lexically inside are then resolved through their existing links and
  // rejected with "resolves outside" if they land elsewhere. Components that do not exist yet are
  // accepted.
  const Case cases[] = {
      {root + "/.claude/skills/demo/SKILL.md", "ok"},      // directories not created yet
      {root + "/new/deeper/SKILL.md", "ok"},
      {root, "ok"},
      {root + "/inner/skills/demo/SKILL.md", "ok"},         // a link that stays inside
      {root + "/../elsewhere/SKILL.md", "adapter path escapes repository: " + root + "/../elsewhere/SKILL.md"},
      {tmp.path + "/x", "adapter path escapes repository: " + tmp.path + "/x"},
      {"relative/SKILL.md", "adapter path escapes repository: relative/SKILL.md"},
      {root + "/.escape/demo/SKILL.md", "adapter path resolves outside repository: " + root + "/.escape/demo/SKILL.md"},
      {root + "/.claude/skills/linked.md", "adapter path resolves outside repository: " + root +
                                                "/.claude/skills/linked.md"},
  };
  for (const auto& c : cases) {
    auto st = ensureContainedWrite(root, c.path);
    EXPECT_EQ(st ? "ok" : st.error().message(), c.want) << c.path;
  }
  // Nothing was created.
  EXPECT_FALSE(fs::exists(root + "/new"));

  // A dangling link cannot be resolved; its error comes back unwrapped.
  fs::create_symlink(tmp.path + "/gone", root + "/dangling");
  // The message starts with "lstat" and the path of the link.
  auto st = ensureContainedWrite(root, root + "/dangling");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("lstat " + root + "/dangling: ")) << st.error().message();
}

}  // namespace
}  // namespace zskill::cmd
