#include "pkg/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::flags {
namespace {

using Words = std::vector<std::string>;

constexpr Flag kTable[] = {{"server", true}, {"name", true}, {"v", false}, {"h", false}};

// The options as "name" (a switch without a value) or "name=value", joined
// by blanks.
std::string Shown(const std::vector<Option>& options) {
  std::string s;
  for (const Option& o : options) {
    if (!s.empty()) s += ' ';
    s += o.Name;
    if (o.HasValue) s += "=" + o.Value;
  }
  return s;
}

const char* StopName(Stop s) {
  switch (s) {
    case Stop::kEnd:
      return "end";
    case Stop::kOperand:
      return "operand";
    case Stop::kDoubleDash:
      return "--";
    case Stop::kUnknown:
      return "unknown";
    case Stop::kNoValue:
      return "no value";
    case Stop::kBadSyntax:
      return "bad syntax";
  }
  return "?";
}

struct Case {
  Words Args;
  std::string Options;
  Stop Stopped;
  size_t At;
  std::string Name = "";
};

void Check(const Case& c, const Tokens& t) {
  SCOPED_TRACE(::testing::PrintToString(c.Args));
  EXPECT_EQ(Shown(t.Options), c.Options);
  EXPECT_STREQ(StopName(t.Stopped), StopName(c.Stopped));
  EXPECT_EQ(t.At, c.At);
  EXPECT_EQ(t.Name, c.Name);
}

TEST(TokenizeTest, Table) {
  const Case cases[] = {
      {{}, "", Stop::kEnd, 0},
      // One or two dashes; the value after "=" or as the next word.
      {{"-server=a:1"}, "server=a:1", Stop::kEnd, 1},
      {{"-server", "a:1"}, "server=a:1", Stop::kEnd, 2},
      {{"--server=a:1"}, "server=a:1", Stop::kEnd, 1},
      {{"--server", "a:1"}, "server=a:1", Stop::kEnd, 2},
      {{"-server="}, "server=", Stop::kEnd, 1},
      {{"-server=a=b"}, "server=a=b", Stop::kEnd, 1},
      // The next word is the value, whatever it looks like.
      {{"-server", "-h"}, "server=-h", Stop::kEnd, 2},
      {{"-server", "--"}, "server=--", Stop::kEnd, 2},
      // Every occurrence, in order: the program decides which one counts.
      {{"-server", "a", "--name=n", "-server=b"}, "server=a name=n server=b", Stop::kEnd, 4},
      // A switch has a value only after "=".
      {{"-v"}, "v", Stop::kEnd, 1},
      {{"--v=false"}, "v=false", Stop::kEnd, 1},
      {{"-v", "x"}, "v", Stop::kOperand, 1},
      // Where the options end.
      {{"-server=a", "rest", "-x"}, "server=a", Stop::kOperand, 1},
      {{"-", "-x"}, "", Stop::kOperand, 0},
      {{"", "-v"}, "", Stop::kOperand, 0},
      {{"--", "-x"}, "", Stop::kDoubleDash, 1},
      {{"-v", "--"}, "v", Stop::kDoubleDash, 2},
      // Faults: the options before them are kept.
      {{"-x"}, "", Stop::kUnknown, 0, "x"},
      {{"--port=1"}, "", Stop::kUnknown, 0, "port"},
      {{"-Server=a"}, "", Stop::kUnknown, 0, "Server"},
      {{"-h", "-x", "-v"}, "h", Stop::kUnknown, 1, "x"},
      {{"-server"}, "", Stop::kNoValue, 0, "server"},
      {{"-v", "--name"}, "v", Stop::kNoValue, 1, "name"},
      {{"---server=a"}, "", Stop::kBadSyntax, 0, "-server"},
      {{"---"}, "", Stop::kBadSyntax, 0, "-"},
      {{"-=a"}, "", Stop::kBadSyntax, 0, ""},
      {{"--=a"}, "", Stop::kBadSyntax, 0, ""},
      {{"-v", "-=", "-x"}, "v", Stop::kBadSyntax, 1, ""},
  };
  for (const Case& c : cases) Check(c, Tokenize(c.Args, kTable));
}

TEST(TokenizeTest, WithoutOperandsDoubleDashIsAnOptionWithoutName) {
  const Case cases[] = {
      {{"--"}, "", Stop::kBadSyntax, 0, ""},
      {{"-v", "--", "x"}, "v", Stop::kBadSyntax, 1, ""},
      {{"-server", "--"}, "server=--", Stop::kEnd, 2},
      {{"-v", "x"}, "v", Stop::kOperand, 1},
  };
  for (const Case& c : cases) Check(c, Tokenize(c.Args, kTable, 0, DoubleDash::kIsBadSyntax));
}

// A program whose options may also follow its operands goes on after each.
TEST(TokenizeTest, ResumesAfterAnOperand) {
  const Words words = {"-v", "scan", "-server", "a", "--name=x", "y", "-h", "--", "-v"};
  Tokens first = Tokenize(words, kTable);
  Check({{}, "v", Stop::kOperand, 1}, first);
  Tokens second = Tokenize(words, kTable, first.At + 1);
  Check({{}, "server=a name=x", Stop::kOperand, 5}, second);
  Tokens third = Tokenize(words, kTable, second.At + 1);
  Check({{}, "h", Stop::kDoubleDash, 8}, third);
  Check({{}, "", Stop::kEnd, 9}, Tokenize(words, kTable, words.size()));
}

}  // namespace
}  // namespace opsagent::flags
