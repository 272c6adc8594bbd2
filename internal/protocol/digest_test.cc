/*
 * Tests the request digest: the exact key bytes it hashes, which textual differences in a request
 * change it and which do not, and how sameRequest compares two requests after putting both into
 * committed form.
 */
#include "internal/protocol/digest.h"

#include <gtest/gtest.h>

namespace zskill::protocol {
namespace {

// Takes kind before id and stores them in Request's member order; the default empty schema stands
// for an absent output schema.
Request req(std::string kind, std::string id, std::string payload, std::string schema = "") {
  return Request{std::move(id), std::move(kind), json::Raw{std::move(payload)}, json::Raw{std::move(schema)}};
}

TEST(DigestBytes, Form) {
  EXPECT_EQ(DigestBytes(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DigestBytes("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A single NUL byte is hashed like any other byte; the result is 71 characters, the 7 of
  // "sha256:" plus 64 hexadecimal digits.
  EXPECT_EQ(DigestBytes(std::string("\0", 1)).size(), 71u);
}

TEST(RequestDigest, KeyBytes) {
  std::string key = requestKeyBytes(req("ask_user", "q1", "{ \"a\": 1 }"));
  // 20 bytes: ask_user (8), NUL, q1 (2), NUL, the compacted {"a":1} (7), NUL, and nothing after it
  // for the absent schema.
  EXPECT_EQ(key, std::string("ask_user\0q1\0{\"a\":1}\0", 20));
  EXPECT_EQ(RequestDigest(req("ask_user", "q1", "{ \"a\": 1 }")), DigestBytes(key));
  // Also 20 bytes: agent_task (10), NUL, t, NUL, null (4), NUL, then the schema compacted from " {
  // } " to {} with no NUL after it.
  EXPECT_EQ(requestKeyBytes(req("agent_task", "t", "null", " { } ")), std::string("agent_task\0t\0null\0{}", 20));
  // Text that is not one JSON value is used as it is.
  EXPECT_EQ(requestKeyBytes(req("ask_user", "q", "{} {}")), std::string("ask_user\0q\0{} {}\0", 17));
}

TEST(RequestDigest, WhatMakesRequestsDiffer) {
  auto base = RequestDigest(req("ask_user", "q1", R"({"a":1,"b":"x y"})"));
  // Newlines, tabs and spaces around tokens vanish in compaction, while the space inside the
  // string value is kept.
  EXPECT_EQ(base, RequestDigest(req("ask_user", "q1", "{\n  \"a\" : 1,\r\n\t\"b\": \"x y\"\n}\n")));
  // Compaction keeps member order and number spelling, so reordered keys here and 1.0 against 1
  // below each give a different digest.
  EXPECT_NE(base, RequestDigest(req("ask_user", "q1", R"({"b":"x y","a":1})")));
  EXPECT_NE(base, RequestDigest(req("ask_user", "q1", R"({"a":1.0,"b":"x y"})")));
  EXPECT_NE(base, RequestDigest(req("ask_user", "q1", R"({"a":1,"b":"xy"})")));
  EXPECT_NE(base, RequestDigest(req("agent_task", "q1", R"({"a":1,"b":"x y"})")));
  EXPECT_NE(base, RequestDigest(req("ask_user", "q2", R"({"a":1,"b":"x y"})")));
  EXPECT_NE(base, RequestDigest(req("ask_user", "q1", R"({"a":1,"b":"x y"})", "{}")));
}

// A request as a program emits it and the same request read back from the run log, where the writer has escaped
// "<", ">" and "&" inside its strings, are one operation; a real difference still tells them apart.
TEST(SameRequest, ComparesTheCommittedForm) {
  const Request emitted = req("ask_user", "q1", R"({ "prompt": "A & B <now>" })", R"({"pattern": "^<"})");
  const Request logged = req("ask_user", "q1", R"({"prompt":"A \u0026 B \u003cnow\u003e"})", R"({"pattern":"^\u003c"})");
  EXPECT_NE(RequestDigest(emitted), RequestDigest(logged));
  EXPECT_TRUE(sameRequest(emitted, logged));
  EXPECT_EQ(committedRequest(emitted), committedRequest(logged));
  EXPECT_EQ(committedRequest(logged), logged);
  EXPECT_FALSE(sameRequest(emitted, req("ask_user", "q1", R"({"prompt":"A & B <then>"})", R"({"pattern":"^<"})")));
  EXPECT_FALSE(sameRequest(emitted, req("ask_user", "q1", R"({"prompt":"A & B <now>"})")));
  EXPECT_FALSE(sameRequest(emitted, req("agent_task", "q1", R"({"prompt":"A & B <now>"})", R"({"pattern":"^<"})")));
}

}  // namespace
}  // namespace zskill::protocol
