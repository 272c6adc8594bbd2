/*
 * Table-driven tests pin the lexical rules of cleanPath, baseName, dirName, joinPath, absPath,
 * relPath and within, each case giving one input and its expected output. absPath is the only call
 * that reads the process state, so its test checks only that the result is absolute and ends in
 * the cleaned last element.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace zskill::base {
namespace {

TEST(Path, Clean) {
  // These cases show how ".." collapses: "a/../../b" keeps one ".." that has nothing to cancel and
  // gives "../b", while "/../a" drops it at the root. "..a" and ".b" stay ordinary names.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},          {"//", "/"},
      {"a/b/", "a/b"},     {"a//b", "a/b"},      {"./a/./b", "a/b"},  {"a/b/..", "a"},
      {"a/../..", ".."},   {"../../a", "../../a"}, {"a/../../b", "../b"}, {"/../a", "/a"},
      {"/a/b/../../..", "/"}, {"abc/def/../../..", ".."}, {"a/b/c/../../d", "a/d"}, {"..a/.b", "..a/.b"},
      {"/a/b/..x", "/a/b/..x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Path, BaseDirJoin) {
  EXPECT_EQ(baseName("skills/demo/"), "demo");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a/b//c"), "a/b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("/a/", "../b", "c"), "/b/c");
  auto abs = absPath("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(isAbsPath(*abs));
  EXPECT_EQ(baseName(*abs), "y");
}

TEST(Path, Rel) {
  struct Case {
    std::string base, target, want;  // want "" means no relative path
  };
  // An empty want marks an expected failure. That happens when one path is absolute and the other
  // relative, or from "../a" to "b", where base would have to climb out of its leading "..". The
  // case "/a/b" to "/a/bc" shows that elements are compared whole, not as string prefixes.
  const Case cases[] = {
      {"/a/b", "/a/b", "."},          {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/c", "../c"},
      {"/a/b/c", "/a", "../.."},      {"/", "/a", "a"},            {"/a", "/", ".."},
      {"a/b", "a/b/../c", "../c"},    {".", "a/b", "a/b"},         {"a", ".", ".."},
      {"/a/b", "x", ""},              {"x", "/a", ""},             {"../a", "b", ""},
      {"/a/b", "/a/bc", "../bc"},
  };
  for (const auto& c : cases) {
    auto r = relPath(c.base, c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.base << " -> " << c.target;
    } else {
      ASSERT_TRUE(r) << c.base << " -> " << c.target << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(Path, Within) {
  struct Case {
    std::string parent, child;
    bool want;
  };
  // "/a/b/..x" counts as inside because "..x" is an ordinary name. ".." seen from "." is outside.
  const Case cases[] = {
      {"/a/b", "/a/b", true},        {"/a/b", "/a/b/c", true},     {"/a/b", "/a/bc", false},
      {"/a/b", "/a/b/../c", false},  {"/a/b", "x", false},         {"/a/b", "/a/b/..x", true},
      {"/a/b/", "/a/b//c/./d", true}, {"/a/b", "/a", false},       {"repo", "repo/skills", true},
      {".", "..", false},            {".", "a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.parent, c.child), c.want) << c.parent << " " << c.child;
}

}  // namespace
}  // namespace zskill::base
