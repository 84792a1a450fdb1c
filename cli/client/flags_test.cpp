/*
 * Table-driven check of ParseFlags against kUsage, the exact text Usage gives for "./opsagent".
 * Each case lists the arguments, the address expected on success, the exit status (-1 meaning
 * success) and the expected output.
 */
#include "cli/client/flags.h"

#include <gtest/gtest.h>

namespace opsagent::cli {
namespace {

const std::string kUsage =
    "Usage of ./opsagent:\n"
    "  -server string\n"
    "    \taddress of the server (default \"localhost:7071\")\n";

// Covers one and two dashes, "=" and separate values, last-wins, an empty value, stopping at an
// operand, "-" and "--", the help forms and the three error stops. The "-x -h" case shows that the
// error stop comes before the help flag is seen.
TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string> Args;
    std::string Addr;  // when parsing succeeds
    int Status;        // -1: parsing succeeds
    std::string Output;
  } cases[] = {
      {{}, "localhost:7071", -1, ""},
      {{"-server=a:1"}, "a:1", -1, ""},
      {{"-server", "a:1"}, "a:1", -1, ""},
      {{"--server=a:1"}, "a:1", -1, ""},
      {{"--server", "a:1"}, "a:1", -1, ""},
      {{"-server=a:1", "-server", "b:2"}, "b:2", -1, ""},
      {{"-server="}, "", -1, ""},
      {{"-server", "-h"}, "-h", -1, ""},  // the next argument is the value, whatever it looks like
      {{"-server=a:1", "rest", "-x"}, "a:1", -1, ""},
      {{"-", "-x"}, "localhost:7071", -1, ""},
      {{"--", "-x"}, "localhost:7071", -1, ""},
      {{"-server=a:1", "--", "-server=b:2"}, "a:1", -1, ""},
      {{"-h"}, "", 0, kUsage},
      {{"--help"}, "", 0, kUsage},
      {{"-help=1"}, "", 0, kUsage},
      {{"-x"}, "", 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--port=1"}, "", 2, "flag provided but not defined: -port\n" + kUsage},
      {{"-Server=a:1"}, "", 2, "flag provided but not defined: -Server\n" + kUsage},
      {{"-server"}, "", 2, "flag needs an argument: -server\n" + kUsage},
      {{"---server=a"}, "", 2, "bad flag syntax: ---server=a\n" + kUsage},
      {{"-=a"}, "", 2, "bad flag syntax: -=a\n" + kUsage},
      {{"--=a"}, "", 2, "bad flag syntax: --=a\n" + kUsage},
      {{"-x", "-h"}, "", 2, "flag provided but not defined: -x\n" + kUsage},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.Args) joined += a + " ";
    Flags f = ParseFlags("./opsagent", c.Args);
    EXPECT_EQ(f.ExitStatus, c.Status) << joined;
    EXPECT_EQ(f.Output, c.Output) << joined;
    // The address is compared only for successful parses, since failing cases leave it at its
    // default.
    if (c.Status < 0) {
      EXPECT_EQ(f.ServerAddr, c.Addr) << joined;
    }
  }
}

}  // namespace
}  // namespace opsagent::cli
