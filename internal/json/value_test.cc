/*
 * Tests for the parser, the validator and the writer, checked against the exact text each gives.
 * The parse tests cover number text kept verbatim, byte spans, duplicate names, string decoding
 * with replacement, every error message and its offset, the depth limit, and a large input. Each
 * error case is also fed to valid(), so the validator must refuse everything the parser refuses.
 * The writer tests cover string escaping, compact and indented layout, raw values and round trips.
 * compactJSON and equalFold each get a table of cases.
 */
#include "internal/json/value.h"

#include <gtest/gtest.h>

#include <string>

namespace zskill::json {
namespace {

TEST(Parse, KeepsNumberTextSpansAndOrder) {
  std::string src = R"( {"b": [1.50, -0, 2e+10], "a": {"x" : null}, "b": true} )";
  auto v = parse(src);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->kind, Kind::Object);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].name, "b");
  const Value& arr = v->members[0].value;
  ASSERT_EQ(arr.items.size(), 3u);
  EXPECT_EQ(arr.items[0].text, "1.50");
  EXPECT_EQ(arr.items[1].text, "-0");
  EXPECT_EQ(arr.items[2].text, "2e+10");
  // Slicing src by each value's span checks that begin and end cover exactly the value's text,
  // with no surrounding white space.
  EXPECT_EQ(src.substr(arr.begin, arr.end - arr.begin), "[1.50, -0, 2e+10]");
  const Value& a = v->members[1].value;
  EXPECT_EQ(src.substr(a.begin, a.end - a.begin), R"({"x" : null})");
  // The top-level span leaves out the one blank at each end of src.
  EXPECT_EQ(src.substr(v->begin, v->end - v->begin), src.substr(1, src.size() - 2));
  // find returns the last member of a name.
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_EQ(v->find("b")->kind, Kind::Bool);
  // The lookup is case-sensitive: "B" finds nothing.
  EXPECT_EQ(v->find("B"), nullptr);
}

TEST(Parse, DecodesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},            // surrogate pair
      {R"("\ud83d")", "\xef\xbf\xbd"},                       // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},                     // lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},             // high surrogate then a non-surrogate escape
      {"\"a\xff\xc3\"", "a\xef\xbf\xbd\xef\xbf\xbd"},        // invalid bytes, one replacement each
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
      {"\"\xf5\x80\x80\x80\xf7\xbf\xbf\xbf\"",                  // lead bytes F5 to F7 begin nothing
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->text, c.want) << c.in;
  }

  // Each kind of byte that stops a run of plain ones, at every offset within and across eight-byte words, also
  // at the very end of the input.
  struct Stop {
    // Each entry pairs the text put into the string with what parsing must decode it to. The empty
    // entry gives plain strings made only of runs.
    std::string raw, decoded;
  } stops[] = {{"\\\"", "\""}, {"\\n", "\n"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"},
               {"\x7f", "\x7f"}, {"", ""}};
  // before runs 0 to 17, so the stopping byte lands at every offset within and across the
  // eight-byte words of the fast path. An after of 7, 8 or 9 puts a trailing run just under, at
  // and over one word.
  for (const auto& stop : stops)
    for (std::size_t before = 0; before < 18; ++before)
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string in = "\"" + std::string(before, 'a') + stop.raw + std::string(after, 'b') + "\"";
        auto v = parse(in);
        ASSERT_TRUE(v) << in;
        EXPECT_EQ(v->text, std::string(before, 'a') + stop.decoded + std::string(after, 'b')) << in;
        // With the closing quotation mark removed, every case must end with the end-of-input error
        // instead of reading past the text.
        auto cut = parse(in.substr(0, in.size() - 1));  // no closing quotation mark
        ASSERT_FALSE(cut) << in;
        EXPECT_EQ(cut.error().message(), "unexpected end of JSON input");
      }
  for (std::size_t before = 0; before < 18; ++before) {
    // The control byte sits at offset before + 1 because the opening quotation mark is at 0.
    const std::string in = "\"" + std::string(before, 'a') + "\x1f" + "bbbbbbbbb\"";
    auto v = parse(in);
    ASSERT_FALSE(v) << before;
    EXPECT_EQ(v.error().message(),
              "invalid character '\\x1f' in string literal at offset " + std::to_string(before + 1));
  }
}

TEST(Parse, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n\t", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"abc", "invalid character 'a' looking for beginning of value at offset 0"},
      {"  x", "invalid character 'x' looking for beginning of value at offset 2"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string at offset 7"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal at offset 2"},
      {"nul", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e') at offset 3"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2"},
      {"\"\\x\"", "invalid character 'x' in string escape code at offset 2"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
    EXPECT_EQ(v.error().kind(), ErrorKind::Parse);
    // valid() must refuse every input that parse() refuses.
    EXPECT_FALSE(valid(c.in)) << c.in;
  }
}

TEST(UnpairedSurrogateAt, FindsTheEscapeWithoutItsPartner) {
  constexpr std::size_t none = std::string_view::npos;
  struct Case {
    std::string in;
    std::size_t want;
  } cases[] = {
      {R"({"summary":"x\ud800y"})", 13},         // a high surrogate followed by a plain character
      {R"("\udc00")", 1},                        // a low surrogate alone
      {R"("\ud800\u0041")", 1},                  // a high surrogate followed by another escape
      {R"("a\ud800")", 2},                       // a high surrogate at the end of the string
      {R"("\ud800\ud83d\ude00")", 1},            // two highs: the first has no partner, the second has
      {R"("\ud800\\udc00")", 1},                 // the low one's text follows an escaped backslash
      {R"("\ud83d\ude00\ude00")", 13},           // a pair, then a low surrogate alone
      {R"({"\uDFFF":1})", 2},                    // in a member name, upper-case hex
      {R"(["\ud83d\ude00","\uD83D\uDE00"])", none},  // pairs, in either case
      {R"("\\ud800")", none},                    // an escaped backslash, then plain text
      {R"("\u00e9\n\"\ud7ff\ue000")", none},     // other escapes, next to the surrogate range
      {"\"\xed\xa0\x80\"", none},                // bytes are not escapes (the UTF-8 check refuses these)
      {"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(unpairedSurrogateAt(c.in), c.want) << c.in;
  EXPECT_EQ(unpairedSurrogateReason(13), "byte 13 begins an unpaired surrogate escape");
}

TEST(Parse, ParseAtStopsAfterTheValue) {
  std::string src = " {\"a\":1}  {} ";
  std::size_t pos = 0;
  auto v = parseAt(src, pos);
  ASSERT_TRUE(v);
  // One leading blank plus the seven bytes of {"a":1} puts pos at 8.
  EXPECT_EQ(pos, 8u);
  auto w = parseAt(src, pos);
  ASSERT_TRUE(w);
  // The second call skips the two blanks, so the empty object begins at 10.
  EXPECT_EQ(w->begin, 10u);
  EXPECT_EQ(skipSpace(src, pos), src.size());
}

TEST(Parse, HostileNestingIsAnErrorNotACrash) {
  // kMaxDepth brackets are accepted. One more fails at offset 10000, where the extra bracket is.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok));
  EXPECT_TRUE(valid(ok));
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "exceeded maximum nesting depth of 10000 at offset 10000");
  EXPECT_FALSE(valid(deep));
  std::string huge(1 << 20, '{');
  // Here the second '{' is where a key must start, so the parse fails at offset 1 long before the
  // depth limit.
  EXPECT_FALSE(parse(huge));
}

TEST(Parse, SixteenMiBOfMembersAndLongStringsReadsAndCompactsUnchanged) {
  // A 16 MiB line of many members and long strings.
  std::string src = "{\"data\":[";
  // Each item is 1019 bytes, so about 16 MiB holds over 16400 of them. The text has no white
  // space, which is why compactJSON must return it unchanged.
  std::string item = "{\"k\":\"" + std::string(1000, 'x') + "\",\"n\":12345},";
  while (src.size() < (16u << 20)) src += item;
  // Replaces the last item's trailing comma with the array's closing bracket.
  src.back() = ']';
  src += '}';
  auto v = parse(src);
  ASSERT_TRUE(v);
  EXPECT_GT(v->members[0].value.items.size(), 16000u);
  EXPECT_EQ(compactJSON(src), src);
}

TEST(Writer, StringEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain / é", "\"plain / é\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Writer, CompactAndIndented) {
  auto build = [](Writer& w) {
    w.beginObject();
    w.key("a");
    w.integer(-5);
    w.key("e");
    w.beginObject();
    w.endObject();
    w.key("l");
    w.beginArray();
    w.boolean(true);
    w.null();
    w.beginArray();
    w.endArray();
    w.number("1.0");
    w.endArray();
    w.key("r");
    // A raw value nested inside the object must follow the writer's own layout: compacted in one
    // form, and indented at its level in the other.
    w.raw(" { \"x\" : [ 1 , {\"y\":\"<\"} ] , \"z\": {} } ");
    w.key("n");
    // Empty raw text is written as null.
    w.raw("");
    w.endObject();
  };
  Writer c;
  build(c);
  // Empty containers stay "{}" and "[]", and raw strings gain only the "<" escape.
  EXPECT_EQ(c.str(), R"({"a":-5,"e":{},"l":[true,null,[],1.0],"r":{"x":[1,{"y":"\u003c"}],"z":{}},"n":null})");
  Writer i("  ");
  build(i);
  EXPECT_EQ(i.str(), R"({
  "a": -5,
  "e": {},
  "l": [
    true,
    null,
    [],
    1.0
  ],
  "r": {
    "x": [
      1,
      {
        "y": "\u003c"
      }
    ],
    "z": {}
  },
  "n": null
})");
}

TEST(Writer, RawKeepsTextAndAddsOnlyHtmlEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" 1.0E+2 ", "1.0E+2"},
      {R"( "a b\u0041\n<&>" )", R"("a b\u0041\n\u003c\u0026\u003e")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"[ \"\xc3\xa9\" , null ]", "[\"\xc3\xa9\",null]"},
      {"null", "null"},
      {"{} {}", "null"},  // not one value: never written as broken JSON
  };
  for (const auto& c : cases) {
    Writer w;
    // A fresh writer each time, so each case's output is a single top-level value.
    w.raw(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
}

TEST(Writer, ValueRoundTrip) {
  std::string src = R"({"s":"<\u00e9>","n":[1.50,{"k":false}],"dup":1,"dup":2})";
  auto v = parse(src);
  ASSERT_TRUE(v);
  Writer w;
  w.value(*v);
  // é is decoded by the parser and written back as raw UTF-8, while "<" and ">" gain escapes.
  // "1.50" keeps its text and both "dup" members are kept.
  EXPECT_EQ(w.str(), "{\"s\":\"\\u003c\xc3\xa9\\u003e\",\"n\":[1.50,{\"k\":false}],\"dup\":1,\"dup\":2}");
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Writer d;
  d.value(*parse(deep));
  // Writing the deepest nesting the parser allows shows that the iterative writer reproduces it
  // byte for byte.
  EXPECT_EQ(d.str(), deep);
}

TEST(CompactJSON, Rules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" { \"a\" : 1 }\n", R"({"a":1})"},
      {"{\"a b\": [1.0, \"<&>\", \"\\u003c\"]}", R"({"a b":[1.0,"<&>","\u003c"]})"},
      {"{\"b\":1,\"a\":2}", R"({"b":1,"a":2})"},
      {" null ", "null"},
      {" {\"a\": 1", " {\"a\": 1"},       // syntax error: unchanged
      {"{} {}", "{} {}"},                 // second value: unchanged
      {"  ", "  "},
  };
  // compactJSON adds no escapes ("<&>" stays as written). Key order is kept, and invalid or
  // white-space-only input comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(compactJSON(c.in), c.want) << c.in;
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"run_id", "RUN_ID", true},
      {"run_id", "Run_Id", true},
      {"k", "\xe2\x84\xaa", true},    // Kelvin sign
      {"s", "\xc5\xbf", true},        // long s
      {"\xcf\x83", "\xce\xa3", true},  // sigma
      {"\xc3\xa9", "\xc3\x89", true},
      {"run_id", "runid", false},
      {"a", "ab", false},
      {"ss", "\xc3\x9f", false},       // full folding is not simple folding
      {"\xe1\xba\x9e", "\xc3\x9f", true},   // capital sharp s folds simply to sharp s
      {"i", "\xc4\xb0", false},       // dotted capital I has no simple folding
      {"I", "\xc4\xb1", false},       // nor does dotless i
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace zskill::json
