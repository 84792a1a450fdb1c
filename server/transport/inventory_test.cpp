// The hosts the server knows, connected or gone, kept in its database across
// restarts; their facts, their staleness and forgetting them.
#include <gtest/gtest.h>

#include <fstream>

#include "server/store/sqlite_store.h"
#include "server/transport/server_fixture.h"

namespace opsagent::server {
namespace {

constexpr const char* kFacts =
    R"({"machine_id":"0123456789abcdef0123456789abcdef","os_id":"debian","os_version_id":"12",)"
    R"("os_pretty_name":"Debian GNU/Linux 12 bookworm","kernel_release":"6.1.0-18-amd64",)"
    R"("boot_time":1765000000,"agent_version":"1.2.3"})";

// Each test that restarts the server reopens the same fleet.db in the fixture's directory, so
// whatever one StartWithStore run writes, the next one reads back.
class InventoryTest : public ServerTest {
 protected:
  // With AskFacts set, the server sends system.facts to every agent once it has identified, which
  // is why FactsAgent expects that request to be the first thing it reads.
  void StartWithStore() {
    Options o;
    o.Store = SqliteStore::Open(dir.Path() + "/fleet.db");
    o.AskFacts = true;
    StartServer(std::move(o));
  }

  // Stops the server and lets its store write all it holds.
  void StopServer() {
    // Stop comes before reset, so the store has written everything before a later StartWithStore
    // opens the same file again.
    server->Stop();
    server.reset();
  }

  // A fake agent that identifies as `host`, then answers system.facts with
  // `facts` (a result's JSON), or with -32601 when it is "".
  std::unique_ptr<testing::Peer> FactsAgent(const std::string& host, const std::string& facts) {
    auto peer = Agent(host);
    Received r = ReadRequest(peer->ReadBody().value_or(""));
    EXPECT_EQ(r.Method, "system.facts");
    if (facts.empty()) {
      peer->WriteFrame(R"({"jsonrpc":"2.0","id":)" + std::to_string(r.ID) +
                       R"(,"error":{"code":-32601,"message":"method not found"}})");
    } else {
      Answer(*peer, r.ID, facts);
      // Its facts are in once the host is listed with them.
      EXPECT_TRUE(testing::WaitUntil([&] {
        for (const auto& h : Hosts()) {
          if (h.Host == host && h.HasFacts) return true;
        }
        return false;
      }));
    }
    // Sync runs on both paths, including the error answer, which has nothing in the listing to
    // wait for.
    server->Sync();
    return peer;
  }

  // The result of a control request (its compact JSON).
  std::string Result(const std::string& method, const std::string& params = "") {
    auto c = Control();
    std::string body = Ask(*c, 1, method, params);
    auto [v, err] = json::Parse(body);
    EXPECT_FALSE(err) << body;
    const json::Value* result = v.Find("result");
    // The error is returned whole so callers can search it for its code and message, as the forget
    // test does.
    if (result == nullptr) return body;  // an error, shown whole
    json::Writer w;
    // Re-encoding the result gives compact JSON, so a test can compare it with an exact string
    // such as {"forgotten":["db1"]}.
    json::Encode(w, *result);
    return w.Take();
  }

  std::vector<control::HostRecord> Hosts(const std::string& params = "") {
    std::string text = Result("hosts.list", params);
    auto [hosts, err] = control::ParseHostList(text);
    EXPECT_FALSE(err) << text;
    return hosts;
  }

  // "host state id" of each host, in the order listed.
  std::vector<std::string> States(const std::string& params = "") {
    std::vector<std::string> out;
    for (const auto& h : Hosts(params)) {
      // A gone host has a null id in the JSON, and it reads as 0 here, giving for example "old1
      // gone 0".
      out.push_back(h.Host + " " + h.State + " " + std::to_string(h.ID));
    }
    return out;
  }
};

TEST_F(InventoryTest, HostsOutliveARestartGoneUntilTheyReturn) {
  StartWithStore();  // the fake wall clock says 1700000000
  auto web = FactsAgent("web1", kFacts);
  auto old = FactsAgent("old1", "");  // an agent without system.facts
  // Hosts are listed by name, not by connection order: old1 comes first even though web1 connected
  // first and holds id 1.
  ASSERT_EQ(States(), (std::vector<std::string>{"old1 connected 2", "web1 connected 1"}));
  std::vector<control::HostRecord> hosts = Hosts();
  EXPECT_FALSE(hosts[0].HasFacts);
  EXPECT_EQ(hosts[1].MachineID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(hosts[1].OSVersionID, "12");
  EXPECT_EQ(hosts[1].LastSeen, 1'700'000'000);
  web.reset();
  old.reset();
  // Waits until the server has seen both disconnects, so both hosts are gone before the store is
  // closed.
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 0; }));
  StopServer();

  // After 100 seconds on the fake clock, LastSeen still reads 1700000000, the time of last contact
  // and not the time of the restart.
  clock->Advance(std::chrono::seconds(100));
  StartWithStore();
  EXPECT_EQ(States(), (std::vector<std::string>{"old1 gone 0", "web1 gone 0"}));
  EXPECT_EQ(Hosts()[1].KernelRelease, "6.1.0-18-amd64");  // the facts were kept
  EXPECT_EQ(Hosts()[1].LastSeen, 1'700'000'000);
  // The raw JSON is checked here because the parsed HostRecord shows a null id as 0.
  EXPECT_NE(Result("hosts.list").find(R"("id":null)"), std::string::npos);

  // It returns under another name: known by its machine id, one host.
  auto back = FactsAgent("web1-renamed", kFacts);
  // The same machine id merges the returning agent into the old record under its new name, so the
  // list holds two hosts, not three.
  EXPECT_EQ(States(), (std::vector<std::string>{"old1 gone 0", "web1-renamed connected 1"}));
  EXPECT_EQ(States(R"({"state":"gone"})"), (std::vector<std::string>{"old1 gone 0"}));
}

TEST_F(InventoryTest, TwoAgentsWithOneMachineIDAreBothKeptAndMarked) {
  StartWithStore();
  auto a = FactsAgent("vm-a", kFacts);
  auto b = FactsAgent("vm-b", kFacts);
  std::vector<control::HostRecord> hosts = Hosts();
  ASSERT_EQ(hosts.size(), 2u);
  for (const auto& h : hosts) {
    EXPECT_TRUE(h.SharedMachineID) << h.Host;
    EXPECT_EQ(h.State, "connected");
  }
  b.reset();
  // Once vm-b has disconnected, the list holds only vm-a, and its shared-machine-id mark is
  // cleared.
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 1; }));
  hosts = Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_FALSE(hosts[0].SharedMachineID);
}

TEST_F(InventoryTest, StaleAfterFifteenSecondsOfSilenceUntilItSpeaks) {
  StartWithStore();
  auto web = FactsAgent("web1", kFacts);
  // At 14 seconds of silence the host is still connected; one more second, reaching 15, makes it
  // stale.
  Advance(std::chrono::seconds(14));
  EXPECT_EQ(States(), (std::vector<std::string>{"web1 connected 1"}));
  EXPECT_EQ(Result("agents.list").find("stale"), std::string::npos);
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(States(), (std::vector<std::string>{"web1 stale 1"}));
  // A stale host no longer matches the "connected" filter.
  EXPECT_EQ(States(R"({"state":"connected"})"), std::vector<std::string>{});
  EXPECT_NE(Result("agents.list").find(R"("stale":true)"), std::string::npos);
  // Any frame from the agent, here a heartbeat, makes it connected again; WaitUntil is used
  // because the frame is handled asynchronously.
  web->WriteFrame(
      R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"client_id":"c","timestamp":1}})");
  ASSERT_TRUE(
      testing::WaitUntil([&] { return States() == std::vector<std::string>{"web1 connected 1"}; }));
}

TEST_F(InventoryTest, ForgetRefusesAConnectedHostAndRemovesAGoneOne) {
  StartWithStore();
  auto web = FactsAgent("web1", kFacts);
  auto db = FactsAgent("db1", "");
  // A single connected host fails the whole request, so nothing is forgotten: db1 is still listed
  // after it disconnects.
  std::string refused = Result("hosts.forget", R"({"hosts":["db1","web1"]})");
  EXPECT_NE(refused.find(R"("code":-32000)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("is connected: only a gone host can be forgotten"), std::string::npos);
  EXPECT_NE(
      Result("hosts.forget", R"({"hosts":["nohost"]})").find(R"(no host \"nohost\" is known)"),
      std::string::npos);
  db.reset();
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 1; }));
  EXPECT_EQ(States(), (std::vector<std::string>{"db1 gone 0", "web1 connected 1"}));
  // Names match regardless of case, and the answer gives the name as it is stored.
  EXPECT_EQ(Result("hosts.forget", R"({"hosts":["DB1"]})"), R"({"forgotten":["db1"]})");
  EXPECT_EQ(States(), (std::vector<std::string>{"web1 connected 1"}));
  web.reset();
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 0; }));
  StopServer();
  StartWithStore();
  // The forget was written to the store, so a restart does not bring db1 back.
  EXPECT_EQ(States(), (std::vector<std::string>{"web1 gone 0"}));  // db1 stays forgotten
}

TEST_F(InventoryTest, UnusableDatabaseKeepsLiveServiceWithOneLine) {
  // 8192 bytes of 'x' are not a usable database; the server still starts and reports its storage
  // as degraded.
  std::ofstream(dir.Path() + "/fleet.db") << std::string(8192, 'x');
  StartWithStore();
  std::string info = Result("server.info");
  EXPECT_NE(info.find(R"("storage":"degraded: storage )" + dir.Path() + "/fleet.db: "),
            std::string::npos)
      << info;
  auto web = FactsAgent("web1", kFacts);
  EXPECT_EQ(States(), (std::vector<std::string>{"web1 connected 1"}));
  int storageLines = 0;
  // Exactly one log line mentions storage, even though the later connect and facts would each
  // touch the store.
  for (const std::string& l : log.Lines()) storageLines += l.find("storage ") != std::string::npos;
  EXPECT_EQ(storageLines, 1);
}

}  // namespace
}  // namespace opsagent::server
