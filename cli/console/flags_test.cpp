#include "cli/console/flags.h"

#include <gtest/gtest.h>

namespace opsagent::console {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FlagsTest, Durations) {
  struct Case {
    std::string text;
    nanoseconds want;
  };
  const Case cases[] = {{"10s", seconds(10)},   {"250ms", milliseconds(250)},
                        {"1m30s", seconds(90)}, {"1.5h", seconds(5400)},
                        {"0", nanoseconds(0)},  {"7us", nanoseconds(7000)}};
  for (const Case& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(d, c.want) << c.text;
  }
  for (const char* bad : {"", "10", "s", "-1s", "1x", "1.2.3s", "9999999999h"}) {
    EXPECT_EQ(ParseDuration(bad).err.Message(), "invalid duration \"" + std::string(bad) + "\"");
  }
}

TEST(FlagsTest, OptionsThenTheCommand) {
  Flags f = ParseFlags("opsconsole", {"-listen", ":7071", "--wait=10s", "scan", "--name", "x"});
  EXPECT_EQ(f.exitStatus, -1);
  EXPECT_EQ(f.listenAddr, ":7071");
  EXPECT_EQ(f.wait, seconds(10));
  EXPECT_EQ(f.timeout, kDefaultTimeout);
  EXPECT_EQ(f.command, (std::vector<std::string>{"scan", "--name", "x"}));

  Flags interactive = ParseFlags("opsconsole", {});
  EXPECT_EQ(interactive.listenAddr, "localhost:7071");
  EXPECT_FALSE(interactive.wait);
  EXPECT_TRUE(interactive.command.empty());

  EXPECT_EQ(ParseFlags("opsconsole", {"-h"}).exitStatus, 0);
  Flags bad = ParseFlags("opsconsole", {"-wait", "soon"});
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.output.substr(0, bad.output.find('\n')),
            "invalid duration \"soon\" for flag -wait");
  EXPECT_EQ(ParseFlags("opsconsole", {"-port", "1"}).output.substr(0, 40),
            "flag provided but not defined: -port\nUsa");
}

TEST(FlagsTest, TLSFilesGoTogether) {
  Flags f = ParseFlags("opsconsole", {"-tls-cert", "c.pem", "--tls-key=k.pem", "-tls-client-ca",
                                      "ca.pem", "agents"});
  EXPECT_EQ(f.exitStatus, -1);
  EXPECT_EQ(f.tlsCert, "c.pem");
  EXPECT_EQ(f.tlsKey, "k.pem");
  EXPECT_EQ(f.tlsClientCA, "ca.pem");
  EXPECT_EQ(f.command, std::vector<std::string>{"agents"});
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-tls-cert", "c.pem"}, "-tls-cert and -tls-key go together"},
      {{"-tls-key", "k.pem"}, "-tls-cert and -tls-key go together"},
      {{"-tls-client-ca", "ca.pem"}, "-tls-client-ca needs -tls-cert and -tls-key"},
  };
  for (const Case& c : cases) {
    Flags bad = ParseFlags("opsconsole", c.args);
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_EQ(bad.output.substr(0, bad.output.find('\n')), c.line);
  }
}

}  // namespace
}  // namespace opsagent::console
