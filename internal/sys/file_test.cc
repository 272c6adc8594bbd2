#include "internal/sys/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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
    char tmpl[] = "/tmp/zskill-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FileTest, ErrorsNameOperationPathAndLowerCaseReason) {
  auto missing = appendDurably(dir_ + "/skill.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/skill.json: no such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));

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

  auto again = createExclusive(p, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::Exist));
  EXPECT_EQ(again.error().message(), "open " + p + ": file exists");
  EXPECT_EQ(slurp(p), "keep\n");
}

TEST_F(FileTest, AppendDurablyAppendsToExistingFileOnly) {
  std::string p = dir_ + "/log";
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
  struct Case {
    std::string name;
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
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "kept\n";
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
  ASSERT_TRUE(mkdirAll(nested + "/", 0700));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  ASSERT_TRUE(mkdirAll(nested, 0755));  // existing: nothing changes
  EXPECT_EQ(modeOf(nested), 0700u);

  ASSERT_TRUE(chmod(nested, 0750));
  EXPECT_EQ(modeOf(nested), 0750u);

  std::string file = dir_ + "/plain";
  ASSERT_TRUE(createExclusive(file, 0600));
  auto blocked = mkdirAll(file + "/sub", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + file + ": not a directory");

  auto noChmod = chmod(dir_ + "/missing", 0700);
  ASSERT_FALSE(noChmod);
  EXPECT_EQ(noChmod.error().message(), "chmod " + dir_ + "/missing: no such file or directory");
}

}  // namespace
}  // namespace zskill::sys
