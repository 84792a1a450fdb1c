/*
 * Tests host pattern matching against a table. Then it drives a Registry that remembers three
 * departures through the cases of Resolve: the empty and 'all' sets, the ten-agent listing cap,
 * ids and digit host names kept apart, unions in id order, and agents that have gone. The
 * fixture's helpers wrap Add with NextID. They also split Resolve into an expected success or an
 * expected refusal with its message.
 */
#include "cli/console/server/registry.h"

#include <gtest/gtest.h>

#include "pkg/logger/log.h"

namespace opsagent::console::server {
namespace {

TEST(HostMatchesTest, Table) {
  const struct {
    const char* pattern;
    const char* host;
    bool match;
  } cases[] = {
      {"web1", "web1", true},
      {"WEB1", "web1", true},    // ASCII letter case aside
      {"web1", "web1 ", false},  // a trailing blank is part of the name
      {"web1", "web", false},
      {"web1", "web12", false},
      {"web1",
       "w\xd0\xb5"
       "b1",
       false},  // Cyrillic "е": a look-alike, not a match
      {"web-*", "web-1", true},
      {"web-*", "web-", true},
      {"web-*", "WEB-eu-3", true},
      {"web-*", "db-1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"*-db", "eu-db", true},
      {"*-db", "eu-db-2", false},
      {"db?", "db1", true},
      {"db?", "db", false},
      {"db?", "db12", false},
      {"h?st", "h\xc3\xa9st", true},  // '?' is one character, not one byte
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a**c", "abc", true},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", false},  // only ASCII letters fold
  };
  // Each failure prints its pattern and host, so the failing row can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(HostMatches(c.pattern, c.host), c.match) << c.pattern << " / " << c.host;
  }
  EXPECT_TRUE(IsGlob("web-*"));
  EXPECT_TRUE(IsGlob("db?"));
  EXPECT_FALSE(IsGlob("web1"));
}

class RegistryTest : public ::testing::Test {
 protected:
  int64_t Add(const std::string& host) {
    int64_t id = registry.NextID();
    control::AgentRecord r;
    r.ID = id;
    r.Hostname = host;
    // No connection is passed, since Resolve and List read only the records.
    registry.Add(r, nullptr);
    return id;
  }
  std::vector<int64_t> Resolve(const control::TargetSet& t) {
    // Resolve's result splits into the ids and the error; a success must carry no error, and its
    // message is printed if it does.
    auto [ids, err] = registry.Resolve(t);
    EXPECT_FALSE(err) << err.Message();
    return ids;
  }
  std::string Refusal(const control::TargetSet& t) {
    auto [ids, err] = registry.Resolve(t);
    EXPECT_TRUE(ids.empty());
    return err.Message();
  }
  // TargetSet is built positionally as ids, hosts, then the all flag, as the literal {{}, {},
  // true} in the tests also relies on.
  static control::TargetSet IDs(std::vector<int64_t> ids) { return {std::move(ids), {}, false}; }
  static control::TargetSet Hosts(std::vector<std::string> h) { return {{}, std::move(h), false}; }

  // Three remembered departures are few enough that the last test pushes the oldest ones out.
  Registry registry{3};
};

TEST_F(RegistryTest, AnEmptySetNamesTheOnlyAgent) {
  EXPECT_EQ(Refusal({}), "no agent is connected");
  EXPECT_EQ(Refusal({{}, {}, true}), "no agent is connected");
  int64_t web = Add("web1");
  EXPECT_EQ(Resolve({}), std::vector<int64_t>{web});
  Add("db1");
  // A host holding a control byte appears quoted and escaped in the listing, as the expected text
  // below shows.
  Add("db\x1b[2J");
  EXPECT_EQ(Refusal({}),
            "3 agents are connected: 1 (web1), 2 (db1), 3 (\"db\\x1b[2J\"); name one by id or "
            "host name");
}

TEST_F(RegistryTest, ManyAgentsAreListedUpToTen) {
  // Twelve agents get ids 1 to 12 with hosts h0 to h11, so the listing stops after '10 (h9)'.
  for (int i = 0; i < 12; ++i) Add("h" + std::to_string(i));
  std::string msg = Refusal({});
  EXPECT_TRUE(msg.starts_with("12 agents are connected: 1 (h0), 2 (h1),")) << msg;
  EXPECT_NE(msg.find("10 (h9), ...; name one"), std::string::npos) << msg;
}

TEST_F(RegistryTest, IDsAreIDsAndHostsAreHosts) {
  int64_t web = Add("web1");
  int64_t digits = Add("2");  // a host name of digits: reached only as a host
  int64_t other = Add("1");
  // Id 2 reaches 'digits' while host '1' reaches 'other' (id 3): the two kinds of name never
  // cross.
  EXPECT_EQ(Resolve(IDs({1})), std::vector<int64_t>{web});
  EXPECT_EQ(Resolve(IDs({2})), std::vector<int64_t>{digits});
  EXPECT_EQ(Resolve(Hosts({"2"})), std::vector<int64_t>{digits});
  EXPECT_EQ(Resolve(Hosts({"1"})), std::vector<int64_t>{other});
  EXPECT_EQ(Refusal(IDs({9})), "no agent has the id 9");
  EXPECT_EQ(Refusal(Hosts({"9"})), "no agent has the host name \"9\"");
}

TEST_F(RegistryTest, SetsAreUnionsInIDOrder) {
  int64_t a = Add("web-1"), b = Add("db-1"), c = Add("WEB-2"), d = Add("web1");
  EXPECT_EQ(Resolve(Hosts({"web-*"})), (std::vector<int64_t>{a, c}));
  // Ids d and a, the glob and 'db-1' overlap on a. The result holds a once, in id order rather
  // than the order named.
  EXPECT_EQ(Resolve({{d, a}, {"web-*", "db-1"}, false}), (std::vector<int64_t>{a, b, c, d}));
  EXPECT_EQ(Resolve({{b}, {}, true}), (std::vector<int64_t>{a, b, c, d}));
  // A glob may match nothing while the set names someone; not alone.
  EXPECT_EQ(Resolve(Hosts({"cache-*", "db-1"})), std::vector<int64_t>{b});
  // With both globs unmatched, only the first is named in the refusal.
  EXPECT_EQ(Refusal(Hosts({"cache-*", "mq?"})), "no agent matches \"cache-*\"");
  // A name that is not a glob must name somebody.
  EXPECT_EQ(Refusal(Hosts({"web-*", "web-3"})), "no agent has the host name \"web-3\"");
  // Two agents of one name are both reached.
  int64_t twin = Add("db-1");
  // 'DB-1' reaches both b and twin, since case is folded and a name may be shared.
  EXPECT_EQ(Resolve(Hosts({"DB-1"})), (std::vector<int64_t>{b, twin}));
}

TEST_F(RegistryTest, AnAgentThatHasGoneSaysSoAndNeverReachesAnother) {
  int64_t web = Add("web1");
  // The time is only a number of seconds. The expected text is built with the same formatter, so
  // the test holds in any local time zone.
  registry.Remove(web, 1700000000);
  int64_t again = Add("web1");  // the same host, back under a new id
  std::string when = logger::FormatLocalTime(1700000000);
  EXPECT_EQ(Refusal(IDs({web})), "agent 1 (web1) is gone: it disconnected at " + when);
  EXPECT_EQ(Resolve(Hosts({"web1"})), std::vector<int64_t>{again});
  registry.Remove(again, 1700000060);
  EXPECT_EQ(Refusal(Hosts({"WEB1"})),
            "agent 2 (web1) is gone: it disconnected at " + logger::FormatLocalTime(1700000060));
  // Ids beyond those remembered are still known to have been given out.
  for (int i = 0; i < 3; ++i) registry.Remove(Add("x" + std::to_string(i)), 1700000100);
  // Ids 1 to 5 have now all left, and only the records of 3, 4 and 5 remain. Id 1 is still known
  // as given out, but host 'web1' is now unknown. Id 6, above lastID 5, was never given out.
  EXPECT_EQ(Refusal(IDs({web})), "agent 1 is gone");
  EXPECT_EQ(Refusal(Hosts({"web1"})), "no agent has the host name \"web1\"");
  EXPECT_EQ(Refusal(IDs({6})), "no agent has the id 6");
  EXPECT_EQ(registry.Size(), 0u);
}

TEST_F(RegistryTest, ListIsInIDOrder) {
  Add("b");
  Add("a");
  std::vector<control::AgentRecord> list = registry.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Hostname, "b");
  // The hosts are added out of alphabetical order, so the list is shown to follow ids, not names.
  EXPECT_EQ(list[1].ID, 2);
}

}  // namespace
}  // namespace opsagent::console::server
