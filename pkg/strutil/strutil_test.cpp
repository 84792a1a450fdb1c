/*
 * Checks the string helpers against their promises. Byte-level helpers are run over all 256 byte
 * values and compared with a direct formula. EqualFold, Quote, NextPiece and PathBase are driven
 * by tables of cases, and EqualFold is checked in both orders to show it is symmetric. Inputs
 * holding NUL or invalid UTF-8 are built as std::string with explicit lengths or the s suffix, so
 * the embedded bytes survive.
 */
#include "pkg/strutil/strutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::strutil {
namespace {

using namespace std::string_literals;

TEST(SpaceTest, AsciiWhiteSpaceOnly) {
  std::string spaces;
  // Collecting every byte IsSpace accepts, in order, shows that exactly these six pass and that no
  // byte at or above 0x80 does.
  for (int c = 0; c < 256; ++c) {
    if (IsSpace(static_cast<char>(c))) spaces += static_cast<char>(c);
  }
  EXPECT_EQ(spaces, "\t\n\v\f\r ");
}

TEST(SpaceTest, TrimsBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  42 \r", "42"},
      {"a b", "a b"},
      {"\x85x\xa0", "\x85x\xa0"},  // bytes of non-ASCII white space stay
      {"\0x\0"s, "\0x\0"s},
  };
  // The "\0x\0"s case keeps its NULs only because of the s suffix; NUL is not white space, so
  // nothing is trimmed.
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(NextPieceTest, SplitsOffOnePieceAtATime) {
  struct Case {
    std::string Text;
    char Sep;
    std::vector<std::string> Pieces;
  } cases[] = {
      {"a\nb\n", '\n', {"a", "b"}},
      {"a\nb", '\n', {"a", "b"}},
      {"\n\nc", '\n', {"", "", "c"}},
      {"x\0\0y"s, '\0', {"x", "", "y"}},
      {"", '\n', {}},
  };
  for (const Case& c : cases) {
    std::string_view rest = c.Text;
    std::vector<std::string> got;
    while (!rest.empty()) got.emplace_back(NextPiece(rest, c.Sep));
    EXPECT_EQ(got, c.Pieces) << c.Text;
  }
  // NextLine leaves text empty after the last line, just as NextPiece does without a separator.
  std::string_view text = "one\ntwo";
  EXPECT_EQ(NextLine(text), "one");
  EXPECT_EQ(text, "two");
  EXPECT_EQ(NextLine(text), "two");
  EXPECT_TRUE(text.empty());
}

TEST(HexDigitTest, BothCasesAndNothingElse) {
  for (int c = 0; c < 256; ++c) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(HexDigit(static_cast<char>(c)), want) << c;
  }
}

TEST(CaseTest, LowersAsciiCapitalsOnly) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += LowerASCII(static_cast<char>(c));
  for (int c = 0; c < 256; ++c) {
    // Every capital maps to the letter 32 places later, and all other bytes map to themselves.
    char want = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    EXPECT_EQ(all[static_cast<size_t>(c)], want) << c;
  }
}

TEST(CaseTest, FoldingKnowsKelvinAndLongS) {
  EXPECT_TRUE(
      EqualFold("\xE2\x84\xAA"
                "ey",
                "key"));                          // KELVIN SIGN
  EXPECT_TRUE(EqualFold("pid\xC5\xBF", "pids"));  // LONG S
  EXPECT_FALSE(EqualFold("pid", "pids"));
  // A two-byte sequence other than the long s keeps its bytes, so it matches no ASCII letter.
  EXPECT_FALSE(
      EqualFold("p\xC3\xAF"
                "ds",
                "pids"));
  EXPECT_TRUE(EqualFold("MeThOd", "method"));
  EXPECT_TRUE(EqualFold("method", "METHOD"));
  EXPECT_FALSE(EqualFold("method", "methods"));
  EXPECT_TRUE(EqualFold("", ""));
}

// Either side may hold the folding characters and other non-ASCII text,
// which must then be the same bytes: host names are compared by it too.
TEST(CaseTest, FoldingIsSymmetric) {
  // Each case runs in both orders, so it also shows that folding may sit on either side.
  struct Case {
    std::string_view A, B;
    bool Equal;
  } cases[] = {
      {"Web-1.Example", "web-1.example", true},
      {"key",
       "\xE2\x84\xAA"
       "EY",
       true},
      {"\xE2\x84\xAA"
       "ey",
       "\xE2\x84\xAA"
       "EY",
       true},
      {"pids", "PID\xC5\xBF", true},
      {"h\xC3\xA9te", "H\xC3\xA9TE", true},
      {"h\xC3\xA9te", "h\xC3\x89te", false},  // non-ASCII letters keep their case
      {"h\xC3\xA9te", "hete", false},
      {"\xE2\x84", "k", false},  // a cut Kelvin sign is no k
      {"web", "web ", false},
      {"web1", "web!", false},
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.A, c.B), c.Equal) << c.A << " / " << c.B;
    EXPECT_EQ(EqualFold(c.B, c.A), c.Equal) << c.B << " / " << c.A;
  }
}

TEST(QuoteTest, EscapesWhatCannotStandInOneLogLine) {
  struct Case {
    std::string In;
    std::string Want;
  };
  // The raw strings hold the backslashes as Quote writes them, and each invalid sequence comes out
  // as one \xNN per byte.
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
  for (const Case& c : cases) EXPECT_EQ(Quote(c.In), c.Want) << c.Want;
}

TEST(PathBaseTest, TakesTheLastElement) {
  // "///" has no byte other than '/', so it gives "/"; "a//b//" is cut to "a//b" and gives "b".
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/sbin/daemon", "daemon"},
      {"daemon", "daemon"},
      {"/opt/app/", "app"},
      {"///", "/"},
      {"", ""},
      {"a//b//", "b"},
  };
  for (auto [path, base] : cases) EXPECT_EQ(PathBase(path), base) << path;
}

}  // namespace
}  // namespace opsagent::strutil
