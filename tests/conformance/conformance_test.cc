// Runs the JSON Schema test suite (../shared/conformance/json-schema-test-suite beside the source tree, or the
// directory ZSKILL_CONFORMANCE_SUITE names) for every supported draft, optional cases included, with the suite's
// remote documents served from its remotes directory. Without the suite the drafts are skipped, unless
// ZSKILL_REQUIRE_CONFORMANCE is set to anything but empty or "0": then a missing suite fails them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.h"
#include "internal/jsonschema/schema.h"

namespace zskill::jsonschema {
namespace {

namespace fs = std::filesystem;

fs::path suiteDir() {
  if (const char* dir = std::getenv("ZSKILL_CONFORMANCE_SUITE"); dir && *dir) return dir;
  return fs::path(ZSKILL_SOURCE_DIR) / ".." / "shared" / "conformance" / "json-schema-test-suite";
}
const fs::path kSuite = suiteDir();

bool suiteRequired() {
  const char* v = std::getenv("ZSKILL_REQUIRE_CONFORMANCE");
  return v && *v && std::string_view(v) != "0";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::string> suiteLoader(const std::string& uri) {
  const std::string prefix = "http://localhost:1234/";
  if (!uri.starts_with(prefix)) return failf("cannot load {}: not a test-suite remote", uri);
  fs::path p = kSuite / "remotes" / uri.substr(prefix.size());
  if (!fs::is_regular_file(p)) return failf("cannot load {}: no such remote", uri);
  return readFile(p);
}

// Cases known to fail, each with its reason. A case is named "<file relative to the draft>|<group>|<test>";
// "*" as the test matches every test of the group.
struct Expected {
  const char* draft;  // "*" for every draft
  const char* name;
  const char* reason;
};

constexpr const char* kRE2 = "patterns use RE2 syntax, which differs from ECMA 262 here";
constexpr const char* kContent = "content keywords are annotations only, never asserted";

const Expected kExpectedFailures[] = {
    // \cX control escapes do not exist in RE2.
    {"*", "optional/ecmascript-regex.json|ECMA 262 regex escapes control codes with \\c and upper letter|*", kRE2},
    {"*", "optional/ecmascript-regex.json|ECMA 262 regex escapes control codes with \\c and lower letter|*", kRE2},
    // RE2's \s and \S are ASCII white space only.
    {"*", "optional/ecmascript-regex.json|ECMA 262 \\s matches whitespace|*", kRE2},
    {"*", "optional/ecmascript-regex.json|ECMA 262 \\S matches everything but whitespace|*", kRE2},
    // \p{digit} is not a Unicode property RE2 knows.
    {"*", "optional/ecmascript-regex.json|pattern with non-ASCII digits|*", kRE2},
    {"*", "optional/ecmascript-regex.json|patternProperties with non-ASCII digits|*", kRE2},
    // The regex format accepts what RE2 compiles: \a, (?P<name>), leading inline flags are RE2 syntax;
    // named groups (?<name>), \k<name>, look-behind, empty classes and \cA are not.
    {"*", "optional/format/ecmascript-regex.json|\\a is not an ECMA 262 control escape|*", kRE2},
    {"*", "optional/format/ecmascript-regex.json|Python-specific regular expression syntax is not valid ECMA 262|*", kRE2},
    {"*", "optional/format/ecmascript-regex.json|global inline flag groups are not valid ECMA 262|*", kRE2},
    {"*", "optional/format/ecmascript-regex.json|ECMA 262 named groups and backreferences are valid|*", kRE2},
    {"*", "optional/format/ecmascript-regex.json|ECMA 262 lookbehind is valid, including variable width|*", kRE2},
    {"*", "optional/format/ecmascript-regex.json|ECMA 262 character classes and escapes|*", kRE2},
    {"draft7", "optional/content.json|validation of string-encoded content based on media type|*", kContent},
    {"draft7", "optional/content.json|validation of binary string-encoding|*", kContent},
    {"draft7", "optional/content.json|validation of binary-encoded media type documents|*", kContent},
};

// The reason a case may fail, or nullptr; wholeGroup tells whether the entry covers every test of its group
// (some of which pass).
const char* expectedReason(const std::string& draft, const std::string& file, const std::string& group,
                           const std::string& test, bool& wholeGroup) {
  for (const auto& e : kExpectedFailures) {
    if (std::string(e.draft) != "*" && e.draft != draft) continue;
    std::string n = e.name;
    wholeGroup = n == file + "|" + group + "|*";
    if (wholeGroup || n == file + "|" + group + "|" + test) return e.reason;
  }
  return nullptr;
}

struct Counts {
  int passed = 0;
  int failed = 0;
  int expected = 0;
  std::vector<std::string> unexpected;
  std::vector<std::string> fixedExpected;
};

void runFile(const std::string& draft, const fs::path& file, const std::string& rel, Counts& counts) {
  auto doc = json::parse(readFile(file));
  ASSERT_TRUE(doc.has_value()) << file << ": " << doc.error().message();
  // The suite's format files for 2019-09 and 2020-12 are written for validators that assert formats.
  bool assertFormats = rel.starts_with("optional/format/") && (draft == "draft2019-09" || draft == "draft2020-12");
  for (const auto& group : doc->items) {
    std::string gdesc = group.find("description")->text;
    CompileOptions opts;
    opts.loader = suiteLoader;
    opts.assertFormats = assertFormats;
    opts.defaultDialect = draft == "draft4"         ? "http://json-schema.org/draft-04/schema#"
                          : draft == "draft6"       ? "http://json-schema.org/draft-06/schema#"
                          : draft == "draft7"       ? "http://json-schema.org/draft-07/schema#"
                          : draft == "draft2019-09" ? "https://json-schema.org/draft/2019-09/schema"
                                                    : "https://json-schema.org/draft/2020-12/schema";
    Compiler compiler(opts);
    const json::Value* schemaValue = group.find("schema");
    std::optional<Schema> schema;
    std::string compileError;
    if (auto st = compiler.addResource("schema.json", *schemaValue); !st) {
      compileError = st.error().message();
    } else if (auto s = compiler.compile("schema.json")) {
      schema = std::move(*s);
    } else {
      compileError = s.error().message();
    }
    for (const auto& t : group.find("tests")->items) {
      std::string tdesc = t.find("description")->text;
      bool want = t.find("valid")->boolean;
      bool got = false;
      std::string detail;
      if (schema) {
        auto st = schema->validate(*t.find("data"));
        got = st.has_value();
        if (!st) detail = st.error().message();
      } else {
        detail = "compile: " + compileError;
      }
      std::string name = rel + "|" + gdesc + "|" + tdesc;
      bool wholeGroup = false;
      const char* reason = expectedReason(draft, rel, gdesc, tdesc, wholeGroup);
      if (got == want) {
        ++counts.passed;
        if (reason && !wholeGroup) counts.fixedExpected.push_back(name);
      } else if (reason) {
        ++counts.expected;
      } else {
        ++counts.failed;
        counts.unexpected.push_back(name + (want ? " (want valid): " + detail : " (want invalid)"));
      }
    }
  }
}

void runDraft(const std::string& draft) {
  fs::path dir = kSuite / "tests" / draft;
  if (!fs::is_directory(dir)) {
    if (suiteRequired()) FAIL() << "JSON Schema test suite missing: " << dir.string();
    GTEST_SKIP() << "JSON Schema test suite missing: " << dir.string();
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  Counts counts;
  for (const auto& f : files) runFile(draft, f, fs::relative(f, dir).generic_string(), counts);
  std::cout << draft << ": " << counts.passed << " passed, " << counts.failed << " failed, " << counts.expected
            << " expected failures\n";
  for (const auto& u : counts.unexpected) ADD_FAILURE() << draft << ": " << u;
  for (const auto& u : counts.fixedExpected) ADD_FAILURE() << draft << ": listed as failing but passes: " << u;
}

TEST(Conformance, Draft4) { runDraft("draft4"); }
TEST(Conformance, Draft6) { runDraft("draft6"); }
TEST(Conformance, Draft7) { runDraft("draft7"); }
TEST(Conformance, Draft2019_09) { runDraft("draft2019-09"); }
TEST(Conformance, Draft2020_12) { runDraft("draft2020-12"); }

}  // namespace
}  // namespace zskill::jsonschema
