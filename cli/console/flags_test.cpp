#include "cli/console/flags.h"

#include <gtest/gtest.h>

namespace opsagent::console {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FlagsTest, Durations) {
  struct Case {
    std::string Text;
    nanoseconds Want;
  };
  const Case cases[] = {{"10s", seconds(10)},   {"250ms", milliseconds(250)},
                        {"1m30s", seconds(90)}, {"1.5h", seconds(5400)},
                        {"0", nanoseconds(0)},  {"7us", nanoseconds(7000)}};
  for (const Case& c : cases) {
    auto [d, err] = ParseDuration(c.Text);
    EXPECT_FALSE(err) << c.Text;
    EXPECT_EQ(d, c.Want) << c.Text;
  }
  for (const char* bad : {"", "10", "s", "-1s", "1x", "1.2.3s", "9999999999h"}) {
    EXPECT_EQ(ParseDuration(bad).Err.Message(), "invalid duration \"" + std::string(bad) + "\"");
  }
}

TEST(FlagsTest, OptionsThenTheCommand) {
  Flags f = ParseFlags("opsconsole", {"-listen", ":7071", "--wait=10s", "scan", "--name", "x"});
  EXPECT_EQ(f.ExitStatus, -1);
  EXPECT_EQ(f.ListenAddr, ":7071");
  EXPECT_EQ(f.Wait, seconds(10));
  EXPECT_EQ(f.Timeout, kDefaultTimeout);
  EXPECT_EQ(f.Command, (std::vector<std::string>{"scan", "--name", "x"}));

  Flags interactive = ParseFlags("opsconsole", {});
  EXPECT_EQ(interactive.ListenAddr, "localhost:7071");
  EXPECT_FALSE(interactive.Wait);
  EXPECT_TRUE(interactive.Command.empty());

  EXPECT_EQ(ParseFlags("opsconsole", {"-h"}).ExitStatus, 0);
  Flags bad = ParseFlags("opsconsole", {"-wait", "soon"});
  EXPECT_EQ(bad.ExitStatus, 2);
  EXPECT_EQ(bad.Output.substr(0, bad.Output.find('\n')),
            "invalid duration \"soon\" for flag -wait");
  EXPECT_EQ(ParseFlags("opsconsole", {"-port", "1"}).Output.substr(0, 40),
            "flag provided but not defined: -port\nUsa");
}

TEST(FlagsTest, TLSFilesGoTogether) {
  Flags f = ParseFlags("opsconsole", {"-tls-cert", "c.pem", "--tls-key=k.pem", "-tls-client-ca",
                                      "ca.pem", "agents"});
  EXPECT_EQ(f.ExitStatus, -1);
  EXPECT_EQ(f.TLSCert, "c.pem");
  EXPECT_EQ(f.TLSKey, "k.pem");
  EXPECT_EQ(f.TLSClientCA, "ca.pem");
  EXPECT_EQ(f.Command, std::vector<std::string>{"agents"});
  struct Case {
    std::vector<std::string> Args;
    std::string Line;
  } cases[] = {
      {{"-tls-cert", "c.pem"}, "-tls-cert and -tls-key go together"},
      {{"-tls-key", "k.pem"}, "-tls-cert and -tls-key go together"},
      {{"-tls-client-ca", "ca.pem"}, "-tls-client-ca needs -tls-cert and -tls-key"},
  };
  for (const Case& c : cases) {
    Flags bad = ParseFlags("opsconsole", c.Args);
    EXPECT_EQ(bad.ExitStatus, 2);
    EXPECT_EQ(bad.Output.substr(0, bad.Output.find('\n')), c.Line);
  }
}

}  // namespace
}  // namespace opsagent::console
