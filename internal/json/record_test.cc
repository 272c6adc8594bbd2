/*
 * Tests the table-driven record codecs on two small record types. It covers the written form after
 * a round trip, the reading rules for case, duplicates and null, and the exact reader messages in
 * both modes.
 */
#include "internal/json/record.h"

#include <gtest/gtest.h>

namespace zskill::json {
namespace {

// Count uses Omit::Empty, so a zero count is left out when written.
struct Inner {
  std::string Name;
  std::int64_t Count = 0;
  static const Fields<Inner>& jsonFields() {
    static const Fields<Inner> f{field("name", &Inner::Name), field("count", &Inner::Count, Omit::Empty)};
    return f;
  }
};

// Covers every member kind. Title, Data and List are Omit::Never, so even an empty Outer writes
// those three members.
struct Outer {
  std::string Title;
  bool Flag = false;
  Raw Data;
  std::optional<Inner> Child;
  std::vector<Inner> List;
  std::map<std::string, std::int64_t> Tags;
  static const Fields<Outer>& jsonFields() {
    static const Fields<Outer> f{field("title", &Outer::Title),
                                 field("flag", &Outer::Flag, Omit::Empty),
                                 field("data", &Outer::Data),
                                 field("child", &Outer::Child, Omit::Empty),
                                 field("list", &Outer::List),
                                 field("tags", &Outer::Tags, Omit::Empty)};
    return f;
  }
};

// Members are written in declaration order, not source order, and tags come out sorted by name.
// Child's zero count is omitted.
TEST(Record, RoundTripKeepsOrderOmissionsAndRawText) {
  std::string src = R"({"tags":{"b":2,"a":1},"list":[{"name":"x","count":3}],"data":{ "k" : [1.0, "<"] },
                       "child":{"name":"c"},"title":"t"})";
  auto o = decodeAs<Outer>(src, Mode::Strict);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Data.text, R"({ "k" : [1.0, "<"] })");
  EXPECT_EQ(encode(*o),
            R"({"title":"t","data":{"k":[1.0,"\u003c"]},"child":{"name":"c"},"list":[{"name":"x","count":3}],)"
            R"("tags":{"a":1,"b":2}})");
  Outer empty;
  // An empty Raw is written as null, and the empty list is written as [].
  EXPECT_EQ(encode(empty), R"({"title":"","data":null,"list":[]})");
  EXPECT_EQ(encodeIndent(empty), "{\n  \"title\": \"\",\n  \"data\": null,\n  \"list\": []\n}");
  // Reading the written text back and writing it again gives the same bytes.
  auto again = decodeAs<Outer>(encode(*o), Mode::Strict);
  ASSERT_TRUE(again);
  EXPECT_EQ(encode(*again), encode(*o));
}

TEST(Record, ReadingRules) {
  // Case-insensitive match, duplicates merge, null leaves as it was (raw keeps null).
  auto o = decodeAs<Outer>(
      R"({"TITLE":"a","title":"b","Child":{"name":"n"},"child":{"count":4},"flag":true,"flag":null,"data":null})",
      Mode::Strict);
  // TITLE matches case-insensitively and the later title overwrites it. The two child objects
  // merge, the later null flag leaves true, and a null raw member keeps the text null.
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Title, "b");
  ASSERT_TRUE(o->Child);
  EXPECT_EQ(o->Child->Name, "n");
  EXPECT_EQ(o->Child->Count, 4);
  EXPECT_TRUE(o->Flag);
  EXPECT_EQ(o->Data.text, "null");
  // Lists are read over by position and take the later length; map entries are added, each value read afresh.
  struct Lists {
    std::vector<Inner> Items;
    std::map<std::string, Inner> ByName;
    static const Fields<Lists>& jsonFields() {
      static const Fields<Lists> f{field("items", &Lists::Items), field("by_name", &Lists::ByName)};
      return f;
    }
  };
  // The second items list is shorter, so the list shrinks to one element, which keeps name a and
  // gains count 1. Entry x is read afresh, losing its name, while entry y stays.
  auto l = decodeAs<Lists>(R"({"items":[{"name":"a"},{"name":"b"}],"items":[{"count":1}],)"
                           R"("by_name":{"x":{"name":"x"},"y":{"name":"y"}},"by_name":{"x":{"count":2}}})");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->Items.size(), 1u);
  EXPECT_EQ(l->Items[0].Name, "a");
  EXPECT_EQ(l->Items[0].Count, 1);
  ASSERT_EQ(l->ByName.size(), 2u);
  EXPECT_EQ(l->ByName["x"].Name, "");
  EXPECT_EQ(l->ByName["x"].Count, 2);
  EXPECT_EQ(l->ByName["y"].Name, "y");
  // Exact match is preferred over a case-insensitive one.
  struct Two {
    std::string Lower, Upper;
    static const Fields<Two>& jsonFields() {
      static const Fields<Two> f{field("key", &Two::Lower), field("KEY", &Two::Upper)};
      return f;
    }
  };
  // KEY matches exactly, so it fills Upper. Key has no exact match and folds to the first declared
  // name, key, so it fills Lower.
  auto t = decodeAs<Two>(R"({"KEY":"u","Key":"l"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Upper, "u");
  EXPECT_EQ(t->Lower, "l");
}

// Each case reads into a fresh Outer. Lenient mode skips unknown members at any depth, while
// strict mode names the path, including list indices. The raw member accepts any content even in
// strict mode.
TEST(Record, Errors) {
  struct Case {
    std::string in;
    Mode mode;
    std::string want;  // empty: accepted
  } cases[] = {
      {R"({"other":1})", Mode::Lenient, ""},
      {R"({"child":{"name":"x","zz":[1]}})", Mode::Lenient, ""},
      {R"({"other":1})", Mode::Strict, R"(unknown field "other")"},
      {R"({"child":{"name":"x","zz":1}})", Mode::Strict, R"(unknown field "zz" in child)"},
      {R"({"list":[{},{"q":1}]})", Mode::Strict, R"(unknown field "q" in list[1])"},
      {R"({"data":{"anything":1}})", Mode::Strict, ""},
      {R"({"title":5})", Mode::Lenient, "cannot read number into field title of type string"},
      {R"({"child":{"count":"1"}})", Mode::Lenient, "cannot read string into field child.count of type integer"},
      {R"({"child":{"count":1.0}})", Mode::Lenient, "cannot read number 1.0 into field child.count of type integer"},
      {R"({"child":{"count":1e2}})", Mode::Lenient, "cannot read number 1e2 into field child.count of type integer"},
      {R"({"child":{"count":9223372036854775808}})", Mode::Lenient,
       "cannot read number 9223372036854775808 into field child.count of type integer"},
      {R"({"child":{"count":-9223372036854775808}})", Mode::Lenient, ""},
      {R"({"flag":"yes"})", Mode::Lenient, "cannot read string into field flag of type boolean"},
      {R"({"list":{}})", Mode::Lenient, "cannot read object into field list of type list"},
      {R"({"tags":{"a":true}})", Mode::Lenient, "cannot read bool into field tags.a of type integer"},
      {R"([])", Mode::Lenient, "cannot read array into value of type object"},
      {R"({} x)", Mode::Lenient, "invalid character 'x' after top-level value at offset 3"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto st = decode(c.in, o, c.mode);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.in << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().message(), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace zskill::json
