/*
 * Tests ReadSettings and ServerIdentity with an in-memory environment in place of getenv. The
 * cases cover which sets of variables turn TLS on and which are refused. They also cover which
 * server name comes out of the setting or the address, and the exact error texts.
 */
#include "pkg/tls/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace opsagent::tls {
namespace {

// The map lives behind a shared_ptr captured by the lambda, so every copy of the Lookup keeps the
// strings alive and the c_str pointers stay valid.
Lookup Env(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  // Returns nullptr for a missing name, as getenv does for an unset variable.
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(ReadSettings, OffUnlessTheCAIsSet) {
  auto [s, err] = ReadSettings(Env({}));
  ASSERT_FALSE(err);
  EXPECT_FALSE(s.Enabled());
  // Variables set to "" act as unset: TLS stays off and no half-configuration is reported.
  auto [empty, eerr] = ReadSettings(Env({{kCAEnv, ""}, {kCertEnv, ""}, {kKeyEnv, ""}}));
  ASSERT_FALSE(eerr);
  EXPECT_FALSE(empty.Enabled());
  // With all four variables set, each value is kept as given.
  auto [on, oerr] = ReadSettings(Env(
      {{kCAEnv, "/ca.pem"}, {kCertEnv, "/c.pem"}, {kKeyEnv, "/k.pem"}, {kServerNameEnv, "ops"}}));
  ASSERT_FALSE(oerr);
  EXPECT_TRUE(on.Enabled());
  EXPECT_EQ(on.CA, "/ca.pem");
  EXPECT_EQ(on.Cert, "/c.pem");
  EXPECT_EQ(on.Key, "/k.pem");
  EXPECT_EQ(on.ServerName, "ops");
}

TEST(ReadSettings, RefusesHalfConfigurations) {
  struct Case {
    std::map<std::string, std::string> Env;
    std::string Error;
  } cases[] = {
      {{{kCAEnv, "/ca"}, {kCertEnv, "/c"}}, "OPSAGENT_TLS_CERT is set without OPSAGENT_TLS_KEY"},
      {{{kCAEnv, "/ca"}, {kKeyEnv, "/k"}}, "OPSAGENT_TLS_KEY is set without OPSAGENT_TLS_CERT"},
      {{{kCAEnv, "/ca"}, {kCertEnv, "/c"}, {kKeyEnv, ""}},
       "OPSAGENT_TLS_CERT is set without OPSAGENT_TLS_KEY"},
      {{{kServerNameEnv, "ops"}}, "OPSAGENT_TLS_SERVER_NAME is set without OPSAGENT_TLS_CA"},
      {{{kCertEnv, "/c"}, {kKeyEnv, "/k"}}, "OPSAGENT_TLS_CERT is set without OPSAGENT_TLS_CA"},
  };
  // Each case trips one rule. The third shows that an empty key counts as missing even though the
  // variable exists. The last two show that the server name and the certificate are each refused
  // without the CA.
  for (const Case& c : cases) {
    auto [s, err] = ReadSettings(Env(c.Env));
    ASSERT_TRUE(err) << c.Error;
    EXPECT_EQ(err.Message(), c.Error);
  }
}

TEST(ServerIdentity, NameFromTheSettingOrTheAddress) {
  struct Case {
    std::string SetName, Addr;
    std::string Name;
    bool IP;
  } cases[] = {
      {"", "ops.example.net:7071", "ops.example.net", false},
      {"", "localhost:7071", "localhost", false},
      {"", "127.0.0.1:7071", "127.0.0.1", true},
      {"", "[::1]:7071", "::1", true},
      {"", "[0:0::1]:7071", "::1", true},
      {"ops.example.net", "10.0.0.5:7071", "ops.example.net", false},
      {"10.0.0.5", "ops:7071", "10.0.0.5", true},
      {"[::1]", "ops:7071", "::1", true},
      {"::ffff:1.2.3.4", "ops:7071", "::ffff:1.2.3.4", true},
  };
  for (const Case& c : cases) {
    Settings s;
    // ServerIdentity does not read the CA; it is set so the Settings match an enabled
    // configuration.
    s.CA = "/ca";
    s.ServerName = c.SetName;
    auto [peer, err] = ServerIdentity(s, c.Addr);
    ASSERT_FALSE(err) << c.Addr << ": " << err.Message();
    EXPECT_EQ(peer.Name, c.Name) << c.Addr;
    EXPECT_EQ(peer.IsIP, c.IP) << c.Addr;
  }
}

TEST(ServerIdentity, FailsWithoutAUsableName) {
  struct Case {
    std::string SetName, Addr, Error;
  } cases[] = {
      {"", ":7071",
       "OPSAGENT_TLS_SERVER_NAME is not set and the server address \":7071\" names no host to "
       "verify"},
      {"", "noport",
       "OPSAGENT_TLS_SERVER_NAME is not set and the server address \"noport\" names no "
       "host to verify"},
      // The dialler refuses it too: an IPv6 host needs its brackets.
      {"", "::1:7071",
       "OPSAGENT_TLS_SERVER_NAME is not set and the server address \"::1:7071\" names no "
       "host to verify"},
      {"ops example", "x:1",
       "the server name from OPSAGENT_TLS_SERVER_NAME, \"ops example\", holds spaces or control "
       "characters"},
      {"", "[ops]:1", "the server name from the server address, \"ops\", is not an IP address"},
  };
  // Covers an address with no host, an address with no port and an unbracketed IPv6 address. It
  // also covers a set name with a space and a bracketed name that is not an IP.
  for (const Case& c : cases) {
    Settings s;
    s.CA = "/ca";
    s.ServerName = c.SetName;
    auto [peer, err] = ServerIdentity(s, c.Addr);
    ASSERT_TRUE(err) << c.Addr;
    EXPECT_EQ(err.Message(), c.Error);
  }
}

}  // namespace
}  // namespace opsagent::tls
