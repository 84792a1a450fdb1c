/*
 * Tests the `serve` command line: ParseServeFlags through `Parse` with fixed defaults,
 * DefaultDBPath against a fake environment, and ServeArguments picking the serve words out of a
 * whole command line. Parsing cases check that each option takes one or two dashes and its value
 * after "=" or as the next word, that a bad line ends with status 2 and one reason line before the
 * usage text, and that help quotes the defaults passed in. DefaultDBPath cases check which
 * variable wins, and ServeArguments cases check which word counts as the command.
 */
#include "server/serve_flags.h"

#include <gtest/gtest.h>

#include <map>

namespace opsagent::server {
namespace {

using Words = std::vector<std::string>;

// The three defaults are values found nowhere else, so the help test can find each quoted in the
// usage text.
ServeFlags Parse(const Words& args) {
  return ParseServeFlags("opsconsole", args, "/s.sock", 900, "/d/fleet.db");
}

TEST(ServeFlagsTest, OptionsTakeOneOrTwoDashesAndTheirValueEitherWay) {
  ServeFlags f = Parse({"-listen", ":7071", "--control=/tmp/c.sock", "-control-group", "ops",
                        "-max-agents=5000", "--tls-cert", "c.pem", "-tls-key", "k.pem",
                        "-tls-client-ca=ca.pem", "-tls-require-name-match", "--db", "/x/f.db"});
  // ExitStatus -1 means the words parsed; streaming Output shows the reason when they did not.
  EXPECT_EQ(f.ExitStatus, -1) << f.Output;
  EXPECT_EQ(f.Listen, ":7071");
  EXPECT_EQ(f.Control, "/tmp/c.sock");
  EXPECT_EQ(f.ControlGroup, "ops");
  EXPECT_EQ(f.MaxAgents, 5000);
  EXPECT_EQ(f.TLSCert, "c.pem");
  EXPECT_EQ(f.TLSKey, "k.pem");
  EXPECT_EQ(f.TLSClientCA, "ca.pem");
  EXPECT_TRUE(f.TLSRequireNameMatch);
  EXPECT_EQ(f.DB, "/x/f.db");
  // A relative path is kept exactly as written.
  EXPECT_EQ(Parse({"-db=rel.db"}).DB, "rel.db");
  // The full TLS set is given so that only the value "false" of the switch is under test.
  ServeFlags off = Parse({"-tls-cert", "c", "-tls-key", "k", "-tls-client-ca", "ca",
                          "--tls-require-name-match=false"});
  EXPECT_EQ(off.ExitStatus, -1) << off.Output;
  EXPECT_FALSE(off.TLSRequireNameMatch);
  // With no words every field keeps its struct default; Control and DB stay "" so the caller's
  // default paths apply.
  ServeFlags defaults = Parse({});
  EXPECT_FALSE(defaults.TLSRequireNameMatch);
  EXPECT_EQ(defaults.Listen, "localhost:7071");
  EXPECT_EQ(defaults.Control, "");
  EXPECT_EQ(defaults.MaxAgents, 0);
  EXPECT_EQ(defaults.DB, "");
}

TEST(ServeFlagsTest, BadCommandLinesEndWithStatus2AndOneLineBeforeTheUsage) {
  // Each case pairs the words with the one line that must come first in Output.
  const struct {
    Words Args;
    std::string Line;
  } cases[] = {
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-db"}, "flag needs an argument: -db"},
      {{"ping"}, "serve takes no arguments: \"ping\""},
      {{"--", "ping"}, "flag provided but not defined: -"},  // no operands: no "--" either
      {{"---listen=:1"}, "flag provided but not defined: --listen"},
      {{"-max-agents", "0"},
       "invalid value \"0\" for flag -max-agents: a whole number from 1 to 100000000"},
      {{"-max-agents", "-3"},
       "invalid value \"-3\" for flag -max-agents: a whole number from 1 to 100000000"},
      {{"-max-agents=1e3"},
       "invalid value \"1e3\" for flag -max-agents: a whole number from 1 to 100000000"},
      {{"-tls-cert", "c.pem"}, "-tls-cert and -tls-key go together"},
      {{"-tls-client-ca", "ca.pem"}, "-tls-client-ca needs -tls-cert and -tls-key"},
      {{"-tls-cert", "c", "-tls-key", "k", "-tls-require-name-match"},
       "-tls-require-name-match needs -tls-client-ca"},
      {{"-tls-require-name-match=yes"},
       "invalid boolean value \"yes\" for -tls-require-name-match"},
  };
  for (const auto& c : cases) {
    ServeFlags f = Parse(c.Args);
    EXPECT_EQ(f.ExitStatus, 2) << c.Line;
    // Only the reason and the usage heading are compared, e.g. {"-listen"} must give "flag needs
    // an argument: -listen\nUsage: opsconsole serve [options]\n" followed by the rest of the
    // usage.
    EXPECT_TRUE(f.Output.starts_with(c.Line + "\nUsage: opsconsole serve [options]\n")) << f.Output;
  }
}

TEST(ServeFlagsTest, HelpShowsTheDefaultsInForce) {
  ServeFlags f = Parse({"--help"});
  EXPECT_EQ(f.ExitStatus, 0);
  // The control default is quoted, the agent limit is shown bare with where it comes from, and the
  // database default follows its file mode.
  EXPECT_NE(f.Output.find("the control socket (default \"/s.sock\")"), std::string::npos);
  EXPECT_NE(f.Output.find("(default 900, from the descriptor limit)"), std::string::npos);
  EXPECT_NE(f.Output.find("created mode 0600 (default \"/d/fleet.db\")"), std::string::npos);
}

TEST(ServeFlagsTest, DefaultDatabaseFollowsTheServiceThenTheUser) {
  using Env = std::map<std::string, std::string>;
  // Cases in order: STATE_DIRECTORY wins over the rest; a colon-separated list gives its first
  // entry; XDG_STATE_HOME wins over HOME; a relative XDG_STATE_HOME is passed over for HOME; HOME
  // alone; nothing set gives a bare "fleet.db".
  const struct {
    Env Vars;
    std::string Path;
  } cases[] = {
      {{{"STATE_DIRECTORY", "/var/lib/opsconsole"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}},
       "/var/lib/opsconsole/fleet.db"},
      {{{"STATE_DIRECTORY", "/var/lib/a:/var/lib/b"}}, "/var/lib/a/fleet.db"},
      {{{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/h"}}, "/x/state/opsconsole/fleet.db"},
      {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/state/opsconsole/fleet.db"},
      {{{"HOME", "/h"}}, "/h/.local/state/opsconsole/fleet.db"},
      {{}, "fleet.db"},
  };
  for (const auto& c : cases) {
    // Stands in for getenv: nullptr for an unset name, else a pointer into the case's map, valid
    // while `c` lives.
    auto env = [&c](const char* name) -> const char* {
      auto it = c.Vars.find(name);
      return it == c.Vars.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(DefaultDBPath(env), c.Path);
  }
}

TEST(ServeArgumentsTest, ServeIsTheFirstWordThatIsNoOption) {
  // In {"-control", "serve", "agents"} "serve" is the value of -control, so the first plain word
  // is "agents" and nothing is returned; in {"-h", "serve"} -h takes no value, so "serve" is the
  // command and -h is passed on; "--" ends the options and is not passed on.
  const struct {
    Words Args;
    std::optional<Words> Serve;
  } cases[] = {
      {{"serve"}, Words{}},
      {{"serve", "-listen", ":0"}, Words{"-listen", ":0"}},
      {{"-control", "/x.sock", "serve", "-max-agents", "3"},
       Words{"-control", "/x.sock", "-max-agents", "3"}},
      {{"-control=/x.sock", "serve"}, Words{"-control=/x.sock"}},
      {{"--", "serve"}, Words{}},
      {{}, std::nullopt},
      {{"ping", "serve"}, std::nullopt},                // a host called serve
      {{"-control", "serve", "agents"}, std::nullopt},  // a socket called serve
      {{"-h"}, std::nullopt},
      {{"-h", "serve"}, Words{"-h"}},
      {{"--", "ping"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString labels a failing case with its input words.
    EXPECT_EQ(ServeArguments(c.Args), c.Serve) << ::testing::PrintToString(c.Args);
  }
}

}  // namespace
}  // namespace opsagent::server
