/*
 * Tests of ValidateResult, each run inside its own fresh temporary current directory so that files
 * a test writes for relative references sit beside schema.json and are removed afterwards.
 * Expected errors are compared in full, with the instance pointer and the schema location.
 */
#include "internal/protocol/validate_result.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zskill::protocol {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh current directory, where schema.json's neighbours live.
class ValidateResultTest : public ::testing::Test {
 protected:
  // The process id and the test name keep the directories of concurrent processes and of separate
  // tests apart; the current directory changes because references resolve against it.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("zskill-validate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  // Returns to the original directory before removing the temporary one, so later tests do not
  // start in a deleted directory.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  fs::path old_, dir_;
};

// Success maps to the empty string, so a table row with an empty error means the result passes.
std::string errorOf(std::string_view schema, std::string_view result) {
  auto st = ValidateResult(schema, result);
  return st ? "" : st.error().message();
}

TEST_F(ValidateResultTest, NoSchemaAcceptsAnything) {
  EXPECT_EQ(errorOf("", "not json at all"), "");
  EXPECT_EQ(errorOf("", ""), "");
}

TEST_F(ValidateResultTest, Outcomes) {
  struct Case {
    std::string schema, result, error;
  };
  // Several failures join with "; " in instance order. Parse offsets are zero-based:
  // {"type":"object"} is 17 bytes, the space is byte 17, so the second '{' is at 18, and in "{}
  // []" the '[' is at 3. 1.0 counts as an integer that is a multiple of 0.01, while 0.075 is not.
  const Case cases[] = {
      {R"({"type":"object","required":["value"]})", "{}",
       "schema-invalid result: at '': object must have the property \"value\" (schema.json#/required)"},
      {R"({"type":"object","required":["value"]})", R"({"value":"x"})", ""},
      {R"({"properties":{"items":{"items":{"type":"string"}}}})", R"({"items":[1,"a",true]})",
       "schema-invalid result: at '/items/0': value must be a string (schema.json#/properties/items/items/type); "
       "at '/items/2': value must be a string (schema.json#/properties/items/items/type)"},
      // The default draft treats format as an annotation; draft-07 asserts it.
      {R"({"type":"string","format":"email"})", R"("no address")", ""},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"string","format":"email"})",
       R"("no address")", "schema-invalid result: at '': string must be a valid email (schema.json#/format)"},
      // Exact numbers: both integers are the same double.
      {R"({"maximum":99999999999999999999999})", "99999999999999999999999", ""},
      {R"({"maximum":99999999999999999999999})", "100000000000000000000000",
       "schema-invalid result: at '': value must be at most 99999999999999999999999 (schema.json#/maximum)"},
      {R"({"type":"integer","multipleOf":0.01})", "1.0", ""},
      {R"({"multipleOf":0.01})", "0.075",
       "schema-invalid result: at '': value must be a multiple of 0.01 (schema.json#/multipleOf)"},
      {R"({"type":"object"} {})", "{}",
       "output schema is not valid JSON: invalid character '{' after top-level value at offset 18"},
      {R"({"type":)", "{}", "output schema is not valid JSON: unexpected end of JSON input"},
      {R"({"type":"object"})", "", "result is not valid JSON: unexpected end of JSON input"},
      {R"({"type":"object"})", "{} []", "result is not valid JSON: invalid character '[' after top-level value at offset 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.schema, c.result), c.error) << c.schema << " / " << c.result;
}

// Remote URLs, a urn, a missing file, a device path, a lookahead pattern, an unknown $schema, an
// unknown type and a negative minLength must all fail at compile time; only the message prefix is
// checked.
TEST_F(ValidateResultTest, CompileFailures) {
  const char* schemas[] = {
      R"({"$ref":"https://example.com/schema.json"})",
      R"({"$ref":"urn:example:thing"})",
      R"({"$ref":"missing.json"})",
      R"({"$ref":"/dev/zero"})",
      R"x({"type":"string","pattern":"^(?=a)"})x",
      R"({"$schema":"https://example.com/my-draft","type":"string"})",
      R"({"type":"strange"})",
      R"({"minLength":-1})",
  };
  for (const char* s : schemas) {
    std::string e = errorOf(s, "1");
    EXPECT_TRUE(e.starts_with("output schema does not compile: ")) << s << ": " << e;
  }
}

// The referenced file is written into the test's directory, and a failure inside it is located at
// name.json#/minLength rather than schema.json.
TEST_F(ValidateResultTest, ReferenceToFileBesideSchema) {
  write("name.json", R"({"type":"string","minLength":2})");
  const char* schema = R"({"properties":{"name":{"$ref":"name.json"}}})";
  EXPECT_EQ(errorOf(schema, R"({"name":"ab"})"), "");
  EXPECT_EQ(errorOf(schema, R"({"name":"a"})"),
            "schema-invalid result: at '/name': string must be at least 2 characters long (name.json#/minLength)");
}

}  // namespace
}  // namespace zskill::protocol
