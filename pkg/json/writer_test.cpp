/*
 * Tests the compact JSON writer. It checks number text for doubles and floats against fixed tables
 * and random bit patterns, string quoting and UTF-8 repair, and the failure of values that are not
 * finite. It also checks object and array punctuation, the room left after a large raw value, and
 * Any holding a value or nothing. The table tests call AppendDouble, AppendFloat and AppendQuoted
 * directly, while structure, lists and Any go through Writer and Marshal.
 */
#include "pkg/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace opsagent::json {
namespace {

// Quotes into a fresh string, so each result holds exactly what AppendQuoted appended, quotes
// included.
std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// The cases pin both thresholds of the notation rule: 1e-6 is still plain while 9.99e-7 switches
// to exponent form, and 1e20 is written with all its zeros while 1e21 is not. 9007199254740993 is
// 2^53+1, which a double cannot hold, so the literal already rounds to 2^53 before it is written.
TEST(WriterTest, DoubleShortestFormAndNotation) {
  struct Case {
    double V;
    const char* Want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {100.0 / 3.0, "33.333333333333336"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {123.456, "123.456"},
      {0.5, "0.5"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.V));
    EXPECT_EQ(out, c.Want) << c.Want;
  }
}

// 16777217 is 2^24+1, beyond a float's 24-bit significand, so it is stored as 16777216. 100/3
// gives 33.333332 because the digits are chosen at single precision, not from the value widened to
// double.
TEST(WriterTest, FloatIsWrittenAtSinglePrecision) {
  struct Case {
    float V;
    const char* Want;
  } cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {-0.0f, "-0"},
      {2.5f, "2.5"},
      {16777216.0f, "16777216"},
      {1e-6f, "0.000001"},  // the threshold is compared at single precision too
      {1.5e-7f, "1.5e-7"},
      {1e21f, "1e+21"},
      {1.4e-45f, "1e-45"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {100.0f / 3.0f, "33.333332"},
      {1e20f, "100000000000000000000"},
      {3e10f, "30000000000"},
      {16777217.0f, "16777216"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, c.V));
    EXPECT_EQ(out, c.Want) << c.Want;
  }
}

// Every finite value reads back exactly, in the notation its magnitude calls
// for; a float's text is never longer than that of the same value as double.
TEST(WriterTest, RandomValuesRoundTripInTheirNotation) {
  // A fixed seed makes every run test the same 20000 bit patterns, so a failure repeats.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    // Random 64-bit patterns reach every exponent range, subnormals included; NaN and infinity
    // patterns are skipped because AppendDouble refuses them.
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string out;
    ASSERT_TRUE(AppendDouble(out, d));
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    double abs = std::fabs(d);
    // Zero is plain even though it is below 1e-6; every other value must use exponent form exactly
    // when its magnitude falls outside [1e-6, 1e21).
    bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    EXPECT_EQ(out.find('e') != std::string::npos, exponent) << out;

    // The low 32 bits of the same pattern give a separate float sample.
    uint32_t fbits = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string fout;
    ASSERT_TRUE(AppendFloat(fout, f));
    EXPECT_EQ(std::strtof(fout.c_str(), nullptr), f) << fout;
    std::string dout;
    ASSERT_TRUE(AppendDouble(dout, static_cast<double>(f)));
    // Shortest digits at single precision must never be longer than the shortest digits of the
    // same value widened to double.
    EXPECT_LE(fout.size(), dout.size()) << fout << " vs " << dout;
  }
}

TEST(WriterTest, NonFiniteNumbersFailTheEncoding) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendDouble(out, v));
    EXPECT_EQ(out, "");
    // The error from the second element discards the text already written for the first, so a
    // failed Marshal returns an empty string.
    auto [text, err] = Marshal(std::vector<double>{1.0, v});
    EXPECT_TRUE(err);
    EXPECT_EQ(text, "");
  }
  // A float infinity takes the same failure path as a double, and the message names the value as
  // +Inf.
  auto [text, err] = Marshal(std::numeric_limits<float>::infinity());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: unsupported value: +Inf");
}

// Only the characters in AppendQuoted's contract are escaped: / and the DEL byte pass through, and
// valid multi-byte UTF-8 is copied unchanged.
TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string In;
    const char* Want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.In), c.Want) << c.Want;
}

TEST(WriterTest, EveryInvalidUtf8ByteBecomesReplacement) {
  struct Case {
    std::string In;
    const char* Want;
  } cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},                              // cut short
      {"\xC3(", R"("\ufffd(")"},                              // bad continuation
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"ok\x80ok", R"("ok\ufffdok")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.In), c.Want) << c.Want;
}

// Checks that commas appear only between elements at each nesting level and that there is no
// whitespace anywhere. The largest uint64 must be written without loss, and keys are escaped like
// strings.
TEST(WriterTest, CompactStructureAndLists) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("b<");
  w.String("x");
  w.EndObject();
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(w.Text(), R"({"a":[-1,18446744073709551615,true,null,{}],"b\u003c":"x"})");

  // An absent optional list encodes as null, while a present empty one encodes as [].
  std::optional<std::vector<int>> absent;
  std::optional<std::vector<int>> empty = std::vector<int>{};
  EXPECT_EQ(Marshal(absent).Value, "null");
  EXPECT_EQ(Marshal(empty).Value, "[]");
  EXPECT_EQ(Marshal(std::vector<std::string>{"a", "b"}).Value, R"(["a","b"])");
}

// The text is {"result": (10 bytes), the value, then } (1 byte), hence the size plus 11. The
// capacity bound shows the raw write left slack for the closing brace.
TEST(WriterTest, ALargeRawValueLeavesRoomForWhatClosesAfterIt) {
  // Grown to the value's size alone, the writer would move the whole text
  // to a buffer twice as large for the closing brace.
  const std::string large(100 << 10, '1');
  Writer w;
  w.BeginObject();
  w.Key("result");
  w.Raw(large);
  w.EndObject();
  ASSERT_EQ(w.Text().size(), large.size() + 11);
  EXPECT_LT(w.Text().capacity(), large.size() + 1024);
}

TEST(WriterTest, AnyEncodesItsValueOrNull) {
  // A default-constructed Any has no holder and writes null; a string literal is stored as
  // std::string.
  EXPECT_EQ(Marshal(Any()).Value, "null");
  EXPECT_EQ(Marshal(Any("pong")).Value, R"("pong")");
  EXPECT_EQ(Marshal(Any(int32_t{-7})).Value, "-7");
  // The copy shares the held vector, and its float element is written at single precision, as 0.1.
  Any copy = Any(std::vector<float>{0.1f});
  Any second = copy;
  EXPECT_EQ(Marshal(second).Value, "[0.1]");
  // A NaN held in Any makes Marshal report an error, just as a bare double would.
  EXPECT_TRUE(Marshal(Any(std::nan(""))).Err);
}

}  // namespace
}  // namespace opsagent::json
