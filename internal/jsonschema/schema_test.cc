/*
 * Tests the validator end to end, plus Decimal directly. The tests use a helper that registers one
 * schema as schema.json, serves every other document from an in-memory map, and returns either a
 * prefixed compile error or the validation message. The cases cover the message layout, repeated
 * object member names, draft-dependent reading of integers, loading through the loader, how
 * metaschema vocabularies decide format assertion, and inputs that push nesting, reference cycles,
 * regex size, backtracking and item counts to their limits.
 */
#include "internal/jsonschema/schema.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "internal/jsonschema/number.h"

namespace zskill::jsonschema {
namespace {

// A parse failure is recorded as a test failure, and an empty Value is still returned so the
// calling test can go on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// Compiles a schema registered as schema.json with documents served from a map; returns the compile error or
// the validation outcome ("" when valid).
std::string check(std::string_view schema, std::string_view instance,
                  const std::map<std::string, std::string>& docs = {}) {
  CompileOptions o;
  // The loader captures docs by reference, which holds because the compiler and schema live only
  // inside this call. Any URI missing from the map fails, so references the test did not provide
  // make compilation fail.
  o.loader = [&](const std::string& uri) -> Result<std::string> {
    auto it = docs.find(uri);
    if (it == docs.end()) return failf("cannot load {}", uri);
    return it->second;
  };
  Compiler c(o);
  if (auto st = c.addResource("schema.json", parse(schema)); !st) return "register: " + st.error().message();
  auto s = c.compile("schema.json");
  if (!s) return "compile: " + s.error().message();
  auto st = s->validate(parse(instance));
  // An empty string stands for a valid instance, so tests compare against "" directly.
  return st ? "" : st.error().message();
}

TEST(Decimal, ComparesAndDividesExactly) {
  auto d = [](std::string_view t) {
    Decimal x;
    EXPECT_TRUE(Decimal::parse(t, x)) << t;
    return x;
  };
  // Trailing zeros are normalised away by parse, so "1.0" and "1" have identical digits and
  // exponent.
  EXPECT_EQ(compare(d("1.0"), d("1")), 0);
  EXPECT_EQ(compare(d("-0.0"), d("0")), 0);
  EXPECT_EQ(compare(d("12345678901234567890123"), d("12345678901234567890124")), -1);
  // Leading-digit positions 401 against 400 decide this before any digit is compared.
  EXPECT_EQ(compare(d("1e400"), d("9.99e399")), 1);
  EXPECT_EQ(compare(d("-2"), d("-10")), 1);
  EXPECT_EQ(compare(d("1e-400"), d("0")), 1);
  // 75e-4 over 1e-4 has an exponent difference of 0, and 75 mod 1 is 0; in the next case 751e-5
  // has a smaller exponent than the divisor and is refused early.
  EXPECT_TRUE(multipleOf(d("0.0075"), d("0.0001")));
  EXPECT_FALSE(multipleOf(d("0.00751"), d("0.0001")));
  EXPECT_TRUE(multipleOf(d("1e308"), d("5")));
  EXPECT_FALSE(multipleOf(d("1e308"), d("3")));
  EXPECT_TRUE(multipleOf(d("123456789012345678901234567890"), d("10")));
  // A huge exponent difference is reduced modulo the divisor, never expanded.
  EXPECT_TRUE(multipleOf(d("1e1000000000000"), d("1e-1000000000000")));
  // Modular exponentiation keeps this cheap: 10^(10^12) mod 7 is never 0 because 7 does not divide
  // any power of ten.
  EXPECT_FALSE(multipleOf(d("1e1000000000000"), d("7")));
  EXPECT_TRUE(d("1.0").integer());
  EXPECT_TRUE(d("1e3").integer());
  EXPECT_FALSE(d("1.5").integer());
  Decimal bad;
  // A fraction point must be followed by at least one digit.
  EXPECT_FALSE(Decimal::parse("1.", bad));
  EXPECT_FALSE(Decimal::parse("01x", bad));
}

TEST(Validate, MessagesNameEachFailingPlace) {
  // Errors are joined with "; " in instance member order, and each names the instance pointer and
  // the schema keyword location.
  EXPECT_EQ(check(R"({"type":"object","properties":{"a":{"type":["string","null"]},"b":{"minimum":3}},
                     "additionalProperties":false})",
                  R"({"a":1,"b":2,"c":true})"),
            "at '/a': value must be a string or null (schema.json#/properties/a/type); "
            "at '/b': value must be at least 3 (schema.json#/properties/b/minimum); "
            "at '/c': value is not allowed here (schema.json#/additionalProperties)");
  EXPECT_EQ(check(R"({"$defs":{"s":{"type":"string"}},"items":{"$ref":"#/$defs/s"}})", R"(["x",[]])"),
            "at '/1': value must be a string (schema.json#/$defs/s/type)");
  // The "/" and "~" in the member name are escaped as ~1 and ~0 in both the instance pointer and
  // the schema location.
  EXPECT_EQ(check(R"({"properties":{"a/b~":{"const":1}}})", R"({"a/b~":2})"),
            "at '/a~1b~0': value must be 1 (schema.json#/properties/a~1b~0/const)");
  // Enum values appear as written in the schema, so 1.50 keeps its trailing zero.
  EXPECT_EQ(check(R"({"enum":["yes","no",null,1.50]})", R"("maybe")"),
            R"(at '': value must be one of "yes", "no", null, 1.50 (schema.json#/enum))");
}

TEST(Validate, ObjectsWithRepeatedNamesAreReadLastWins) {
  // After "a" is repeated, the later value "x" is the one checked, and maxProperties counts a
  // single member.
  EXPECT_EQ(check(R"({"properties":{"a":{"type":"string"}},"maxProperties":1})", R"({"a":1,"a":"x"})"), "");
  EXPECT_NE(check(R"({"properties":{"a":{"type":"string"}}})", R"({"a":"x","a":1})"), "");
}

TEST(Compile, DraftsAndLoading) {
  // The draft decides how integers written with a fraction are read.
  EXPECT_EQ(check(R"({"type":"integer"})", "1.0"), "");
  EXPECT_NE(check(R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})", "1.0"), "");
  // References load through the loader, relative to the schema's location.
  std::map<std::string, std::string> docs;
  std::string base = "http://localhost/";
  docs[base + "defs.json"] = R"({"$defs":{"n":{"type":"number"}}})";
  // The relative $ref is resolved against the $id, and the resulting URI is looked up in docs.
  EXPECT_EQ(check(R"({"$id":"http://localhost/root.json","$ref":"defs.json#/$defs/n"})", "1", docs), "");
  EXPECT_EQ(check(R"({"$id":"http://localhost/root.json","$ref":"defs.json#/$defs/n"})", "\"x\"", docs),
            "at '': value must be a number (http://localhost/defs.json#/$defs/n/type)");
  // These are, in order: an unknown metaschema, an unloadable document, a missing pointer target,
  // a backreference and a lookbehind (RE2 supports neither), and a keyword value of the wrong
  // type.
  const char* failures[] = {
      R"({"$schema":"http://example.com/unknown"})",
      R"({"$ref":"http://localhost/none.json"})",
      R"({"$ref":"#/$defs/missing"})",
      R"x({"pattern":"(a)\\1"})x",
      R"x({"patternProperties":{"(?<=x)":{}}})x",
      R"({"type":"integer","minimum":"3"})",
  };
  for (const char* f : failures) EXPECT_TRUE(check(f, "1").starts_with("compile: ")) << f;
}

TEST(Compile, FormatFollowsTheMetaschemaVocabularies) {
  auto meta = [](std::string_view draft, std::string_view formatVocab, std::string_view extra) {
    // The doubled braces are fmt escapes for literal JSON braces; {1} and {2} splice vocabulary
    // entries after the core vocabulary.
    return fmt::format(R"({{"$schema":"https://json-schema.org/draft/{0}/schema","$id":"http://localhost/meta.json",
      "$vocabulary":{{"https://json-schema.org/draft/{0}/vocab/core":true,{1}{2}}}}})",
                       draft, formatVocab, extra);
  };
  struct Case {
    std::string meta;
    std::string want;
  };
  const std::string invalid = "at '': string must be a valid ipv4 (schema.json#/format)";
  const Case cases[] = {
      {meta("2019-09", R"("https://json-schema.org/draft/2019-09/vocab/format":true)", ""), invalid},
      {meta("2019-09", R"("https://json-schema.org/draft/2019-09/vocab/format":false)", ""), ""},
      {meta("2020-12", R"("https://json-schema.org/draft/2020-12/vocab/format-assertion":false)", ""), invalid},
      {meta("2020-12", R"("https://json-schema.org/draft/2020-12/vocab/format-annotation":true)", ""), ""},
      {meta("2020-12", R"("https://json-schema.org/draft/2020-12/vocab/format-annotation":true)",
            R"(,"http://example.com/vocab/unknown":false)"), ""},
      {meta("2020-12", R"("https://json-schema.org/draft/2020-12/vocab/format-annotation":true)",
            R"(,"http://example.com/vocab/unknown":true)"),
       "compile: unsupported vocabulary "
       "\"http://example.com/vocab/unknown\" required by http://localhost/meta.json"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> docs{{"http://localhost/meta.json", c.meta}};
    EXPECT_EQ(check(R"({"$schema":"http://localhost/meta.json","format":"ipv4"})", R"("x")", docs), c.want) << c.meta;
  }
  // Without a vocabulary for validation, its keywords are not applied.
  std::map<std::string, std::string> docs{
      {"http://localhost/meta.json", meta("2020-12", R"("https://json-schema.org/draft/2020-12/vocab/applicator":true)", "")}};
  // The metaschema lists applicator but not validation, so "type" is skipped and 1 passes.
  EXPECT_EQ(check(R"({"$schema":"http://localhost/meta.json","type":"string"})", "1", docs), "");
}

TEST(Compile, HostileSchemasEndWithAnError) {
  std::string deep;
  // 2000 nested "not" schemas, closed by 2000 braces, must hit the compiler's nesting limit.
  for (int i = 0; i < 2000; ++i) deep += R"({"not":)";
  deep += "{}";
  deep += std::string(2000, '}');
  EXPECT_TRUE(check(deep, "1").starts_with("compile: schema nesting deeper than")) << check(deep, "1");

  // A $ref to itself applies the same schema to the same value forever, so compilation rejects it.
  EXPECT_EQ(check(R"({"$ref":"#"})", "1"),
            "compile: reference cycle: schema.json# applies itself to the same value without end");
  EXPECT_EQ(check(R"({"properties":{"p":{"$ref":"#/$defs/a"}},"$defs":{"a":{"allOf":[{"$ref":"#/$defs/a"}]}}})", "1"),
            "compile: reference cycle: schema.json#/$defs/a applies itself to the same value without end");
  // Cycles through other combinators are caught while evaluating.
  EXPECT_TRUE(check(R"({"allOf":[{"$ref":"#/$defs/a"}],"$defs":{"a":{"anyOf":[{"$ref":"#"}]}}})", "1")
                  .starts_with("infinite recursion"));

  std::string deepArray = std::string(5000, '[') + std::string(5000, ']');
  // A recursive items schema over 5000 nested arrays must stop at the evaluation depth limit.
  EXPECT_TRUE(check(R"({"items":{"$ref":"#"}})", deepArray).starts_with("schema evaluation nested deeper than"));

  // 1e400 saturates as a count and is shown as written; the 26-digit maxLength saturates too and
  // does not fail the string.
  EXPECT_EQ(check(R"({"minLength":1e400,"maxLength":99999999999999999999999999})", R"("abc")"),
            "at '': string must be at least 1e400 characters long (schema.json#/minLength)");
  // The exponent difference of 800 is reduced modulo a divisor significand of 1.
  EXPECT_EQ(check(R"({"multipleOf":1e-400})", "1e400"), "");
  EXPECT_TRUE(check(R"x({"pattern":"((a{100}){100}){100}"})x", R"("a")").starts_with("compile: "));
  std::string patterns = R"({"patternProperties":{)";
  // 2000 patterns, each with a {1000} repetition, pass one by one but exceed the per-document
  // total.
  for (int i = 0; i < 2000; ++i) patterns += fmt::format(R"({}"[a-z]{{1000}}{}":{{}})", i ? "," : "", i);
  patterns += "}}";
  EXPECT_EQ(check(patterns, "{}"), "compile: regular expressions of schema.json too large in total");

  std::string as(5000, 'a');
  // A nested alternation over 5000 a's with no b must still produce a failure message.
  EXPECT_NE(check(R"x({"pattern":"^(a|aa|a*)*b$"})x", "\"" + as + "\""), "");

  std::string many = "[";
  for (int i = 0; i < 100000; ++i) many += std::to_string(i) + ",";
  many += "0]";
  // Only the trailing 0 duplicates an earlier item, so the pair reported is items 0 and 100000.
  EXPECT_EQ(check(R"({"uniqueItems":true})", many),
            "at '': array items must be unique, but items 0 and 100000 are equal (schema.json#/uniqueItems)");
}

}  // namespace
}  // namespace zskill::jsonschema
