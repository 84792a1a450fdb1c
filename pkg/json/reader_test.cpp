/*
 * Tests the reading side. They cover round trips through ParseAll and Marshal, repair of bad
 * strings, the split between unexpected end and syntax errors, Parse against ParseAll on trailing
 * bytes, the depth and value limits, and integer conversion ranges.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/json/value.h"

namespace opsagent::json {
namespace {

// Parses and re-writes compactly.
std::string Rewrite(std::string_view text) {
  // A failed parse is reported, but the null value is still marshalled, so a bad case fails twice
  // instead of aborting.
  auto [v, err] = ParseAll(text);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return Marshal(v).Value;
}

TEST(ReaderTest, RewritesCompactSortedWithReceivedDigits) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ 1.50 , -0 , 1E+3 , 2e-0 ] } )",
       R"({"a":[1.50,-0,1E+3,2e-0],"b":1})"},
      {R"({"x":1,"x":{"y":2},"x":3})", R"({"x":3})"},
      {R"({"B":1,"a":2,"_":3,"é":4,"A":5})", R"({"A":5,"B":1,"_":3,"a":2,"é":4})"},
      {R"({"k":{"z":null,"m":true,"a":false}})", R"({"k":{"a":false,"m":true,"z":null}})"},
      {R"(123456789012345678901234567890)", R"(123456789012345678901234567890)"},
      {R"("\u003c\/\"\\\b\f\n\r\t\u00e9")", R"("\u003c/\"\\\b\f\n\r\té")"},
      {R"([[],{},""])", R"([[],{},""])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rewrite(c.In), c.Want) << c.In;
}

TEST(ReaderTest, InvalidUtf8AndUnpairedSurrogatesBecomeReplacement) {
  struct Case {
    std::string In;
    std::string Want;  // decoded string value
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseAll(c.In);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(v.GetKind(), Value::Kind::kString);
    EXPECT_EQ(v.StringValue(), c.Want) << c.In;
  }
}

// Each input is a prefix of valid JSON, including empty and blank text; "1." ends while digits are
// required.
TEST(ReaderTest, TruncatedInputIsUnexpectedEndOtherFaultsAreSyntax) {
  const char* truncated[] = {"",         "   ",   "{", "[1,",       R"({"a")", R"({"a":)",
                             R"("abc)",  "tr",    "-", "1.",        "1e",      "1e+",
                             R"("\u12)", R"("\)", "[", R"({"a":1,)"};
  for (const char* in : truncated) {
    auto [v, err] = Parse(in);
    EXPECT_TRUE(err.Is(ErrUnexpectedEnd())) << "'" << in << "': " << err.Message();
  }
  // In "01x" a leading 0 ends the integer part, so Parse reads 0 and stops.
  const char* malformed[] = {"}",        "[1,]",        R"({"a" 1})", R"({1:2})", "tru e",
                             "nul!",     "01x" /*ok*/,  "-x",         "1.x",      R"("\x")",
                             "\"a\nb\"", R"("\u12G4")", "[1 2]",      "{,}",      R"({"a":1,})"};
  for (const char* in : malformed) {
    auto [v, err] = Parse(in);
    if (std::string(in) == "01x") {
      // A number ends where it cannot continue; the rest is not examined.
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err) << in;
    EXPECT_FALSE(err.Is(ErrUnexpectedEnd())) << in;
    // Every syntax error starts with "json: ".
    EXPECT_EQ(err.Message().rfind("json: ", 0), 0u) << err.Message();
  }
  auto [v, err] = Parse("[1 2]");
  // Offset 3 is the byte index of '2' in "[1 2]".
  EXPECT_EQ(err.Message(), "json: invalid character '2' after array element at offset 3");
}

TEST(ReaderTest, ParseStopsAfterOneValueParseAllRejectsTrailingBytes) {
  size_t consumed = 0;
  auto [v, err] = Parse(R"( {"a":1} {"b":2})", &consumed);
  ASSERT_FALSE(err);
  // The leading blank is byte 0, so {"a":1} spans bytes 1 to 8.
  EXPECT_EQ(consumed, 8u);
  EXPECT_EQ(Marshal(v).Value, R"({"a":1})");
  EXPECT_TRUE(ParseAll(R"({"a":1} x)").Err);
  EXPECT_FALSE(ParseAll(" 1 \n").Err);
}

// The check runs before a container is pushed, so exactly kMaxDepth levels pass. The
// million-bracket text fails at offset kMaxDepth with a depth error, not an unexpected end.
TEST(ReaderTest, NestingBeyondTheLimitIsRejectedWithoutExhaustingTheStack) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto [v, err] = ParseAll(ok);
  EXPECT_FALSE(err);
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto [v2, err2] = ParseAll(deep);
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.Message().find("exceeded max depth"), std::string::npos);
  // A million open brackets: rejected at the limit, never read further.
  auto [v3, err3] = Parse(std::string(1'000'000, '['));
  EXPECT_TRUE(err3);
  EXPECT_FALSE(err3.Is(ErrUnexpectedEnd()));
}

// n elements plus the array make n + 1 values. kMaxValues - 1 elements reaches the limit exactly;
// kMaxValues elements exceeds it, and 1048576 is 1 << 20.
TEST(ReaderTest, TooManyValuesAreRejected) {
  auto list = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  // The array itself is one value.
  auto [ok, err] = ParseAll(list(kMaxValues - 1));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ok.AsArray().size(), kMaxValues - 1);
  auto [v, tooMany] = ParseAll(list(kMaxValues));
  ASSERT_TRUE(tooMany);
  EXPECT_FALSE(tooMany.Is(ErrUnexpectedEnd()));
  EXPECT_EQ(tooMany.Message().rfind("json: more than 1048576 values at offset ", 0), 0u)
      << tooMany.Message();
}

// -0 passes for uint64 while -1 fails; 1.0 fails though integral.
TEST(ReaderTest, NumberToIntegerRanges) {
  EXPECT_EQ(NumberToInt64("-9223372036854775808").Value, INT64_MIN);
  EXPECT_EQ(NumberToInt64("9223372036854775807").Value, INT64_MAX);
  EXPECT_EQ(NumberToInt64("9223372036854775808").Err.Message(),
            "json: number 9223372036854775808 is out of range for int64");
  EXPECT_EQ(NumberToInt64("1.5").Err.Message(), "json: number 1.5 is not an integer");
  EXPECT_TRUE(NumberToInt64("1e3").Err);
  EXPECT_TRUE(NumberToInt64("1.0").Err);
  EXPECT_EQ(NumberToUint64("18446744073709551615").Value, UINT64_MAX);
  EXPECT_TRUE(NumberToUint64("18446744073709551616").Err);
  EXPECT_TRUE(NumberToUint64("-1").Err);
  EXPECT_FALSE(NumberToUint64("-0").Err);
}

}  // namespace
}  // namespace opsagent::json
