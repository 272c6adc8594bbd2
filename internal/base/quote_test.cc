#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace zskill::base {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(He said "hi")", R"("He said \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\tb", R"("a\tb")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},               // é is a letter
      {"nb\xC2\xA0sp", R"("nb\u00a0sp")"},              // no-break space is a separator
      {"\xE2\x80\xA8", R"("\u2028")"},                  // line separator
      {"\xC2\x85", R"("\u0085")"},                      // C1 control
      {"\xEF\xBB\xBF", R"("\ufeff")"},                  // format character
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},     // emoji (symbol)
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},          // language tag (format, above U+FFFF)
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},             // a real U+FFFD stays
      {"\xff", R"("\xff")"},                            // invalid byte
      {"a\xC3", R"("a\xc3")"},                          // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},                    // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},    // above U+10FFFF
      {"\xE2\x82", R"("\xe2\x82")"},
      {"-help", R"("-help")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.in;
    EXPECT_EQ(yamlString(c.in), c.want);
  }
}

}  // namespace
}  // namespace zskill::base
