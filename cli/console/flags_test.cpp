/*
 * Checks ParseDuration and ParseFlags. The cases cover the durations accepted and the exact
 * message for refused ones, options before the command, -control and -timeout after it or from the
 * environment, and the first line plus usage that each mistake produces with status 2.
 */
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
  // Each bad text fails for its own reason: it is empty, has no unit, has no number, has a sign,
  // has an unknown unit, has a malformed number, or its total is above the int64 bound.
  for (const char* bad : {"", "10", "s", "-1s", "1x", "1.2.3s", "9999999999h"}) {
    EXPECT_EQ(ParseDuration(bad).Err.Message(), "invalid duration \"" + std::string(bad) + "\"");
  }
}

TEST(FlagsTest, OptionsThenTheCommand) {
  Flags f =
      ParseFlags("opsconsole", {"-control", "/tmp/s.sock", "--timeout=10s", "scan", "--name", "x"});
  EXPECT_EQ(f.ExitStatus, -1);
  EXPECT_EQ(f.Control, "/tmp/s.sock");
  EXPECT_EQ(f.Timeout, seconds(10));
  EXPECT_EQ(f.Command, (std::vector<std::string>{"scan", "--name", "x"}));

  Flags interactive = ParseFlags("opsconsole", {});
  EXPECT_EQ(interactive.Control, "");
  EXPECT_EQ(interactive.Timeout, kDefaultTimeout);
  EXPECT_TRUE(interactive.Command.empty());

  // -h is not listed in the usage, yet it prints it with status 0.
  Flags help = ParseFlags("opsconsole", {"-h"});
  EXPECT_EQ(help.ExitStatus, 0);
  EXPECT_EQ(help.Output.substr(0, help.Output.find('\n')),
            "Usage: opsconsole [options] [command [arguments]]");
}

TEST(FlagsTest, ControlAndTimeoutAfterTheCommandAndFromTheEnvironment) {
  struct Case {
    std::vector<std::string> Args;
    const char* Env;
    std::string Control;
    nanoseconds Timeout;
    std::vector<std::string> Command;
  };
  // In the second case the trailing --timeout 0.5 overrides the leading 1s, giving 500ms. The last
  // two cases show an empty environment value counting as none, and a plain number read as seconds
  // with no command at all.
  const Case cases[] = {
      {{"ping", "web-1", "-control", "/a.sock", "--timeout=5"},
       nullptr,
       "/a.sock",
       seconds(5),
       {"ping", "web-1"}},
      {{"-timeout", "1s", "scan", "--timeout", "0.5", "--name", "x"},
       nullptr,
       "",
       milliseconds(500),
       {"scan", "--name", "x"}},
      // The value of the command's own option stays the command's.
      {{"scan", "--name", "-timeout", "--arg", "--control"},
       nullptr,
       "",
       kDefaultTimeout,
       {"scan", "--name", "-timeout", "--arg", "--control"}},
      // The environment names the socket; -control wins, before or after.
      {{"ping"}, "/env.sock", "/env.sock", kDefaultTimeout, {"ping"}},
      {{"-control", "/flag.sock", "ping"}, "/env.sock", "/flag.sock", kDefaultTimeout, {"ping"}},
      {{"ping", "-control=/flag.sock"}, "/env.sock", "/flag.sock", kDefaultTimeout, {"ping"}},
      {{}, "", "", kDefaultTimeout, {}},
      {{"-timeout", "5"}, nullptr, "", seconds(5), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    Flags f = ParseFlags("opsconsole", c.Args, c.Env);
    EXPECT_EQ(f.ExitStatus, -1) << f.Output;
    EXPECT_EQ(f.Control, c.Control);
    EXPECT_EQ(f.Timeout, c.Timeout);
    EXPECT_EQ(f.Command, c.Command);
  }
}

// Each of these must exit with status 2, with the named mistake as the first line and the usage
// after it; the last check finds the usage by how it starts.
TEST(FlagsTest, MistakesAndTheServersOptionsGiveOneLineAndStatus2) {
  struct Case {
    std::vector<std::string> Args;
    std::string Line;
  } cases[] = {
      {{"-timeout", "soon"}, "invalid duration \"soon\" for flag -timeout"},
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-wait", "10s", "ping"}, "flag provided but not defined: -wait"},
      {{"-control"}, "flag needs an argument: -control"},
      {{"---timeout=1s"}, "flag provided but not defined: --timeout"},
      {{"-control="}, "-control needs a path"},
      {{"ping", "-control="}, "-control needs a path"},
      {{"ping", "--timeout"}, "flag needs an argument: -timeout"},
      {{"ping", "-timeout", "5x"}, "invalid duration \"5x\" for flag -timeout"},
      {{"ping", "-timeout", "-5"}, "invalid duration \"-5\" for flag -timeout"},
      {{"-listen", ":7071"}, "flag -listen belongs to the server: opsconsole serve -listen ..."},
      {{"--tls-cert=c.pem"},
       "flag -tls-cert belongs to the server: opsconsole serve -tls-cert ..."},
      {{"-control", "/s", "serve"},
       "the server takes its own options, after the word serve: opsconsole serve [server "
       "options]"},
  };
  for (const Case& c : cases) {
    Flags bad = ParseFlags("opsconsole", c.Args);
    EXPECT_EQ(bad.ExitStatus, 2);
    EXPECT_EQ(bad.Output.substr(0, bad.Output.find('\n')), c.Line);
    EXPECT_NE(bad.Output.find("\nUsage: opsconsole "), std::string::npos);
  }
}

}  // namespace
}  // namespace opsagent::console
