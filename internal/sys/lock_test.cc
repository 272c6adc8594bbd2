/*
 * Checks that a held FileLock blocks a forked child until the parent releases it. The parent
 * sleeps 500ms before releasing, and the child exits 0 only if it got the lock after waiting at
 * least 300ms, so an acquire that returns early fails the test. It also checks the file's mode of
 * 0600, that the file outlives release, and the error for a lock path whose directory is missing.
 */
#include "internal/sys/lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace zskill::sys {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExcludesOtherProcessesUntilReleased) {
  // Including the pid in the directory name keeps concurrent test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("zskill-lock-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "run.lock").string();

  auto held = FileLock::acquire(path);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A child process waits for the lock and reports how long it waited through its exit status.
  pid_t pid = fork();
  if (pid == 0) {
    auto t0 = std::chrono::steady_clock::now();
    auto l = FileLock::acquire(path);
    auto waited = std::chrono::steady_clock::now() - t0;
    _exit(l.has_value() && waited >= 300ms ? 0 : 1);
  }
  std::this_thread::sleep_for(500ms);
  held->release();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(path));  // the file stays

  // O_CREAT creates no missing parent directory, so the open fails with ENOENT.
  auto bad = FileLock::acquire((dir / "missing" / "x.lock").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "open " + (dir / "missing" / "x.lock").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zskill::sys
