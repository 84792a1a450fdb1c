#include "server/core/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "pkg/logger/log.h"

namespace opsagent::server {
namespace {

TEST(HostMatchesTest, Table) {
  const struct {
    const char* Pattern;
    const char* Host;
    bool Match;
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
  for (const auto& c : cases) {
    EXPECT_EQ(HostMatches(c.Pattern, c.Host), c.Match) << c.Pattern << " / " << c.Host;
  }
  EXPECT_TRUE(IsGlob("web-*"));
  EXPECT_TRUE(IsGlob("db?"));
  EXPECT_FALSE(IsGlob("web1"));
}

// What a glob means, written as plainly as can be (and slowly): '*' takes
// no character or one more, '?' one character, any other byte itself in
// either ASCII letter case.
bool Means(std::string_view pattern, std::string_view host) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto charLength = [&](size_t h) {
    auto c = static_cast<unsigned char>(host[h]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return std::min(n, host.size() - h);
  };
  std::vector<int> memo((pattern.size() + 1) * (host.size() + 1), -1);
  std::function<bool(size_t, size_t)> match = [&](size_t p, size_t h) -> bool {
    int& m = memo[p * (host.size() + 1) + h];
    if (m >= 0) return m != 0;
    bool out;
    if (p == pattern.size()) {
      out = h == host.size();
    } else if (pattern[p] == '*') {
      out = match(p + 1, h) || (h < host.size() && match(p, h + charLength(h)));
    } else if (pattern[p] == '?') {
      out = h < host.size() && match(p + 1, h + charLength(h));
    } else {
      out = h < host.size() && lower(pattern[p]) == lower(host[h]) && match(p + 1, h + 1);
    }
    m = out ? 1 : 0;
    return out;
  };
  return match(0, 0);
}

// Random patterns and names of letters in both cases, characters of two and
// three bytes, '*' and '?', over every length of one word of places and past
// it: the compiled pattern means what the plain definition says.
TEST(HostPatternTest, MeansWhatTheDefinitionSays) {
  std::mt19937 random(27);
  const std::vector<std::string> patternParts = {"a", "b",        "A",           "*",
                                                 "?", "\xc3\xa9", "\xe6\x97\xa5"};
  const std::vector<std::string> hostParts = {"a", "b", "B", "\xc3\xa9", "\xe6\x97\xa5", "*"};
  auto make = [&](const std::vector<std::string>& parts, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += parts[random() % parts.size()];
    return out;
  };
  size_t matches = 0;
  for (int i = 0; i < 20000; ++i) {
    size_t length = i % 4 == 0 ? 60 + random() % 20 : random() % 8;
    std::string pattern = make(patternParts, length);
    std::string host = make(hostParts, random() % (length + 4));
    bool want = Means(pattern, host);
    matches += want ? 1 : 0;
    ASSERT_EQ(HostPattern(pattern).Matches(host), want) << pattern << " / " << host;
  }
  EXPECT_GT(matches, 1000u);  // both outcomes are well represented
  // The shapes that cost a backtracking matcher the most.
  std::string as(254, 'a');
  EXPECT_FALSE(HostPattern("*" + std::string(200, 'a') + "b").Matches(as + "c"));
  EXPECT_TRUE(HostPattern("*" + std::string(200, 'a') + "?").Matches(as + "c"));
  EXPECT_TRUE(HostPattern(std::string(100, '*') + "a*a*a*a*a*a*a*c").Matches(as + "c"));
  EXPECT_FALSE(HostPattern("*a*a*a*a*a*a*a*b").Matches(as + "c"));
  std::string longPattern;
  for (int i = 0; i < 300; ++i) longPattern += "?*";
  EXPECT_TRUE(HostPattern(longPattern).Matches(std::string(300, 'x')));
  EXPECT_FALSE(HostPattern(longPattern).Matches(std::string(299, 'x')));
}

TEST(CompileTargetsTest, EachPatternCountsOnceAndTheirNumberIsBounded) {
  control::TargetSet t;
  t.Hosts.assign(200000, "*");
  t.Hosts.push_back("WEB-**1");
  t.Hosts.push_back("web-*1");
  t.Hosts.push_back("db1");
  auto [names, err] = CompileTargets(t, 3);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(names.Given, (std::vector<std::string>{"*", "WEB-**1", "db1"}));
  t.Hosts.push_back("db2");
  EXPECT_EQ(CompileTargets(t, 3).Err.Message(),
            "targets name more than 3 different host names and patterns (the limit of one call)");
}

class RegistryTest : public ::testing::Test {
 protected:
  int64_t Add(const std::string& host) {
    int64_t id = registry.NextID();
    control::AgentRecord r;
    r.ID = id;
    r.Hostname = host;
    registry.Add(r, nullptr);
    return id;
  }
  std::vector<int64_t> Resolve(const control::TargetSet& t) {
    auto [ids, err] = registry.Resolve(t);
    EXPECT_FALSE(err) << err.Message();
    return ids;
  }
  std::string Refusal(const control::TargetSet& t) {
    auto [ids, err] = registry.Resolve(t);
    EXPECT_TRUE(ids.empty());
    return err.Message();
  }
  static control::TargetSet IDs(std::vector<int64_t> ids) { return {std::move(ids), {}, false}; }
  static control::TargetSet Hosts(std::vector<std::string> h) { return {{}, std::move(h), false}; }

  Registry registry{3};
};

TEST_F(RegistryTest, AnEmptySetNamesTheOnlyAgent) {
  EXPECT_EQ(Refusal({}), "no agent is connected");
  EXPECT_EQ(Refusal({{}, {}, true}), "no agent is connected");
  int64_t web = Add("web1");
  EXPECT_EQ(Resolve({}), std::vector<int64_t>{web});
  Add("db1");
  Add("db\x1b[2J");
  EXPECT_EQ(Refusal({}),
            "3 agents are connected: 1 (web1), 2 (db1), 3 (\"db\\x1b[2J\"); name one by id or "
            "host name");
}

TEST_F(RegistryTest, ManyAgentsAreListedUpToTen) {
  for (int i = 0; i < 12; ++i) Add("h" + std::to_string(i));
  std::string msg = Refusal({});
  EXPECT_TRUE(msg.starts_with("12 agents are connected: 1 (h0), 2 (h1),")) << msg;
  EXPECT_NE(msg.find("10 (h9), ...; name one"), std::string::npos) << msg;
}

TEST_F(RegistryTest, IDsAreIDsAndHostsAreHosts) {
  int64_t web = Add("web1");
  int64_t digits = Add("2");  // a host name of digits: reached only as a host
  int64_t other = Add("1");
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
  EXPECT_EQ(Resolve({{d, a}, {"web-*", "db-1"}, false}), (std::vector<int64_t>{a, b, c, d}));
  EXPECT_EQ(Resolve({{b}, {}, true}), (std::vector<int64_t>{a, b, c, d}));
  // A glob may match nothing while the set names someone; not alone.
  EXPECT_EQ(Resolve(Hosts({"cache-*", "db-1"})), std::vector<int64_t>{b});
  EXPECT_EQ(Refusal(Hosts({"cache-*", "mq?"})), "no agent matches \"cache-*\"");
  // A name that is not a glob must name somebody.
  EXPECT_EQ(Refusal(Hosts({"web-*", "web-3"})), "no agent has the host name \"web-3\"");
  // Two agents of one name are both reached.
  int64_t twin = Add("db-1");
  EXPECT_EQ(Resolve(Hosts({"DB-1"})), (std::vector<int64_t>{b, twin}));
}

TEST_F(RegistryTest, AnAgentThatHasGoneSaysSoAndNeverReachesAnother) {
  int64_t web = Add("web1");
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
  EXPECT_EQ(list[1].ID, 2);
}

// Resolved in slices: the budget bounds each step, the outcome is the
// same, and an agent that leaves between two steps is still counted as
// chosen while one that comes is not.
TEST_F(RegistryTest, ResolvesInSlicesOfTheBudget) {
  for (int i = 0; i < 100; ++i) Add("web-" + std::to_string(i));  // 5 or 6 bytes each
  Add("db-1");
  auto [names, cerr] = CompileTargets(Hosts({"web-9*", "db-1", "nothing-*"}), 16);
  ASSERT_FALSE(cerr);
  auto [r, err] = registry.Prepare(std::move(names));
  ASSERT_FALSE(err) << err.Message();
  // Each name costs its bytes and one, for each test it takes: a few names
  // a step with this budget.
  size_t steps = 1;
  while (!registry.Advance(r, 20)) {
    if (steps == 1) {
      registry.Remove(91, 1700000000);  // "web-90", not yet tested
      Add("web-99x");                   // came after the walk began
    }
    ++steps;
  }
  EXPECT_GT(steps, 30u);
  EXPECT_LT(steps, 101u);
  auto [chosen, ferr] = registry.Finish(r);
  ASSERT_FALSE(ferr) << ferr.Message();
  std::vector<int64_t> ids;
  for (const auto& c : chosen) ids.push_back(c.ID);
  // web-9 and web-90 to web-99 but web-90, which left before it was tested,
  // and db-1; not web-99x.
  EXPECT_EQ(ids, (std::vector<int64_t>{10, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101}));
  EXPECT_EQ(chosen.front().Host, "web-9");

  // An agent chosen and then gone keeps its place and its name.
  auto [dbs, derr] = CompileTargets(Hosts({"db-*"}), 16);
  ASSERT_FALSE(derr);
  auto [again, aerr] = registry.Prepare(std::move(dbs));
  ASSERT_FALSE(aerr);
  while (!registry.Advance(again, 1)) {
  }
  registry.Remove(101, 1700000000);
  auto [kept, kerr] = registry.Finish(again);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ID, 101);
  EXPECT_EQ(kept[0].Host, "db-1");
}

}  // namespace
}  // namespace opsagent::server
