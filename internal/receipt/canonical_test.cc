#include "internal/receipt/canonical.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/value.h"
#include "internal/receipt/model.h"
#include "internal/receipt/testdata.h"

namespace zskill::receipt {
namespace {

struct Case {
  std::string name;
  std::string input;  // JSON text as the ordinary writer or a hand would write it
  std::string want;   // canonical bytes, or the error message when failing
  bool fails = false;
};

TEST(Canonical, FormsAndRefusals) {
  const std::vector<Case> cases = {
      {"empty containers", R"({"a":{},"b":[ ]})", R"({"a":{},"b":[]})"},
      {"white space removed", "  {\n \"b\" : [1, true, false, null],\t\"a\":\"x\" }  ", R"({"a":"x","b":[1,true,false,null]})"},
      {"byte order of ascii keys", R"({"operations":0,"operation_summaries":0,"runtime":0,"run":0})",
       R"({"operation_summaries":0,"operations":0,"run":0,"runtime":0})"},
      // U+1F600 is the surrogate pair D83D DE00, below U+FB01 in UTF-16 although above it in UTF-8.
      {"utf-16 key order", "{\"\xEF\xAC\x81\":1,\"\xF0\x9F\x98\x80\":2}", "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\x81\":1}"},
      {"a name given twice keeps the last value", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"short escapes", R"(["\n\t\b\r\f\"\\"])", R"(["\n\t\b\r\f\"\\"])"},
      {"other controls lower-case hex, the rest literal", R"(["\u001f\u007f\u2028\u003c>&/é"])",
       "[\"\\u001f\x7f\xE2\x80\xA8<>&/\xC3\xA9\"]"},
      {"largest integer", "9223372036854775807", "9223372036854775807"},
      {"smallest integer", "-9223372036854775808", "-9223372036854775808"},
      {"integer out of range", "9223372036854775808", "receipt: invalid integer \"9223372036854775808\"", true},
      {"integral fraction", "[1.0]", "receipt: non-integer JSON number \"1.0\" is not supported", true},
      {"exponent", R"({"a":1e3})", "receipt: non-integer JSON number \"1e3\" is not supported", true},
      {"upper-case exponent", "2E1", "receipt: non-integer JSON number \"2E1\" is not supported", true},
  };
  for (const auto& c : cases) {
    auto got = canonicalFromJSON(c.input);
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(Canonical, MarshalStringAndWriteCanonical) {
  EXPECT_EQ(*marshalString("a\x1f\x7f<"), "\"a\\u001f\x7f<\"");
  auto bad = marshalString("\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "receipt: invalid UTF-8 string");
  EXPECT_FALSE(marshalString("\xED\xA0\x80"));  // an encoded surrogate is not UTF-8

  // A failed write leaves the buffer untouched.
  std::string buf = "x";
  auto v = json::parse(R"([1,2.5])");
  ASSERT_TRUE(v);
  EXPECT_FALSE(writeCanonical(buf, *v));
  EXPECT_EQ(buf, "x");
  std::string empty;
  EXPECT_FALSE(writeCanonical(empty, *v));
  EXPECT_EQ(empty, "");
}

TEST(Canonical, Utf16Less) {
  EXPECT_TRUE(utf16Less("run", "runtime"));  // a proper prefix first
  EXPECT_FALSE(utf16Less("runtime", "run"));
  EXPECT_FALSE(utf16Less("same", "same"));
  EXPECT_TRUE(utf16Less("\xF0\x9F\x98\x80", "\xEF\xAC\x81"));
  EXPECT_TRUE(utf16Less("operation_summaries", "operations"));

  // Texts in ascending order of their UTF-16 code units: ASCII decided byte by byte, texts that share an ASCII
  // start and differ in a multi-byte character, characters above U+FFFF (surrogates) before U+E000..U+FFFF
  // although their UTF-8 bytes sort after, and bytes that are not UTF-8 counting as U+FFFD.
  const std::vector<std::string> ascending{
      "",           "A",          "Z",          "a",          "ab",          "ab\xc3\xa9",
      "ab\xe2\x80\xa8", "ab\xf0\x9f\x98\x80", "ab\xef\xac\x81", "ab\xff", "ab\xef\xbf\xbdz", "a\x7f",
      "b",          "\xc3\xa9",   "\xf0\x9f\x98\x80x", "\xef\xac\x81",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i)
    for (std::size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(utf16Less(ascending[i], ascending[j]), i < j) << i << " " << j;
}

TEST(Canonical, ReceiptMemberOrderAndInvalidBytes) {
  RunReceipt r = testdata::fullReceipt();
  r.ReceiptDigest = testdata::hexDigest('9');
  r.Skill.Name = "bad\xff";
  auto bytes = CanonicalBytes(r);
  ASSERT_TRUE(bytes) << bytes.error().message();
  std::vector<std::string> order;
  auto v = json::parse(*bytes);
  ASSERT_TRUE(v);
  for (const auto& m : v->members) order.push_back(m.name);
  EXPECT_EQ(order, (std::vector<std::string>{"divergences", "experiment", "journal", "kind", "operation_summaries",
                                             "operations", "outcome", "receipt_digest", "requirements",
                                             "response_rejections", "run", "runtime", "schema", "skill", "timing"}));
  EXPECT_NE(bytes->find("\"name\":\"bad\xEF\xBF\xBD\""), std::string::npos);  // invalid byte became U+FFFD
  EXPECT_NE(bytes->back(), '\n');
  EXPECT_EQ(*CanonicalBytes(r), *bytes);
}

}  // namespace
}  // namespace zskill::receipt
