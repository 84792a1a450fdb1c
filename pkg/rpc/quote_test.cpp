#include "pkg/rpc/quote.h"

#include <gtest/gtest.h>

namespace opsagent::rpc {
namespace {

TEST(QuoteTest, EscapesWhatCannotStandInOneLogLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a7", R"("a7")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", R"("\u0085\u2028\u2029")"},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                          // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"a\xe6\x97"
       "b",
       R"("a\xe6\x97b")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace opsagent::rpc
