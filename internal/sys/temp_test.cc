/*
 * Tests the temporary-file helpers: names follow the pattern in the system temporary directory,
 * modes are 0600 for files and 0700 for directories, a missing directory and a "/" in the pattern
 * are refused, and randomHex gives its expected shape. The sweep test uses a forked child as a
 * writer that ends while still holding its lock. It dates files back with utimes to cross the
 * sweep's age cutoff.
 */
#include "internal/sys/temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/sys/random.h"

namespace zskill::sys {
namespace {

TEST(Temp, FilesAndDirectoriesFollowThePattern) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto f = createTemp("", "zelvo-journal-*.json");
    ASSERT_TRUE(f.has_value()) << f.error().message();
    auto name = std::filesystem::path(f->path).filename().string();
    EXPECT_EQ(std::filesystem::path(f->path).parent_path(), std::filesystem::path(tempDir()));
    // "zelvo-journal-" is 14 characters and ".json" 5, so more than 19 means the random part is
    // not empty.
    EXPECT_TRUE(name.starts_with("zelvo-journal-") && name.ends_with(".json") && name.size() > 19) << name;
    struct stat st;
    ASSERT_EQ(fstat(f->fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(writeAll(f->fd, "{}\n", f->path).has_value());
    close(f->fd);
    seen.insert(f->path);
    unlink(f->path.c_str());
  }
  // Each file is unlinked before the next is made, so 20 distinct paths show the random part
  // changed every time.
  EXPECT_EQ(seen.size(), 20u);

  auto d = makeTempDir("", "zelvo-test-runs-*");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  struct stat st;
  ASSERT_EQ(stat(d->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  rmdir(d->c_str());

  EXPECT_FALSE(createTemp("/nonexistent-zskill-dir", "x-*").has_value());
  EXPECT_FALSE(createTemp("", "a/b-*").has_value());
}

// A locked temporary is left alone while its holder lives; once the holder is gone without removing it (a killed
// process: here, a child that exits), the next sweep removes it. Names outside the pattern are never touched.
TEST(Temp, AbandonedLockedTempsAreSweptAndLiveOnesKept) {
  auto dir = makeTempDir("", "sweep-test-*");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  auto live = createLockedTemp(*dir, "j-*.json");
  ASSERT_TRUE(live.has_value()) << live.error().message();
  std::string abandoned;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's lock goes away when it exits and its descriptors close, but the file stays,
    // which is how a killed writer leaves one.
    auto f = createLockedTemp(*dir, "j-*.json");
    if (!f) _exit(1);
    (void)!write(fds[1], f->path.data(), f->path.size());
    _exit(0);  // killed in effect: the file is never removed
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  abandoned.assign(buf, static_cast<std::size_t>(n));
  const std::string other = *dir + "/j-unlocked.txt";
  // Starts with "j-" but does not end with ".json", so it falls outside the pattern however old it
  // is.
  close(open(other.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_TRUE(std::filesystem::exists(abandoned));

  // Too young for a sweep that wants a minute; then a minute old.
  removeAbandonedTemps(*dir, "j-*.json", std::chrono::seconds(60));
  EXPECT_TRUE(std::filesystem::exists(abandoned));
  // Access and modification times 120 s back, past the 60 s cutoff. live is dated back too, so
  // only its lock protects it, and other only its name.
  const timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  for (const std::string& p : {abandoned, live->path, other}) ASSERT_EQ(utimes(p.c_str(), old), 0);
  removeAbandonedTemps(*dir, "j-*.json", std::chrono::seconds(60));
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(live->path));
  EXPECT_TRUE(std::filesystem::exists(other));

  unlink(live->path.c_str());
  close(live->fd);
  std::filesystem::remove_all(*dir);
}

TEST(Random, HexOfSecureBytes) {
  auto a = randomHex(5), b = randomHex(5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 10u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two 5-byte draws are equal with chance 2^-40.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zskill::sys
