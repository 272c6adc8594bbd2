/*
 * Runs the file primitives against a fresh temporary directory for each test, checking exact error
 * texts and kinds, file contents and permission bits. The fault cases install a
 * testing::ScopedFault whose hook maps operation names to errno values, so one appendDurably call
 * can be made to fail at its write, its truncation or its flush. The symbolic-link cases build a
 * root that is itself a link, so refusals name the resolved directory. Each of those cases adds
 * one link under the root and removes it afterwards.
 */
#include "internal/sys/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zskill::sys {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl then holds the name of the directory
    // it created.
    char tmpl[] = "/tmp/zskill-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory together with any files and links the test left behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // results compare against values like 0600.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FileTest, ErrorsNameOperationPathAndLowerCaseReason) {
  // appendDurably opens without O_CREAT, so this fails at the open with ENOENT.
  auto missing = appendDurably(dir_ + "/skill.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/skill.json: no such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));

  // Opening a directory for writing fails with EISDIR, which carries no kind.
  auto isDir = appendDurably(dir_, "x");
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "open " + dir_ + ": is a directory");
  EXPECT_FALSE(isDir.error().is(ErrorKind::NotExist));

  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EIO), "input/output error");
}

TEST_F(FileTest, CreateExclusiveSetsModeAndRefusesExistingName) {
  ::umask(022);
  std::string p = dir_ + "/run.jsonl";
  ASSERT_TRUE(createExclusive(p, 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(appendDurably(p, "keep\n"));

  // The second create fails at open, so the line appended earlier must be untouched.
  auto again = createExclusive(p, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::Exist));
  EXPECT_EQ(again.error().message(), "open " + p + ": file exists");
  EXPECT_EQ(slurp(p), "keep\n");
}

TEST_F(FileTest, AppendDurablyAppendsToExistingFileOnly) {
  std::string p = dir_ + "/log";
  // The failed append must also not create the file.
  ASSERT_FALSE(appendDurably(p, "x\n"));
  EXPECT_FALSE(std::filesystem::exists(p));

  ASSERT_TRUE(createExclusive(p, 0600));
  ASSERT_TRUE(appendDurably(p, "one\n"));
  ASSERT_TRUE(appendDurably(p, "two\n"));
  EXPECT_EQ(slurp(p), "one\ntwo\n");
}

TEST_F(FileTest, InjectedFaultsFailTheNamedStep) {
  std::string p = dir_ + "/log";
  ASSERT_TRUE(createExclusive(p, 0600));
  // Each case starts from "kept\n". "torn-line\n" is 10 bytes, so kShortWrite writes "torn-". That
  // half line remains only when the truncation fault stops the cut-back. In "flush", the write
  // succeeds, so only appendDurably's own sync fails and the whole line stays.
  struct Case {
    std::string name;
    // std::less<> lets find take the string_view operation name without building a std::string.
    std::map<std::string, int, std::less<>> faults;  // operation -> errno or kShortWrite
    std::string message;
    std::string after;  // the file afterwards; it held "kept\n" before
  } cases[] = {
      // A line written whole stays when only its flush fails.
      {"flush", {{"sync", EIO}}, "sync " + p + ": input/output error", "kept\ntorn-line\n"},
      // A write that fails or stops short is undone.
      {"short write", {{"write", testing::kShortWrite}}, "write " + p + ": short write", "kept\n"},
      {"full disk", {{"write", ENOSPC}}, "write " + p + ": no space left on device", "kept\n"},
      // Undoing that fails too is reported after the write's own error.
      {"truncate",
       {{"write", testing::kShortWrite}, {"truncate", EIO}},
       "write " + p + ": short write\ntruncate " + p + ": input/output error",
       "kept\ntorn-"},
      {"flush of the truncation",
       {{"write", testing::kShortWrite}, {"sync", EIO}},
       "write " + p + ": short write\nsync " + p + ": input/output error",
       "kept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is flushed and closed at the end of the statement, before the append
    // runs.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "kept\n";
    // The fault lives until the end of the loop body, so each case's hook is removed before the
    // next case installs its own.
    testing::ScopedFault fault([&](std::string_view op, std::string_view) {
      auto it = c.faults.find(op);
      return it == c.faults.end() ? 0 : it->second;
    });
    auto st = appendDurably(p, "torn-line\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(slurp(p), c.after);
  }
  ASSERT_TRUE(appendDurably(p, "after\n"));  // the hook is gone once its scope ends
  EXPECT_EQ(slurp(p), "kept\nafter\n");
}

TEST_F(FileTest, DirectoriesCreatedWithModeAndSynced) {
  ::umask(022);
  std::string nested = dir_ + "/a/b/c";
  // The trailing slash exercises the stripping of separators in mkdirAll.
  ASSERT_TRUE(mkdirAll(nested + "/", 0700));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  ASSERT_TRUE(mkdirAll(nested, 0755));  // existing: nothing changes
  EXPECT_EQ(modeOf(nested), 0700u);

  ASSERT_TRUE(chmod(nested, 0750));
  EXPECT_EQ(modeOf(nested), 0750u);

  std::string file = dir_ + "/plain";
  ASSERT_TRUE(createExclusive(file, 0600));
  // The parent "plain" is a file: the recursion finds it with stat, sees it is not a directory,
  // and fails with ENOTDIR naming plain rather than sub.
  auto blocked = mkdirAll(file + "/sub", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + file + ": not a directory");

  auto noChmod = chmod(dir_ + "/missing", 0700);
  ASSERT_FALSE(noChmod);
  EXPECT_EQ(noChmod.error().message(), "chmod " + dir_ + "/missing: no such file or directory");
}

TEST_F(FileTest, StateDirectoriesResolveInsideTheirRoot) {
  namespace fs = std::filesystem;
  // root: the state holder (its own path reached through a link, as a resolved root is compared); out: elsewhere.
  fs::create_directories(dir_ + "/real/.zelvo/store/runs");
  fs::create_directories(dir_ + "/out");
  fs::create_directories(dir_ + "/real-x");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/root");
  const std::string root = dir_ + "/root";
  // These are fmt patterns whose {} is filled with the link's path when the case is checked.
  const std::string outside = "refusing to write through symbolic link {}: it leads outside the skill directory " +
                              dir_ + "/real";
  const std::string dangling = "refusing to write through symbolic link {}: it cannot be resolved: no such file or "
                               "directory";
  const std::string loop = "refusing to write through symbolic link {}: it cannot be resolved: too many levels of "
                           "symbolic links";
  struct Case {
    std::string name;
    std::string link, target;  // a link made under root ("" for none)
    std::string dir;           // checked
    std::string refusedLink;   // named by the refusal; "" when the check passes
    const std::string* refusal = nullptr;  // the refusal's text; leading outside unless given
  };
  // Link targets are relative to the link's own directory. "../../real/.zelvo/store" from .zelvo
  // climbs out through dir_ and lands inside again. "../.." from .zelvo/up resolves to dir_, which
  // is outside real.
  const Case cases[] = {
      {"plain directories", "", "", ".zelvo/store/runs", ""},
      {"missing directories are not examined", "", "", ".zelvo/new/deeper", ""},
      {"a link that stays inside", ".zelvo/runs", "store/runs", ".zelvo/runs/x", ""},
      {"a link that climbs out and back in", ".zelvo/back", "../../real/.zelvo/store", ".zelvo/back/runs", ""},
      {"a link that leads out", ".zelvo/receipts", "../../out", ".zelvo/receipts/objects", ".zelvo/receipts"},
      {"a link further down", ".zelvo/store/runs/x", dir_ + "/out", ".zelvo/store/runs/x", ".zelvo/store/runs/x"},
      {"a link to a sibling whose name extends the root's", ".zelvo/runs", "../../real-x", ".zelvo/runs/x",
       ".zelvo/runs"},
      {"a dangling link", ".zelvo/outbox", "missing", ".zelvo/outbox/s", ".zelvo/outbox", &dangling},
      {"a link to itself", ".zelvo/outbox", "outbox", ".zelvo/outbox/s", ".zelvo/outbox", &loop},
      {"a link to the root's parent", ".zelvo/up", "../..", ".zelvo/up", ".zelvo/up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link.empty()) fs::create_symlink(c.target, root + "/" + c.link);
    // The mode of out is recorded before the check so the case can show that the check changes
    // nothing outside the root.
    const auto before = modeOf(dir_ + "/out");
    auto st = ensureResolvesInside(root, root + "/" + c.dir);
    if (c.refusedLink.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                fmt::format(fmt::runtime(c.refusal ? *c.refusal : outside), root + "/" + c.refusedLink));
    }
    EXPECT_EQ(modeOf(dir_ + "/out"), before);
    // Removing the link keeps cases independent, because some cases reuse the names .zelvo/runs
    // and .zelvo/outbox.
    if (!c.link.empty()) fs::remove(root + "/" + c.link);
  }
  // The "missing directories" case stopped at the first absent entry and created nothing.
  EXPECT_FALSE(fs::exists(dir_ + "/real/.zelvo/new")) << "nothing is created";
}

TEST_F(FileTest, NoFollowOpensRefuseAFinalLinkByName) {
  const std::string target = dir_ + "/target", link = dir_ + "/link";
  { std::ofstream(target) << "x"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // O_NOFOLLOW makes open(2) fail with ELOOP on the final link, which openError rewrites as the
  // refusal.
  auto f = File::open(link, O_WRONLY | O_APPEND | O_NOFOLLOW);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "refusing to follow symbolic link " + link + ": state files are never opened through a link");
  // Without O_NOFOLLOW the reason stays the system's own.
  EXPECT_EQ(openError(link, 0, ELOOP).message(), "open " + link + ": too many levels of symbolic links");
  // The link's target must keep its contents.
  EXPECT_EQ(slurp(target), "x");
}

}  // namespace
}  // namespace zskill::sys
