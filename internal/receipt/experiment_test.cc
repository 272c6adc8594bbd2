/*
 * Tests experiment decoding, validation, encoding and the identifier rule. A table of JSON inputs,
 * each with an expected error prefix or none, is fed through DecodeExperiment. It pins both which
 * inputs are refused and which rule is reported first when several break. Two smaller tests check
 * that members left empty are omitted when encoded and probe the identifier boundaries directly.
 */
#include "internal/receipt/experiment.h"

#include <gtest/gtest.h>

namespace zskill::receipt {
namespace {

TEST(Experiment, DecodeAndValidateTable) {
  // These lengths are exactly kMaxExperimentIdentifier and one past it, so both sides of the
  // length limit are covered.
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  // Expected errors are prefixes of the message. The UTF-8 case expects byte 19 because the offset
  // is zero-based: the opening brace is byte 0, the quoted member name runs through byte 15, the
  // colon and quote are 16 and 17, "e" is 18 and 0xff is 19.
  struct Case {
    std::string name, input;
    std::string error;  // empty: accepted
  } cases[] = {
      {"required members only", R"({"experiment_id":"exp-1","variant_id":"v1","role":"candidate"})", ""},
      {"all members", R"({"experiment_id":"e","cohort_id":"c","variant_id":"v","role":"baseline",)"
                      R"("baseline_variant_id":"v","parent_skill_version":"1.2.3-rc.1"})", ""},
      {"trailing blanks and line feeds", "{\"experiment_id\":\"e\",\"variant_id\":\"v\",\"role\":\"baseline\"} \n\n", ""},
      {"128-byte identifier", R"({"experiment_id":")" + id128 + R"(","variant_id":"v","role":"baseline"})", ""},
      {"all punctuation", R"({"experiment_id":"a.b_c:d-e","variant_id":"9","role":"baseline"})", ""},
      {"empty cohort", R"({"experiment_id":"e","cohort_id":"","variant_id":"v","role":"baseline"})", ""},
      {"member names ignore case", R"({"Experiment_ID":"e","VARIANT_ID":"v","Role":"baseline"})", ""},
      {"129-byte identifier", R"({"experiment_id":")" + id129 + R"(","variant_id":"v","role":"baseline"})",
       "experiment experiment_id is not a portable identifier"},
      {"empty variant", R"({"experiment_id":"e","variant_id":"","role":"baseline"})",
       "experiment variant_id is not a portable identifier"},
      {"leading dot", R"({"experiment_id":".e","variant_id":"v","role":"baseline"})",
       "experiment experiment_id is not a portable identifier"},
      {"leading dash in cohort", R"({"experiment_id":"e","cohort_id":"-c","variant_id":"v","role":"baseline"})",
       "experiment cohort_id is not a portable identifier"},
      {"slash in baseline", R"({"experiment_id":"e","variant_id":"v","role":"baseline","baseline_variant_id":"a/b"})",
       "experiment baseline_variant_id is not a portable identifier"},
      {"blank inside", R"({"experiment_id":"a b","variant_id":"v","role":"baseline"})",
       "experiment experiment_id is not a portable identifier"},
      {"non-ASCII", R"({"experiment_id":"é","variant_id":"v","role":"baseline"})",
       "experiment experiment_id is not a portable identifier"},
      {"final line feed", R"({"experiment_id":"e\n","variant_id":"v","role":"baseline"})",
       "experiment experiment_id is not a portable identifier"},
      {"identifier reported before role", R"({"experiment_id":"_e","variant_id":"v","role":"Baseline"})",
       "experiment experiment_id is not a portable identifier"},
      {"capital role", R"({"experiment_id":"e","variant_id":"v","role":"Candidate"})",
       "experiment role must be baseline or candidate"},
      {"role with blank", R"({"experiment_id":"e","variant_id":"v","role":"baseline "})",
       "experiment role must be baseline or candidate"},
      {"build suffix", R"({"experiment_id":"e","variant_id":"v","role":"baseline","parent_skill_version":"0.1.0+b.7"})",
       ""},
      {"two-number version", R"({"experiment_id":"e","variant_id":"v","role":"baseline","parent_skill_version":"1.2"})",
       "experiment parent_skill_version must be an exact semantic version"},
      {"v-prefixed version",
       R"({"experiment_id":"e","variant_id":"v","role":"baseline","parent_skill_version":"v1.2.3"})",
       "experiment parent_skill_version must be an exact semantic version"},
      {"null document", "null", "experiment experiment_id is not a portable identifier"},
      {"undeclared member", R"({"experiment_id":"e","variant_id":"v","role":"baseline","extra":1})",
       "experiment does not decode: unknown field \"extra\""},
      {"wrong type", R"({"experiment_id":5})", "experiment does not decode: cannot read number into field "
                                               "experiment_id of type string"},
      {"empty input", "", "experiment does not decode: unexpected end of JSON input"},
      {"bytes that are not UTF-8", "{\"experiment_id\":\"e\xff\",\"variant_id\":\"v\",\"role\":\"baseline\"}",
       "experiment does not decode: byte 19 is not part of valid UTF-8"},
      {"malformed", "{", "experiment does not decode: unexpected end of JSON input"},
      {"second object", R"({"experiment_id":"e","variant_id":"v","role":"baseline"} {})",
       "receipt store: trailing content: multiple JSON values"},
      {"second null", R"({"experiment_id":"e","variant_id":"v","role":"baseline"}null)",
       "receipt store: trailing content: multiple JSON values"},
      {"second object with member", R"({"experiment_id":"e","variant_id":"v","role":"baseline"}{"a":1})",
       "receipt store: trailing content: multiple JSON values"},
      {"same object twice",
       R"({"experiment_id":"e","variant_id":"v","role":"baseline"}{"experiment_id":"e","variant_id":"v","role":"baseline"})",
       "receipt store: trailing content: multiple JSON values"},
      {"stray text", R"({"experiment_id":"e","variant_id":"v","role":"baseline"} x)",
       "receipt store: trailing content: invalid character 'x'"},
  };
  // Each case is independent. A null document is not a decode error, so it reaches Validate and
  // fails on the first required identifier. A wrong type stops in decoding before any member is
  // validated.
  for (const auto& c : cases) {
    auto r = DecodeExperiment(c.input);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is read only from
      // a failed result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the prefix is compared, so messages may carry more detail after it. A message shorter
      // than the expected text yields the whole message and fails.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().message();
    }
  }
}

TEST(Experiment, OptionalMembersLeftOutWhenWritten) {
  // Optional members absent from the input decode to empty texts.
  auto r = DecodeExperiment(R"({"experiment_id":"e","variant_id":"v","role":"candidate"})");
  ASSERT_TRUE(r);
  // Aggregate order follows the struct: experiment, cohort, variant, role, baseline variant,
  // parent version.
  EXPECT_EQ(*r, (ExperimentContext{"e", "", "v", "candidate", "", ""}));
  // Empty optional members are left out on encode, so the written text equals the minimal input.
  EXPECT_EQ(json::encode(*r), R"({"experiment_id":"e","variant_id":"v","role":"candidate"})");
  ExperimentContext full{"e", "c", "v", "baseline", "b", "1.0.0"};
  // With every member set, all six are written in the order of the field table.
  EXPECT_EQ(json::encode(full), R"({"experiment_id":"e","cohort_id":"c","variant_id":"v","role":"baseline",)"
                                R"("baseline_variant_id":"b","parent_skill_version":"1.0.0"})");
  // A baseline may name a baseline variant, even its own.
  EXPECT_TRUE((ExperimentContext{"e", "", "v", "baseline", "v", ""}).Validate());
}

TEST(Experiment, PortableIdentifier) {
  EXPECT_TRUE(validExperimentIdentifier("A"));
  // A single leading digit may be followed by each punctuation mark.
  EXPECT_TRUE(validExperimentIdentifier("0:_.-"));
  EXPECT_FALSE(validExperimentIdentifier(""));
  // A colon is allowed only after the first byte.
  EXPECT_FALSE(validExperimentIdentifier(":a"));
  // A trailing line feed is refused, so the pattern must match the whole text.
  EXPECT_FALSE(validExperimentIdentifier("a\n"));
  EXPECT_TRUE(validExperimentIdentifier(std::string(128, '7')));
  EXPECT_FALSE(validExperimentIdentifier(std::string(129, '7')));
}

}  // namespace
}  // namespace zskill::receipt
