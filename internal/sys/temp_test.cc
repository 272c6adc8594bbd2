#include "internal/sys/temp.h"

#include <sys/stat.h>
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
    EXPECT_TRUE(name.starts_with("zelvo-journal-") && name.ends_with(".json") && name.size() > 19) << name;
    struct stat st;
    ASSERT_EQ(fstat(f->fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(writeAll(f->fd, "{}\n", f->path).has_value());
    close(f->fd);
    seen.insert(f->path);
    unlink(f->path.c_str());
  }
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

TEST(Random, HexOfSecureBytes) {
  auto a = randomHex(5), b = randomHex(5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 10u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zskill::sys
