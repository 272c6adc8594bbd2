#include "internal/receipt/canonical.h"

#include <cstdint>
#include <limits>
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
      {"so it does among 17 members",
       R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"a":17})",
       R"({"a":17,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16})"},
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


// The receipt writer against the generic path (ordinary writer, read back, written canonically): the same bytes for
// receipts that exercise every omission, escape, invalid byte, extreme integer and list form.
TEST(Canonical, ReceiptWriterMatchesGenericPath) {
  auto generic = [](const RunReceipt& r) { return canonicalFromJSON(json::encode(r)); };
  // Every escape class and every way of not being UTF-8, each member holding a different one.
  const std::vector<std::string> texts{
      "plain",
      std::string("nul\0byte", 8),
      "\n\t\b\r\f\"\\/",
      "\x01\x1f\x7f",
      "<>&\xE2\x80\xA8\xE2\x80\xA9",
      "\xC3\xA9\xEF\xAC\x81\xF0\x9F\x98\x80",
      "\xff",
      "a\xE2\x82z",            // truncated sequence: each byte becomes U+FFFD
      "\xED\xA0\x80",          // an encoded surrogate
      "\xC0\xAF\xF4\x90\x80\x80",  // overlong, above U+10FFFF
      "\xEF\xBF\xBD",
      "end\xF0\x9F\x98",        // cut at the end
  };
  std::size_t next = 0;
  auto tricky = [&] { return texts[next++ % texts.size()]; };

  std::vector<std::pair<std::string, RunReceipt>> cases;
  cases.push_back({"full", testdata::fullReceipt()});
  {
    RunReceipt r;  // nothing set: empty texts, absent optionals, empty lists
    cases.push_back({"empty", r});
    r.Operations.null = r.OperationSummaries.null = r.Requirements.null = r.ResponseRejections.null =
        r.Divergences.null = true;
    cases.push_back({"null lists", r});
    r.Runtime = RuntimeIdentity{};
    r.Skill.SourceDigest = ProfileDigest{};
    r.Experiment = ExperimentContext{};
    cases.push_back({"present but empty records", r});
    r.Runtime->Compatible = false;
    r.Timing.ElapsedMS = 0;
    cases.push_back({"present false and 0", r});
  }
  {
    RunReceipt r = testdata::fullReceipt();
    for (std::string* s : {&r.Schema, &r.Kind, &r.Journal.RunID, &r.Journal.HeadDigest, &r.Run.ID, &r.Run.InputDigest,
                           &r.Skill.Name, &r.Skill.Version, &r.Skill.BindingDigest, &r.Skill.SourceDigest->Profile,
                           &r.Skill.SourceDigest->Value, &r.Runtime->SupervisorVersion, &r.Runtime->RequiredVersion,
                           &r.Timing.StartedAt, &r.Timing.LastObservedAt, &r.Timing.EndedAt, &r.Outcome.Phase,
                           &r.Outcome.TerminalDisposition, &r.Outcome.TerminalCause, &r.Outcome.ResultDigest,
                           &r.Outcome.FailureCode, &r.Experiment->ExperimentID, &r.Experiment->CohortID,
                           &r.Experiment->VariantID, &r.Experiment->Role, &r.Experiment->BaselineVariantID,
                           &r.Experiment->ParentSkillVersion})
      *s = tricky();
    auto& op = r.Operations[0];
    for (std::string* s : {&op.Kind, &op.OperationKeyDigest, &op.RequestedAt, &op.CompletedAt, &op.ResultDigest})
      *s = tricky();
    r.OperationSummaries[0].Kind = tricky();
    r.Requirements[0] = {tricky(), tricky(), tricky()};
    r.ResponseRejections[0].Reason = tricky();
    r.Divergences[0] = {3, tricky(), tricky()};
    r.Timing.ClockAnomaly = true;
    op.ClockAnomaly = true;
    cases.push_back({"tricky texts everywhere", r});
    r.ReceiptDigest = tricky();
    cases.push_back({"tricky digest", r});
  }
  {
    RunReceipt r = testdata::fullReceipt();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    r.Journal.HeadSequence = kMin;
    r.Timing.ElapsedMS = kMax;
    r.Operations[0].Sequence = -1;
    r.Operations[0].ElapsedMS = kMin;
    r.OperationSummaries[0] = {"run_command", kMax, 0, kMin};
    r.ResponseRejections[0].Count = 0;
    r.Divergences[0].Sequence = kMax;
    cases.push_back({"extreme integers", r});
  }
  {
    RunReceipt r = testdata::fullReceipt();
    for (int i = 2; i <= 1000; ++i) {
      OperationObservation op = r.Operations[0];
      op.Sequence = i;
      op.Kind = i % 3 == 0 ? "run_command" : "ask_user";
      if (i % 2 == 0) op.CompletedAt.clear(), op.ElapsedMS.reset(), op.ResultDigest.clear();
      r.Operations.push_back(op);
      r.Requirements.push_back({i % 2 ? "passed" : "failed", testdata::hexDigest('1'), ""});
    }
    cases.push_back({"large run", r});
  }

  for (auto& [name, r] : cases) {
    for (const char* digest : {"", "sha256:0123"}) {
      if (*digest) r.ReceiptDigest = digest;
      auto want = generic(r);
      ASSERT_TRUE(want) << name << ": " << want.error().message();
      auto got = CanonicalBytes(r);
      ASSERT_TRUE(got) << name;
      EXPECT_EQ(*got, *want) << name << (*digest ? " with digest" : "");
    }
  }

  // Sealing takes the digest over the generic form without it and gives the generic form of the sealed receipt.
  RunReceipt r = testdata::fullReceipt();
  r.Skill.Name = "n\xff<\x01\xE2\x80\xA8";
  r.ReceiptDigest = "stale";
  auto sealed = SealCanonical(r);
  ASSERT_TRUE(sealed) << sealed.error().message();
  RunReceipt unsealed = r;
  unsealed.ReceiptDigest.clear();
  EXPECT_EQ(r.ReceiptDigest, digest("", *generic(unsealed)));
  EXPECT_EQ(*sealed, *generic(r));
  RunReceipt again = testdata::fullReceipt();
  again.Skill.Name = r.Skill.Name;
  ASSERT_TRUE(Seal(again));
  EXPECT_EQ(again.ReceiptDigest, r.ReceiptDigest);
}

}  // namespace
}  // namespace zskill::receipt
