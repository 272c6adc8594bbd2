// Pinning the running supervisor into a repository as .zelvo/bin/zskill, and the ignore file of .zelvo.
#include "cmd/zskill/localruntime.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/zskill/root.h"
#include "cmd/zskill/version.h"
#include "internal/base/hook.h"
#include "internal/sys/temp.h"

namespace zskill::cmd {
namespace {

namespace fs = std::filesystem;

// Canonical so the paths the tests build equal the resolved paths that appear in refusal messages.
struct TempDir {
  std::string path;
  TempDir() : path(fs::canonical(*sys::makeTempDir("", "pin-test-*")).string()) {}
  ~TempDir() { fs::remove_all(path); }
};

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  // Permission bits only, including setuid, setgid and sticky. A missing file reads as 0.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Collapses a status to "ok" or its message so expectations can compare one string.
std::string msg(const Status& st) { return st ? std::string("ok") : st.error().message(); }

// Clears ZELVO_LAUNCHER_PATH for the fixture's lifetime so pinRuntimeAtRoot consults the
// executablePath hook, then restores whatever the environment held.
struct ScopedUnsetLauncher {
  std::optional<std::string> saved;
  ScopedUnsetLauncher() {
    if (const char* v = std::getenv("ZELVO_LAUNCHER_PATH")) saved = v;
    unsetenv("ZELVO_LAUNCHER_PATH");
  }
  ~ScopedUnsetLauncher() {
    if (saved) setenv("ZELVO_LAUNCHER_PATH", saved->c_str(), 1);
    else unsetenv("ZELVO_LAUNCHER_PATH");
  }
};

// A repository with a runtime executable (outside it) that the hooks present as the running program.
struct PinFixture {
  // Declared first because root, target and the hooks below are initialised from tmp.path in
  // member order.
  TempDir tmp;
  std::string root = tmp.path + "/repo";
  std::string target = root + "/.zelvo/bin/zskill";
  std::string probed;  // what the version probe saw
  // Defaults to the running version so the launcher version check passes unless a test changes it.
  std::string probedVersion = runtimeVersion();
  ScopedUnsetLauncher env;
  // Optional so running() can end the previous override before installing a new one, keeping
  // restore order correct.
  std::optional<base::ScopedOverride<std::function<Result<std::string>()>>> exe;
  base::ScopedOverride<std::function<Result<std::string>(const std::string&)>> probe{
      runtimeVersionOf, [this](const std::string& path) -> Result<std::string> {
        probed = path;
        return probedVersion;
      }};

  PinFixture() {
    // The .git directory marks root as a repository for findRepoRoot; the executable lives outside
    // it under dist.
    fs::create_directories(root + "/.git");
    running(tmp.path + "/dist/zskill", "runtime bytes\n");
  }
  void running(const std::string& path, const std::string& bytes) {
    // Empty bytes skip writing, leaving whatever file is already at path.
    if (!bytes.empty()) writeFile(path, bytes);
    exe.reset();
    exe.emplace(executablePath, [path]() -> Result<std::string> { return path; });
  }
};

TEST(PinRuntime, CopiesTheRunningRuntimeWithItsIgnoreFile) {
  PinFixture f;
  std::ostringstream out;
  ASSERT_EQ(msg(pinRuntimeAtRoot(f.root, out)), "ok");
  // The probe ran on the source executable, not on the target.
  EXPECT_EQ(f.probed, f.tmp.path + "/dist/zskill");
  EXPECT_EQ(readFile(f.target), "runtime bytes\n");
  EXPECT_EQ(modeOf(f.target), 0755u);
  EXPECT_EQ(readFile(f.root + "/.zelvo/.gitignore"), "*\n");
  EXPECT_EQ(modeOf(f.root + "/.zelvo/.gitignore"), 0644u);
  EXPECT_EQ(out.str(), "init: pinned Zelvo " + runtimeVersion() + " at " + f.target + "\n");

  // A later pin replaces the runtime whole, keeps an ignore file with other content, and leaves no temporary file.
  writeFile(f.root + "/.zelvo/.gitignore", "bin/\n");
  f.running(f.tmp.path + "/dist/zskill", "newer runtime\n");
  ASSERT_EQ(msg(pinRuntimeAtRoot(f.root, out)), "ok");
  EXPECT_EQ(readFile(f.target), "newer runtime\n");
  EXPECT_EQ(readFile(f.root + "/.zelvo/.gitignore"), "bin/\n");
  std::vector<std::string> names;
  // Only zskill remains, showing the .zskill-pin-* temporary was renamed or removed.
  for (const auto& e : fs::directory_iterator(f.root + "/.zelvo/bin")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"zskill"});
}

TEST(PinRuntime, WhatIsNotPinned) {
  {  // another file name: nothing happens at all
    PinFixture f;
    // The name check comes before any write, so .zelvo is never created.
    f.running(f.tmp.path + "/dist/zskill-dev", "x");
    std::ostringstream out;
    EXPECT_EQ(msg(pinRuntimeAtRoot(f.root, out)), "ok");
    EXPECT_FALSE(fs::exists(f.root + "/.zelvo"));
    EXPECT_EQ(out.str(), "");
  }
  {  // the file name in another letter case is pinned
    PinFixture f;
    f.running(f.tmp.path + "/dist/ZSKILL.EXE", "exe");
    std::ostringstream out;
    EXPECT_EQ(msg(pinRuntimeAtRoot(f.root, out)), "ok");
    EXPECT_EQ(readFile(f.target), "exe");
  }
  {  // the pinned runtime itself: only the ignore file
    PinFixture f;
    // The source path equals the target after cleaning, so the probe is skipped (probed stays
    // empty) and nothing is printed.
    f.running(f.target, "pinned");
    std::ostringstream out;
    EXPECT_EQ(msg(pinRuntimeAtRoot(f.root, out)), "ok");
    EXPECT_EQ(f.probed, "");
    EXPECT_EQ(readFile(f.root + "/.zelvo/.gitignore"), "*\n");
    EXPECT_EQ(out.str(), "");
  }
  {  // a launcher of another version: refused, an earlier runtime stays
    PinFixture f;
    writeFile(f.target, "old runtime");
    const std::string launcher = f.tmp.path + "/other/zskill";
    writeFile(launcher, "other");
    // Surrounding spaces show the override is trimmed: the probe sees the bare launcher path.
    setenv("ZELVO_LAUNCHER_PATH", (" " + launcher + " ").c_str(), 1);
    f.probedVersion = "0.0.1-other";
    std::ostringstream out;
    EXPECT_EQ(msg(pinRuntimeAtRoot(f.root, out)),
              "current Zelvo launcher version is 0.0.1-other, but the runtime is " + runtimeVersion());
    EXPECT_EQ(f.probed, launcher);
    // The version check precedes the copy, so the earlier runtime survives.
    EXPECT_EQ(readFile(f.target), "old runtime");
  }
  {  // an executable that cannot be located, or whose version cannot be probed
    PinFixture f;
    base::ScopedOverride<std::function<Result<std::string>()>> gone(
        executablePath, []() -> Result<std::string> { return fail(Error("no such process")); });
    std::ostringstream out;
    EXPECT_EQ(msg(pinRuntimeAtRoot(f.root, out)), "locate current Zelvo runtime: no such process");
  }
  {
    PinFixture f;
    base::ScopedOverride<std::function<Result<std::string>(const std::string&)>> broken(
        runtimeVersionOf, [](const std::string&) -> Result<std::string> { return fail(Error("exit status 3")); });
    std::ostringstream out;
    EXPECT_EQ(msg(pinRuntimeAtRoot(f.root, out)), "verify current Zelvo runtime: exit status 3");
    // A failed probe stops before the target directory is created.
    EXPECT_FALSE(fs::exists(f.target));
  }
}

TEST(PinRuntime, CurrentRuntimeNeedsARepository) {
  PinFixture f;
  // tmp.path holds no .git, so this directory belongs to no repository.
  fs::create_directories(f.tmp.path + "/loose/demo");
  std::ostringstream out;
  EXPECT_EQ(msg(pinCurrentRuntime(f.tmp.path + "/loose/demo", out)), "ok");
  EXPECT_FALSE(fs::exists(f.tmp.path + "/loose/.zelvo"));
  // The subdirectory does not exist, yet the repository above it is still found and pinned.
  EXPECT_EQ(msg(pinCurrentRuntime(f.root + "/skills/demo", out)), "ok");
  EXPECT_EQ(readFile(f.target), "runtime bytes\n");
}

TEST(LocalState, IgnoreFileCreatedOnlyWhenAbsent) {
  TempDir tmp;
  // Both <root> and .zelvo are created from nothing.
  EXPECT_EQ(msg(ensureLocalStateIgnored(tmp.path + "/a")), "ok");
  EXPECT_EQ(readFile(tmp.path + "/a/.zelvo/.gitignore"), "*\n");
  EXPECT_EQ(modeOf(tmp.path + "/a/.zelvo"), 0755u);
  // A symbolic link of that name, even a dangling one, is left alone and never written through.
  fs::create_directories(tmp.path + "/b/.zelvo");
  // Dangling: outside is never created, proving the existing name was not written through.
  fs::create_symlink(tmp.path + "/outside", tmp.path + "/b/.zelvo/.gitignore");
  EXPECT_EQ(msg(ensureLocalStateIgnored(tmp.path + "/b")), "ok");
  EXPECT_FALSE(fs::exists(tmp.path + "/outside"));
  // .zelvo taken by a file.
  writeFile(tmp.path + "/c/.zelvo", "file");
  // The error comes from mkdirAll because a regular file named .zelvo passes the containment
  // check.
  EXPECT_EQ(msg(ensureLocalStateIgnored(tmp.path + "/c")), "mkdir " + tmp.path + "/c/.zelvo: not a directory");
}

TEST(LocalState, LinksLeavingTheRepositoryAreRefusedBeforeWriting) {
  // Each case runs both ensureLocalStateIgnored and pinRuntimeAtRoot against one link.
  struct Case {
    std::string link;    // relative to the repository
    std::string target;  // relative to the temporary directory
    bool refused;
  } cases[] = {
      {".zelvo", "outside", true},
      {".zelvo/bin", "outside", true},
      {".zelvo", "repo/state", false},  // a link that stays inside is followed
  };
  for (const auto& c : cases) {
    PinFixture f;
    const std::string link = f.root + "/" + c.link;
    const std::string target = f.tmp.path + "/" + c.target;
    // The link target exists as an empty directory, so fs::is_empty later shows nothing was
    // written into it.
    fs::create_directories(target);
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
    std::ostringstream out;
    const std::string want =
        c.refused ? "refusing to write through symbolic link " + link + ": it leads outside the repository " + f.root
                  : "ok";
    EXPECT_EQ(msg(ensureLocalStateIgnored(f.root)), want) << c.link;
    EXPECT_EQ(msg(pinRuntimeAtRoot(f.root, out)), want) << c.link;
    if (c.refused) {
      EXPECT_TRUE(fs::is_empty(target)) << c.link;
      EXPECT_EQ(out.str(), "") << c.link;
    } else {
      // A contained link is written through: the runtime and ignore file land in its target.
      EXPECT_EQ(readFile(target + "/bin/zskill"), "runtime bytes\n");
      EXPECT_EQ(readFile(target + "/.gitignore"), "*\n");
    }
  }
}

TEST(LocalState, LowerCase) {
  EXPECT_EQ(lowerCase("ZSKILL.EXE"), "zskill.exe");
  // A multibyte letter is lowered, while the invalid byte \xff passes through unchanged.
  EXPECT_EQ(lowerCase("ÄB\xff"), "äb\xff");
}

}  // namespace
}  // namespace zskill::cmd
