/*
 * Exercises the skill-source digest on real temporary directories: the exact bytes hashed, which
 * files each profile counts, language selection from skill.json, generated and hidden directories,
 * symbolic links and unreadable directories. Most tests compare digests before and after a single
 * change instead of spelling out expected hashes, so they check whether a file is included without
 * depending on which other files exist.
 */
#include "internal/protocol/skillsource.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/protocol/digest.h"

namespace zskill::protocol {
namespace {

namespace fs = std::filesystem;

class SkillSource : public ::testing::Test {
 protected:
  // Each test gets its own mkdtemp directory; the skill sits in a subdirectory so tests can place
  // files and links beside it, outside the skill.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "skillsource-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    dir_ = tmp_ + "/skill";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Restores the permissions UnreadableDirectoryFails removes so remove_all can delete the
    // locked directory; errors are ignored because most tests create no such directory.
    fs::permissions(dir_ + "/locked", fs::perms::owner_all, ec);
    fs::remove_all(tmp_, ec);
  }
  void write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // Parent directories are created first so nested relative paths work; binary mode keeps the
    // bytes as given.
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string complete() {
    auto d = DigestSkillDirProfile(dir_, SkillSourceProfileV1);
    EXPECT_TRUE(d) << d.error().message();
    // On failure the test is marked failed and an empty string returned so the comparisons that
    // follow still run.
    return d ? *d : "";
  }
  std::string legacy() {
    auto d = DigestSkillDir(dir_);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : "";
  }
  std::string tmp_, dir_;
};

// The digest of zero hashed bytes, which a skill with no accepted files produces.
const std::string kEmpty = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(SkillSource, HashesPathSizeAndContentInByteOrder) {
  write("a.go", "package a\n");
  write("a/b.go", "x");
  write("skill.json", "{}");
  // a.go precedes a/b.go because '.' sorts before '/'. Each size is the decimal byte count: 10 for
  // "package a\n", 1 for x, 2 for {}. skill.json names no language, so the complete profile uses
  // the Go set and both profiles accept all three files.
  std::string want = std::string("a.go") + '\0' + "10" + '\0' + "package a\n" + "a/b.go" + '\0' + "1" + '\0' + "x" +
         "skill.json" + '\0' + "2" + '\0' + "{}";
  EXPECT_EQ(complete(), DigestBytes(want));
  EXPECT_EQ(legacy(), DigestBytes(want));
}

TEST_F(SkillSource, EmptyDirectoryAndProfiles) {
  EXPECT_EQ(complete(), kEmpty);
  EXPECT_EQ(legacy(), kEmpty);
  // Profile names match exactly: empty, another version and an upper-case spelling are all
  // refused, each quoted in the message.
  for (std::string p : {"", "zelvo.skill-source.v2", "ZELVO.SKILL-SOURCE.V1"}) {
    auto d = DigestSkillDirProfile(dir_, p);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "unknown skill source digest profile \"" + p + "\"");
  }
  auto missing = DigestSkillDir(tmp_ + "/nope");
  ASSERT_FALSE(missing);
  // A root that does not exist fails at lstat and keeps the not-exist kind.
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
}

TEST_F(SkillSource, PythonFileSet) {
  write("skill.json", R"({"language":"python","version":1})");
  std::string base = complete();
  std::string legacyBase = legacy();
  struct Case {
    std::string path;
    // complete and legacy say whether adding the file must change that profile's digest.
    // __pycache__/x.py counts only for legacy, which keeps generated directories; pkg/.hidden.py
    // counts for both because only dot-directories are skipped.
    bool complete, legacy;
  } cases[] = {
      {"main.py", true, true},
      {"requirements-dev.txt", true, false},
      {"uv.lock", true, false},
      {"main.ts", false, true},
      {"package.json", false, true},
      {"README.md", false, false},
      {"fixtures/x.py", false, false},
      {".venv/x.py", false, false},
      {".hidden/x.py", false, false},
      {".zelvo/x.py", false, false},
      {"__pycache__/x.py", false, true},
      {"pkg/.hidden.py", true, true},
  };
  // Each case adds one file, checks both digests, then removes it; the empty directory fs::remove
  // leaves behind adds no entry, so the cases do not affect one another.
  for (const auto& c : cases) {
    write(c.path, "content");
    EXPECT_EQ(complete() != base, c.complete) << c.path;
    EXPECT_EQ(legacy() != legacyBase, c.legacy) << c.path;
    fs::remove(fs::path(dir_) / c.path);
  }
}

TEST_F(SkillSource, LanguageSelection) {
  write("main.go", "package main");
  write("main.rs", "fn main(){}");
  write("index.ts", "x");
  // Writing skill.json changes the digest by itself, so the reference d is taken after it. The
  // lambda then reports whether a change to main.go shows, and restores main.go.
  auto withLanguage = [&](const std::string& manifest) {
    write("skill.json", manifest);
    std::string d = complete();
    write("main.go", "package other");
    bool goIncluded = complete() != d;
    write("main.go", "package main");
    return goIncluded;
  };
  // Language matching is exact, so Go and java, like a null or absent language, select the Go set.
  EXPECT_TRUE(withLanguage(R"({"language":"Go"})"));
  EXPECT_TRUE(withLanguage(R"({"language":"java"})"));
  EXPECT_TRUE(withLanguage(R"({"language":null})"));
  EXPECT_TRUE(withLanguage(R"({})"));
  EXPECT_FALSE(withLanguage(R"({"language":"rust"})"));
  // The capitalised key is still read as language, so the typescript set is chosen and main.go is
  // left out.
  EXPECT_FALSE(withLanguage(R"({"Language":"typescript"})"));

  write("skill.json", R"({"language":5})");
  auto d = DigestSkillDirProfile(dir_, SkillSourceProfileV1);
  ASSERT_FALSE(d);
  // A manifest that reads but does not decode fails the whole digest instead of falling back to
  // Go.
  EXPECT_EQ(d.error().message(), "read source profile language: cannot read number into field language of type string");
  write("skill.json", "not json");
  d = DigestSkillDirProfile(dir_, SkillSourceProfileV1);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("read source profile language: invalid character 'o'"));

  fs::remove(fs::path(dir_) / "skill.json");
  // readFile fails on a directory, so the language stays go; the empty directory named skill.json
  // adds no entry.
  fs::create_directory(fs::path(dir_) / "skill.json");  // unreadable as a file: the Go set
  std::string asDir = complete();
  write("main.go", "package changed");
  EXPECT_NE(complete(), asDir);
}

TEST_F(SkillSource, GeneratedDirectoriesOnlyInTheCompleteProfile) {
  write("skill.json", R"({"language":"typescript"})");
  std::string c0 = complete(), l0 = legacy();
  write("dist/out.js", "x");
  write("node_modules/m/index.js", "y");
  write("build/b.js", "z");
  // Files under dist, node_modules and build are skipped only by the complete profile; the legacy
  // filter accepts .js files anywhere.
  EXPECT_EQ(complete(), c0);
  EXPECT_NE(legacy(), l0);
  // The root itself is walked whatever its name.
  fs::rename(dir_, tmp_ + "/build");
  dir_ = tmp_ + "/build";
  EXPECT_NE(complete(), kEmpty);
}

TEST_F(SkillSource, PathAndContentBothCount) {
  write("a.go", "one");
  write("b.go", "two");
  std::string d0 = legacy();
  write("a.go", "two");
  write("b.go", "one");
  // Swapping the two contents changes the digest because each content is hashed right after its
  // own path.
  EXPECT_NE(legacy(), d0);
  fs::remove(fs::path(dir_) / "a.go");
  fs::remove(fs::path(dir_) / "b.go");
  write("a.go", "one");
  d0 = legacy();
  fs::remove(fs::path(dir_) / "a.go");
  write("sub/a.go", "one");
  // The same content under sub/a.go gives another digest because the relative path is hashed.
  EXPECT_NE(legacy(), d0);
}

TEST_F(SkillSource, SymbolicLinks) {
  std::ofstream(tmp_ + "/outside.go") << "outside";
  fs::create_symlink(tmp_ + "/outside.go", dir_ + "/tool.go");
  // The link is listed under its own name, tool.go, and read through to the target's 7 bytes.
  EXPECT_EQ(legacy(), DigestBytes(std::string("tool.go") + '\0' + "7" + '\0' + "outside"));

  // A link to a directory is not descended into; an accepted name fails to read.
  fs::create_directory(tmp_ + "/other");
  std::ofstream(tmp_ + "/other/x.go") << "x";
  fs::create_symlink(tmp_ + "/other", dir_ + "/linked");
  // linked is a link, so it is not descended into, and its name is not accepted, so the digest is
  // unchanged.
  EXPECT_EQ(legacy(), DigestBytes(std::string("tool.go") + '\0' + "7" + '\0' + "outside"));
  fs::create_symlink(tmp_ + "/other", dir_ + "/dir.go");
  auto d = DigestSkillDir(dir_);
  ASSERT_FALSE(d);
  // dir.go passes the filter as a file name; reading through it reaches a directory and fails the
  // whole digest.
  EXPECT_EQ(d.error().message(), "read " + dir_ + "/dir.go: is a directory");

  // A root named through a link digests like the directory it names, in both profiles; links below it are
  // still not followed. A root that links to a file, or to nothing, stays one entry of its own.
  fs::remove(dir_ + "/dir.go");
  fs::create_symlink(dir_, tmp_ + "/alias");
  fs::create_symlink(tmp_ + "/alias", tmp_ + "/alias2");
  // alias2 links to alias, so both a one-step and a two-step chain resolve to the skill directory.
  for (const std::string& alias : {tmp_ + "/alias", tmp_ + "/alias2"}) {
    SCOPED_TRACE(alias);
    auto viaLink = DigestSkillDir(alias);
    ASSERT_TRUE(viaLink) << viaLink.error().message();
    EXPECT_EQ(*viaLink, legacy());
    auto completeViaLink = DigestSkillDirProfile(alias, SkillSourceProfileV1);
    ASSERT_TRUE(completeViaLink) << completeViaLink.error().message();
    EXPECT_EQ(*completeViaLink, complete());
  }
  fs::create_symlink(tmp_ + "/outside.go", tmp_ + "/file-alias");
  auto fileLink = DigestSkillDir(tmp_ + "/file-alias");
  ASSERT_TRUE(fileLink) << fileLink.error().message();
  // The name file-alias has no accepted suffix, so nothing is hashed.
  EXPECT_EQ(*fileLink, kEmpty) << "a root that is not a directory is one entry, named file-alias";
  fs::create_symlink(tmp_ + "/outside.go", tmp_ + "/root.go");
  auto acceptedFileLink = DigestSkillDir(tmp_ + "/root.go");
  ASSERT_TRUE(acceptedFileLink) << acceptedFileLink.error().message();
  // root.go passes the filter and is hashed under the path "." with the target's 7 bytes.
  EXPECT_EQ(*acceptedFileLink, DigestBytes(std::string(".") + '\0' + "7" + '\0' + "outside"));
  fs::create_symlink(tmp_ + "/missing", tmp_ + "/dangling");
  auto dangling = DigestSkillDir(tmp_ + "/dangling");
  ASSERT_TRUE(dangling) << dangling.error().message();
  // A dangling link is not a directory and its name is not accepted, so nothing is read and no
  // error arises.
  EXPECT_EQ(*dangling, kEmpty);
}

TEST_F(SkillSource, UnreadableDirectoryFails) {
  // Root bypasses the permission bits, so opendir would succeed and the test would show nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write("locked/a.go", "x");
  fs::permissions(dir_ + "/locked", fs::perms::none);
  auto d = DigestSkillDir(dir_);
  ASSERT_FALSE(d);
  // The walk fails at opendir of the locked subdirectory instead of skipping it.
  EXPECT_EQ(d.error().message(), "open " + dir_ + "/locked: permission denied");
}

}  // namespace
}  // namespace zskill::protocol
