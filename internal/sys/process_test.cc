/*
 * Tests run() and lookPath() through the public interface: how each ending maps to an error kind,
 * message and exit code, start failures, environment and directory plumbing, large two-way
 * transfers, deadlines that kill only the direct child while run() still waits for inherited
 * pipes, PATH lookup, stderr sent to a given descriptor, and the signal state a child starts with.
 * The helpers mustRun, argv and sh build and run specs. PathScope swaps PATH and the current
 * directory for one case and restores both when it goes out of scope.
 */
#include "internal/sys/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace zskill::sys {
namespace {

using namespace std::chrono_literals;

// A failed Result is recorded as a non-fatal test failure, and an empty ProcessResult comes back
// so that the caller's own checks fail on its fields instead of dereferencing an error.
ProcessResult mustRun(const ProcessSpec& proc) {
  auto r = run(proc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : ProcessResult{};
}

ProcessSpec argv(std::vector<std::string> args) {
  ProcessSpec s;
  s.argv = std::move(args);
  return s;
}
// Relies on "sh" being found on an absolute PATH entry, because run() looks up bare names with
// lookPath.
ProcessSpec sh(std::string script) { return argv({"sh", "-c", std::move(script)}); }

TEST(Process, EndingsAreDistinctKinds) {
  struct Case {
    std::string script;
    ErrorKind kind;
    std::string message;
    // -1 for the signal cases, since run() sets exitCode only when WIFEXITED holds.
    int exitCode;
  } cases[] = {
      {"exit 0", ErrorKind::None, "", 0},
      {"exit 3", ErrorKind::ExitStatus, "exit status 3", 3},
      {"kill -TERM $$", ErrorKind::Signaled, "signal: terminated", -1},
      {"kill -KILL $$", ErrorKind::Signaled, "signal: killed", -1},
  };
  for (const auto& c : cases) {
    auto r = mustRun(sh(c.script));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_FALSE(r.deadlinePassed);
    if (c.kind == ErrorKind::None) {
      EXPECT_TRUE(r.status.has_value()) << c.script;
      continue;
    }
    ASSERT_FALSE(r.status.has_value()) << c.script;
    EXPECT_EQ(r.status.error().kind(), c.kind) << c.script;
    EXPECT_EQ(r.status.error().message(), c.message);
  }
  // The typed field carries the exit status itself, here 7.
  auto r = mustRun(sh("exit 7"));
  ASSERT_NE(r.status.error().fields<int>(), nullptr);
  EXPECT_EQ(*r.status.error().fields<int>(), 7);
}

TEST(Process, StartFailures) {
  // Has no slash, so lookPath fails before any vfork and the message names $PATH.
  auto r = mustRun(argv({"zskill-no-such-program-xyz"}));
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().kind(), ErrorKind::StartFailed);
  EXPECT_EQ(r.status.error().message(), "exec: \"zskill-no-such-program-xyz\": executable file not found in $PATH");

  // Has a slash, so lookPath returns it unchanged. The execve failure comes back over the report
  // pipe as stage 3, and its strerror text is lowercased by reasonText.
  r = mustRun(argv({"/nonexistent/prog"}));
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().kind(), ErrorKind::StartFailed);
  EXPECT_EQ(r.status.error().message(), "fork/exec /nonexistent/prog: no such file or directory");

  // chdir fails in the child as stage 2, and the message names proc.dir rather than the program.
  auto inGone = argv({"true"});
  inGone.dir = "/nonexistent-dir-zskill";
  r = mustRun(inGone);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().kind(), ErrorKind::StartFailed);
  EXPECT_EQ(r.status.error().message(), "chdir /nonexistent-dir-zskill: no such file or directory");
}

TEST(Process, StreamsEnvironmentAndDirectory) {
  // run() reads environ at call time, so KEEP is inherited while OVER is replaced by the value
  // given in proc.env.
  setenv("ZSKILL_PROCESS_TEST_KEEP", "kept", 1);
  setenv("ZSKILL_PROCESS_TEST_OVER", "old", 1);
  auto proc = sh("cat; echo \"$ZSKILL_PROCESS_TEST_KEEP $ZSKILL_PROCESS_TEST_OVER $(pwd)\"; echo oops >&2");
  proc.dir = "/";
  proc.env = {{"ZSKILL_PROCESS_TEST_OVER", "new"}};
  proc.stdinData = "input\n";
  proc.stderrMode = Output::Capture;
  auto r = mustRun(proc);
  EXPECT_TRUE(r.status.has_value());
  // cat copies stdin first, then echo prints both variables and the working directory, which is
  // "/" because of proc.dir.
  EXPECT_EQ(r.stdoutData, "input\nkept new /\n");
  EXPECT_EQ(r.stderrData, "oops\n");

  // Without input the child reads end of file at once.
  r = mustRun(sh("cat; echo done"));
  EXPECT_EQ(r.stdoutData, "done\n");
}

TEST(Process, LargeOutputAndInputDoNotStall) {
  // The child writes 4 MiB before reading its 4 MiB of input.
  std::string input(4 << 20, 'x');
  // Both directions are far larger than a pipe holds. If run() wrote all input before reading, the
  // child would block writing output while the parent blocked writing input. The poll loop
  // interleaves the two.
  auto proc = sh("head -c 4194304 /dev/zero; wc -c");
  proc.stdinData = input;
  auto r = mustRun(proc);
  ASSERT_TRUE(r.status.has_value());
  ASSERT_GT(r.stdoutData.size(), 4u << 20);
  // wc -c reports the 4194304 input bytes after the zeros.
  EXPECT_EQ(r.stdoutData.substr(4 << 20), "4194304\n");

  // A child that exits without reading its input does not hurt the caller.
  proc = sh("exit 0");
  proc.stdinData = input;
  r = mustRun(proc);
  EXPECT_TRUE(r.status.has_value());
}

TEST(Process, DeadlineKillsTheDirectChild) {
  // exec makes the sleeping program the direct child itself, so SIGKILL closes the last writer of
  // stdout and run() returns soon after the 300ms deadline.
  auto proc = sh("echo started; exec sleep 30");
  proc.deadline = std::chrono::steady_clock::now() + 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = mustRun(proc);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(r.status.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r.deadlinePassed);
  EXPECT_EQ(r.stdoutData, "started\n");
}

TEST(Process, ReturnsOnlyOnceTheOutputPipeCloses) {
  // The shell is killed at the deadline; its background child keeps stdout open for a while longer.
  auto proc = sh("(sleep 1; echo late) & exec sleep 30");
  proc.deadline = std::chrono::steady_clock::now() + 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = mustRun(proc);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(r.status.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(r.stdoutData, "late\n");
}

TEST(Process, WaitOnPipesHeldByDescendantsDoesNotSpin) {
  // The direct child exits at once; its background child holds stdout well past the deadline.
  auto proc = sh("(sleep 1.5; echo late) & exit 0");
  proc.deadline = std::chrono::steady_clock::now() + 150ms;
  // User plus system time consumed by this process so far.
  auto cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  };
  auto cpu0 = cpu();
  auto t0 = std::chrono::steady_clock::now();
  auto r = mustRun(proc);
  auto took = std::chrono::steady_clock::now() - t0;
  auto used = cpu() - cpu0;
  EXPECT_GE(took, 1300ms);
  // Under 300ms of CPU over about 1.5s of waiting, while a loop that spun on poll would use nearly
  // all of it.
  EXPECT_LT(used, 300ms) << "the wait used the processor for most of " << took.count() << "ns";
  EXPECT_TRUE(r.status.has_value());
  EXPECT_TRUE(r.deadlinePassed);
  EXPECT_EQ(r.stdoutData, "late\n");
}

// Sets PATH (or unsets it with nullopt) and the current directory for one scope.
struct PathScope {
  std::optional<std::string> savedPath;
  // Initialized before the constructor body changes the directory, so this holds the caller's
  // directory.
  std::filesystem::path savedCwd = std::filesystem::current_path();
  PathScope(const std::optional<std::string>& path, const std::filesystem::path& cwd) {
    if (const char* p = getenv("PATH")) savedPath = p;
    if (path) setenv("PATH", path->c_str(), 1);
    else unsetenv("PATH");
    std::filesystem::current_path(cwd);
  }
  ~PathScope() {
    if (savedPath) setenv("PATH", savedPath->c_str(), 1);
    else unsetenv("PATH");
    std::filesystem::current_path(savedCwd);
  }
};

TEST(Process, BareNamesAreLookedUpOnAbsolutePathEntriesOnly) {
  // The same executable sits in the current directory and in an absolute bin directory.
  auto root = std::filesystem::temp_directory_path() / ("zskill-lookpath-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "bin");
  // The same script sits in the current directory (root) and in root/bin, so any lookup that
  // resolved a relative entry against the current directory would find it.
  for (auto dir : {root, root / "bin"}) {
    std::ofstream(dir / "zskill-probe") << "#!/bin/sh\necho probed\n";
    std::filesystem::permissions(dir / "zskill-probe", std::filesystem::perms::owner_all);
  }
  const std::string bin = (root / "bin").string();
  struct Case {
    std::optional<std::string> path;
    std::string found;  // empty: not found
  } cases[] = {
      {std::nullopt, ""}, {"", ""}, {":", ""}, {".", ""}, {"bin", ""}, {"/nonexistent:" + bin, bin + "/zskill-probe"},
  };
  for (const auto& c : cases) {
    const std::string label = c.path ? "PATH=" + *c.path : "PATH unset";
    PathScope scope(c.path, root);
    auto found = lookPath("zskill-probe");
    // run() uses the same lookup, so its outcome must agree with lookPath's.
    auto r = mustRun(argv({"zskill-probe"}));
    if (c.found.empty()) {
      ASSERT_FALSE(found.has_value()) << label;
      EXPECT_EQ(found.error().message(), "exec: \"zskill-probe\": executable file not found in $PATH") << label;
      ASSERT_FALSE(r.status.has_value()) << label;
      EXPECT_EQ(r.status.error().kind(), ErrorKind::StartFailed) << label;
      EXPECT_EQ(r.stdoutData, "") << label;
    } else {
      ASSERT_TRUE(found.has_value()) << label;
      EXPECT_EQ(*found, c.found) << label;
      EXPECT_TRUE(r.status.has_value()) << label;
      EXPECT_EQ(r.stdoutData, "probed\n") << label;
    }
  }
  std::filesystem::remove_all(root);
}

TEST(Process, StderrPassedToGivenDescriptor) {
  char path[] = "/tmp/zskill-proc-stderr-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto proc = sh("echo to-stderr >&2; echo to-stdout");
  // stderrMode defaults to PassThrough, so stderr goes to fd while stdout is still captured by
  // default.
  proc.stderrFd = fd;
  auto r = mustRun(proc);
  EXPECT_EQ(r.stdoutData, "to-stdout\n");
  char buf[64] = {};
  // pread from offset 0, because the child's writes advanced the shared file offset. 10 is the
  // length of "to-stderr\n", and the zeroed buffer keeps it terminated for STREQ.
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 10);
  EXPECT_STREQ(buf, "to-stderr\n");
  close(fd);
  unlink(path);
}


// The child starts with SIGPIPE at its default action and no signal blocked, whatever the caller ignores or blocks
// (the supervisor ignores SIGPIPE for itself).
TEST(Process, ChildSignalsStartAtDefaults) {
  // The caller ignores SIGPIPE and blocks SIGTERM. An ignored disposition and a blocked mask both
  // survive execve, so only the reset in startChild lets either signal end the shell.
  struct sigaction ignore {}, oldPipe {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  for (const char* sig : {"PIPE", "TERM"}) {
    // If either setting were inherited, the shell would survive and print "survived". Empty output
    // and the Signaled kind show that the signal ended it.
    auto r = mustRun(sh(std::string("kill -") + sig + " $$; echo survived"));
    EXPECT_EQ(r.stdoutData, "") << sig;
    ASSERT_FALSE(r.status) << sig;
    EXPECT_EQ(r.status.error().kind(), ErrorKind::Signaled) << sig;
  }
  // Restores the caller's mask and SIGPIPE handling for later tests in this process.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
}

}  // namespace
}  // namespace zskill::sys
