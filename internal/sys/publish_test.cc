/*
 * Tests the publication helpers in a fresh scratch directory for each test. SetUp makes a unique
 * directory under the system temporary directory and TearDown removes it with everything left
 * inside. Tests check file contents, modes and names() after each call, so a temporary file left
 * behind or a target changed after a failure shows up. The tests cover create-once, failures
 * injected into the flush, forked processes racing for one target, replacement, the sweep of
 * temporaries left by killed writers, directory creation and error messages.
 */
#include "internal/sys/publish.h"
#include "internal/sys/file.h"
#include "internal/sys/temp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zskill::sys {
namespace {

namespace fs = std::filesystem;

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs the string's own writable
    // buffer; when it fails, ASSERT ends SetUp and the test does not run.
    std::string tmpl = (fs::temp_directory_path() / "publish-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Sorted, so a test can compare the result with a fixed vector whatever order the directory
  // gives. Hidden names are listed too, which is how a leftover ".obj-" or ".ref-" temporary would
  // show.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file-type
  // bits: a regular file of mode 0600 gives 0600, not 0100600.
  static unsigned modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The unnamed ofstream is flushed and closed at the end of the statement, so the content is on
  // disk before the next line.
  static void put(const std::string& p, const std::string& content) { std::ofstream(p) << content; }

  std::string dir;
  // collisionAfterLostRace is true, so in the race test a writer whose bytes lose gets this
  // collision error rather than the link's own error.
  CreateOnceOptions once{".obj-", [](const std::string& p) { return Error("collision at " + p); }, true};
};

TEST_F(PublishTest, WriteOnceCreatesThenAcceptsOnlyTheSameBytes) {
  std::string target = dir + "/a.json";
  ASSERT_TRUE(writeOnce(target, "{\"x\":1}", once));
  EXPECT_EQ(modeOf(target), 0600u);
  ASSERT_TRUE(writeOnce(target, "{\"x\":1}", once));  // same bytes: nothing to do
  // Different bytes for an existing target give exactly the error built by the collision callback,
  // and the first content stays.
  auto st = writeOnce(target, "{\"x\":2}", once);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "collision at " + target);
  EXPECT_EQ(*readFile(target), "{\"x\":1}");
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});  // no temporary file left behind
}

TEST_F(PublishTest, WriteOnceReportsUnreadableTargetAndMissingDirectory) {
  // A directory at the target path makes the read of the existing target fail with something other
  // than absence, so writeOnce returns that read error instead of publishing.
  fs::create_directory(dir + "/sub.json");
  auto st = writeOnce(dir + "/sub.json", "x", once);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is a directory"), std::string::npos) << st.error().message();

  // writeOnce does not create directories: a missing parent gives an error of kind NotExist.
  st = writeOnce(dir + "/missing/a.json", "x", once);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotExist)) << st.error().message();
}

// A file whose flush fails is never given its name: a create-once target stays absent, a replaced one keeps its
// old bytes, and no temporary file is left.
TEST_F(PublishTest, AFailedFlushPublishesNothing) {
  put(dir + "/r.ref", "old\n");
  struct Case {
    std::string target;
    std::function<Status()> publish;
    std::optional<std::string> after;  // none: the target does not exist
  } cases[] = {
      {dir + "/a.json", [&] { return writeOnce(dir + "/a.json", "{}", once); }, std::nullopt},
      {dir + "/r.ref", [&] { return writeReplace(dir + "/r.ref", "new\n", {".ref-", 0600, true}); }, "old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> synced;
    Status st;
    {
      // For each "sync" operation the callback records the path and answers EIO; every other
      // operation gets 0.
      testing::ScopedFault fault([&](std::string_view op, std::string_view path) {
        if (op != "sync") return 0;
        synced.emplace_back(path);
        return EIO;
      });
      st = c.publish();
    }
    ASSERT_FALSE(st);
    // Exactly one sync is tried: the first failed flush ends the publication before any link or
    // rename, which is why the target below keeps its old state.
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(st.error().message(), "sync " + synced[0] + ": input/output error");
    if (c.after) EXPECT_EQ(*readFile(c.target), *c.after);
    else EXPECT_FALSE(fs::exists(c.target));
    // Only the file made by put remains: a.json was never linked and neither prefix left a
    // temporary.
    EXPECT_EQ(names(), std::vector<std::string>{"r.ref"});
  }
}

// Many processes publish the same bytes to the same fresh targets at once: all succeed, one file per target,
// no temporary files remain. Different bytes racing for one target: exactly one wins.
TEST_F(PublishTest, ConcurrentWritersOfOneTarget) {
  // 6 writers over 40 targets; in the differing-bytes round each target has one winner and 5
  // losers, so 5 * 40 = 200 failures are expected.
  constexpr int kWriters = 6, kTargets = 40;
  auto runWriters = [&](bool sameBytes) {
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
      // Separate processes, not threads, so the race is decided by the file system's link, exactly
      // as between separate program runs.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int failures = 0;
        for (int t = 0; t < kTargets; ++t) {
          std::string bytes = sameBytes ? "same" : "writer-" + std::to_string(w);
          std::string target = dir + (sameBytes ? "/same-" : "/diff-") + std::to_string(t);
          if (!writeOnce(target, bytes, once)) ++failures;
        }
        ::_exit(failures > 250 ? 250 : failures);
      }
      kids.push_back(pid);
    }
    int totalFailures = 0;
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      totalFailures += WEXITSTATUS(status);
    }
    if (sameBytes) EXPECT_EQ(totalFailures, 0);
    else EXPECT_EQ(totalFailures, (kWriters - 1) * kTargets);
  };
  runWriters(true);
  runWriters(false);
  auto all = names();
  // 40 "same-" targets plus 40 "diff-" targets and nothing else: 80 names.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(2 * kTargets));
  // rfind with position 0 only matches at the start, so this checks that no name begins with the
  // temporary prefix.
  for (const auto& n : all) EXPECT_NE(n.rfind(".obj-", 0), 0u) << n;
  for (int t = 0; t < kTargets; ++t) EXPECT_EQ(*readFile(dir + "/same-" + std::to_string(t)), "same");
}

TEST_F(PublishTest, WriteReplaceSwapsWholeFile) {
  std::string target = dir + "/r.ref";
  // Longer content and mode 0644 beforehand: afterwards the target is exactly "new\n" and has mode
  // 0600, so it is a new file and not an overwrite in place.
  put(target, "old content that is longer\n");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(writeReplace(target, "new\n", {".ref-", 0600, true}));
  EXPECT_EQ(*readFile(target), "new\n");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"r.ref"});

  auto st = writeReplace(dir + "/missing/r.ref", "x", {".ref-", 0600, true});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotExist));
}

// A writer removes the temporaries of its prefix that killed writers left (unlocked), never one in use or of
// another prefix.
TEST_F(PublishTest, WriteReplaceRemovesTemporariesOfKilledWriters) {
  // An unlocked file of the writer's prefix is removed, though it was just written. The other
  // prefix and the file that is held locked are kept.
  put(dir + "/.ref-0123456789", "torn");
  put(dir + "/.obj-0123456789", "another prefix");
  auto live = createLockedTemp(dir, ".ref-*");
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(writeReplace(dir + "/a.ref", "new\n", {".ref-", 0600, true}));
  EXPECT_EQ(*readFile(dir + "/a.ref"), "new\n");
  // Sorted order: ".obj-" before ".ref-" ('o' < 'r'), and both before "a.ref" because '.' sorts
  // before 'a'.
  EXPECT_EQ(names(), (std::vector<std::string>{".obj-0123456789", fs::path(live->path).filename().string(), "a.ref"}));
  ::close(live->fd);
}

TEST_F(PublishTest, SecureMkdirAllCreatesAndTightens) {
  std::string deep = dir + "/a/b/c";
  ASSERT_TRUE(secureMkdirAll(deep));
  EXPECT_EQ(modeOf(dir + "/a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);

  ::chmod(deep.c_str(), 0755);
  ASSERT_TRUE(secureMkdirAll(deep));
  EXPECT_EQ(modeOf(deep), 0700u);

  put(dir + "/file", "x");
  // The error names the existing file that blocks the path, not the full path that was asked for.
  auto st = secureMkdirAll(dir + "/file/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir + "/file: not a directory");
}

TEST_F(PublishTest, ReadFileAndSyncDirErrors) {
  auto r = readFile(dir + "/nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir + "/nope: no such file or directory");
  EXPECT_TRUE(r.error().is(ErrorKind::NotExist));
  EXPECT_TRUE(syncDir(dir));
  EXPECT_FALSE(syncDir(dir + "/nope"));
}

}  // namespace
}  // namespace zskill::sys
