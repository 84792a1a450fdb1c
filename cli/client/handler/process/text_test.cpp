#include "cli/client/handler/process/text.h"

#include <gtest/gtest.h>

namespace opsagent::handler::process {
namespace {

// LowerInPlace must give ToLower's text whether or not widths change.
TEST(TextTest, ToLowerIsTheSimpleUnicodeMapping) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"NGINX: Worker", "nginx: worker"},
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91",
       "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},              // ΣΟΦΙΑ
      {"\xC4\xB0", "i"},                                         // İ: one character to one
      {"\xE2\x84\xAA", "k"},                                     // KELVIN SIGN
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ -> ß
      {"x\xC8\xBAy", "x\xE2\xB1\xA5y"},                          // Ⱥ -> ⱥ, one byte longer
      {"\xC3\x80\xC3\x9E\xC3\x9F", "\xC3\xA0\xC3\xBE\xC3\x9F"},  // ÀÞß
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},                  // Āā (alternating block)
      {"\xD0\x96", "\xD0\xB6"},                                  // Ж
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // DESERET CAPITAL LONG I
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},                                                     // invalid byte -> U+FFFD
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // no case
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.In), c.Want) << c.In;
    std::string inPlace = c.In;
    LowerInPlace(inPlace);
    EXPECT_EQ(inPlace, c.Want) << c.In;
  }
}

TEST(TextTest, FieldsSplitAtUnicodeWhiteSpace) {
  struct Case {
    const char* In;
    std::vector<std::string_view> Want;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"/usr/bin/a b", {"/usr/bin/a", "b"}},
      {"  a\v\fb\r ", {"a", "b"}},
      {"a\xC2\xA0"
       "b\xC2\x85"
       "c",
       {"a", "b", "c"}},  // NBSP, NEL
      {"a\xE3\x80\x80"
       "b\xE2\x80\x83"
       "c",
       {"a", "b", "c"}},  // U+3000, U+2003
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},  // ZERO WIDTH SPACE is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace opsagent::handler::process
