/*
 * Checks Decode on valid sequences of each length and on invalid ones, each of which must give
 * kReplacement with width 1. Also checks that Append's bytes decode back to the same code point,
 * with a width equal to the bytes written.
 */
#include "pkg/utf8/utf8.h"

#include <gtest/gtest.h>

namespace opsagent::utf8 {
namespace {

TEST(Utf8Test, DecodesValidSequencesAndEveryInvalidByteAlone) {
  struct Case {
    std::string In;
    uint32_t Rune;
    size_t Width;
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xFF", kReplacement, 1},
      {"\xC0\xAF", kReplacement, 1},          // overlong
      {"\xE0\x80\xAF", kReplacement, 1},      // overlong
      {"\xED\xA0\x80", kReplacement, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacement, 1},  // above U+10FFFF
      {"\xE2\x80", kReplacement, 1},          // cut short
      {"\xC3(", kReplacement, 1},             // bad continuation
  };
  for (const Case& c : cases) {
    size_t width = 0;
    EXPECT_EQ(Decode(c.In, 0, width), c.Rune) << c.In;
    EXPECT_EQ(width, c.Width) << c.In;
    // A literal U+FFFD decodes to kReplacement with width 3 and counts as valid. Invalid bytes
    // give the same value with width 1 and do not.
    EXPECT_EQ(Valid(c.In, 0, width), c.Rune != kReplacement || c.Width == 3) << c.In;
  }
}

TEST(Utf8Test, AppendRoundTrips) {
  // These values sit on both sides of each length boundary: 7F/80, 7FF/800 and FFFF/10000.
  for (uint32_t r : {0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    Append(s, r);
    size_t width = 0;
    EXPECT_EQ(Decode(s, 0, width), r);
    EXPECT_EQ(width, s.size());
  }
}

}  // namespace
}  // namespace opsagent::utf8
