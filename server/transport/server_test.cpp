// The server over real sockets on the fake clock: the control methods, the
// fan-out of a call and its accounting, targets, events, and what agents
// may and may not send.
#include "pkg/tls/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/rpc/frame.h"
#include "pkg/testing/agent_process.h"
#include "pkg/testing/certs.h"
#include "pkg/tls/client.h"
#include "server/transport/server_fixture.h"

namespace opsagent::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kNow = std::chrono::milliseconds(0);

std::string AnswerBody(const std::string& params) {
  return R"({"jsonrpc":"2.0","method":"agents.answer","params":)" + params + "}";
}

std::string Summary(int id, int targeted, int answered, int errors, int timedOut,
                    int disconnected) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":{"targeted":)" + std::to_string(targeted) +
         R"(,"answered":)" + std::to_string(answered) + R"(,"errors":)" + std::to_string(errors) +
         R"(,"timed_out":)" + std::to_string(timedOut) + R"(,"disconnected":)" +
         std::to_string(disconnected) + R"(},"jsonrpc":"2.0"})";
}

std::string Failure(int id, int code, const std::string& message) {
  return R"({"id":)" + std::to_string(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("},"jsonrpc":"2.0"})";
}

TEST_F(ServerTest, InfoListAndACallToTheOnlyAgent) {
  StartServer();
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("opsconsole listening on " + server->ListenAddr(),
                                                  "control socket " + dir.Path() + "/ctl.sock"));
  auto c = Control();
  EXPECT_EQ(Ask(*c, 1, "server.info"),
            R"({"id":1,"result":{"version":"test","listen":")" + server->ListenAddr() +
                R"(","tls":false,"agents":0,"max_agents":1000},"jsonrpc":"2.0"})");
  auto web = Agent("web1");
  EXPECT_TRUE(log.WaitFor(3));
  EXPECT_THAT(log.Lines().back(), StartsWith("agent 1 (web1) connected from 127.0.0.1:"));
  std::string list = Ask(*c, 2, "agents.list");
  EXPECT_THAT(
      list,
      StartsWith(
          R"({"id":2,"result":{"agents":[{"id":1,"hostname":"web1","os":"linux","arch":"arm64","cpus":4,"remote_addr":"127.0.0.1:)"));
  EXPECT_THAT(list, HasSubstr(R"(,"connected_at":1700000000,"last_heartbeat":null}]})"));

  Advance(5s);
  web->WriteFrame(
      R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1700000004,"client_id":"cli-client-1","load":0}})");
  EXPECT_TRUE(testing::WaitUntil([&] {
    return Ask(*c, 3, "agents.list")
               .find(
                   R"("last_heartbeat":{"received_at":1700000005,"client_id":"cli-client-1","timestamp":1700000004})") !=
           std::string::npos;
  }));

  Request(*c, 4, "agents.call", R"({"method":"ping"})");
  Received ping = ReadRequest(web->ReadBody().value_or(""));
  EXPECT_EQ(ping.Method, "ping");
  EXPECT_EQ(ping.ID, 2);  // after system.os_info
  Answer(*web, ping.ID, R"("pong")");
  EXPECT_EQ(c->ReadBody(), AnswerBody(R"({"id":1,"host":"web1","result":"pong"})"));
  EXPECT_EQ(c->ReadBody(), Summary(4, 1, 1, 0, 0, 0));
}

TEST_F(ServerTest, AConnectionThatHasNotSaidWhoItIsIsNoAgent) {
  StartServer();
  auto silent = Dial();
  auto web = Agent("web1");
  EXPECT_EQ(server->Snapshot().Connections, 2u);
  auto c = Control();
  Request(*c, 1, "agents.call", R"({"method":"ping"})");  // the only agent
  Received ping = ReadRequest(web->ReadBody().value_or(""));
  Answer(*web, ping.ID, R"("pong")");
  EXPECT_EQ(c->ReadBody(), AnswerBody(R"({"id":1,"host":"web1","result":"pong"})"));
  EXPECT_EQ(c->ReadBody(), Summary(1, 1, 1, 0, 0, 0));
}

TEST_F(ServerTest, AFanOutAccountsForEveryTargetOnce) {
  StartServer();
  auto answers = Agent("a"), errs = Agent("b"), silent = Agent("s"), leaving = Agent("d");
  auto c = Control();
  Request(
      *c, 7, "agents.call",
      R"({"targets":{"all":true},"method":"process.scan","params":{"rule":{"pids":[1]}},"timeout_ms":5000})");
  std::vector<Received> asked;
  for (auto* agent : {answers.get(), errs.get(), silent.get(), leaving.get()}) {
    asked.push_back(ReadRequest(agent->ReadBody().value_or("")));
    EXPECT_EQ(asked.back().Method, "process.scan");
    EXPECT_EQ(asked.back().Params, R"({"rule":{"pids":[1]}})");
  }
  Answer(*answers, asked[0].ID, R"({"processes":null})");
  EXPECT_EQ(c->ReadBody(), AnswerBody(R"({"id":1,"host":"a","result":{"processes":null}})"));
  errs->WriteFrame(R"({"id":)" + std::to_string(asked[1].ID) +
                   R"(,"error":{"code":-32602,"message":"params is required"},"jsonrpc":"2.0"})");
  EXPECT_EQ(
      c->ReadBody(),
      AnswerBody(R"({"id":2,"host":"b","error":{"code":-32602,"message":"params is required"}})"));
  leaving->Close();
  EXPECT_EQ(c->ReadBody(),
            AnswerBody(R"({"id":4,"host":"d","disconnected":"the agent closed the connection"})"));
  Advance(4999ms);
  EXPECT_EQ(c->ReadBody(kNow), std::nullopt);  // anything due would be there already
  Advance(1ms);
  EXPECT_EQ(c->ReadBody(), AnswerBody(R"({"id":3,"host":"s","timed_out":true})"));
  EXPECT_EQ(c->ReadBody(), Summary(7, 4, 1, 1, 1, 1));
  // The answer that comes too late is read and dropped; the agent stays.
  Answer(*silent, asked[2].ID, R"({"processes":[)" + std::string(100000, ' ') + "]}");
  Request(*c, 8, "agents.call", R"({"targets":{"hosts":["S"]},"method":"ping"})");
  Received ping = ReadRequest(silent->ReadBody().value_or(""));
  Answer(*silent, ping.ID, R"("pong")");
  EXPECT_EQ(c->ReadBody(), AnswerBody(R"({"id":3,"host":"s","result":"pong"})"));
  EXPECT_EQ(c->ReadBody(), Summary(8, 1, 1, 0, 0, 0));
}

TEST_F(ServerTest, ACallerThatGoesAwayCancelsItsCall) {
  StartServer();
  auto silent = Agent("s");
  auto c = Control();
  Request(*c, 1, "agents.call", R"({"method":"ping","timeout_ms":60000})");
  Received ping = ReadRequest(silent->ReadBody().value_or(""));
  EXPECT_EQ(server->Snapshot().Deadlines, 2u);  // the call's, and the clock of c's idleness
  c->Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().ControlClients == 0; }));
  EXPECT_EQ(server->Snapshot().Deadlines, 0u);
  Answer(*silent, ping.ID, R"("pong")");  // nobody waits for it now
  auto c2 = Control();
  EXPECT_THAT(Ask(*c2, 2, "agents.list"), HasSubstr(R"("hostname":"s")"));
}

TEST_F(ServerTest, RequestsThatCannotStartAreRefusedWithAReason) {
  Options o;
  o.Limits.MaxCallsPerClient = 1;
  StartServer(o);
  auto c = Control();
  // 4,097 different names, each given twice and in two letter cases.
  std::string manyHosts;
  for (int i = 0; i <= 4096; ++i) {
    std::string n = "\"web-" + std::to_string(i) + "-*\"";
    manyHosts += (i == 0 ? "" : ",") + n + "," + n + ",\"WEB-" + std::to_string(i) + "-*\"";
  }
  const struct {
    std::string Method, Params, Answer;
  } cases[] = {
      {"agents.kill", "", Failure(1, -32601, "method not found: agents.kill")},
      {"agents.call", "", Failure(1, -32602, "params is required")},
      {"agents.call", "[1]",
       Failure(1, -32602, "json: cannot decode array into value of type CallParams")},
      {"agents.call", R"({"method":"reboot"})",
       Failure(1, -32602, R"(unknown method \"reboot\": ping, system.os_info or process.scan)")},
      {"agents.call", R"({"method":"ping","timeout_ms":0})",
       Failure(1, -32602, "timeout_ms must be from 1 to 86400000")},
      {"agents.call", R"({"method":"ping"})", Failure(1, -32000, "no agent is connected")},
      {"agents.call", R"({"method":"ping","targets":{"ids":[1]}})",
       Failure(1, -32000, "no agent has the id 1")},
      {"agents.call", R"({"method":"ping","targets":{"hosts":[)" + manyHosts + "]}}",
       Failure(1, -32602,
               "targets name more than 4096 different host names and patterns (the limit of "
               "one call)")},
  };
  for (const auto& t : cases) EXPECT_EQ(Ask(*c, 1, t.Method, t.Params), t.Answer) << t.Params;

  auto web = Agent("web1");
  web->Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 0; }));
  EXPECT_THAT(
      Ask(*c, 2, "agents.call", R"({"method":"ping","targets":{"hosts":["web1"]}})"),
      StartsWith(
          R"({"id":2,"error":{"code":-32000,"message":"agent 1 (web1) is gone: it disconnected at )"));

  auto silent = Agent("s");
  Request(*c, 3, "agents.call", R"({"method":"ping"})");
  EXPECT_EQ(ReadRequest(silent->ReadBody().value_or("")).Method, "ping");
  EXPECT_EQ(Ask(*c, 4, "agents.call", R"({"method":"ping"})"),
            Failure(4, -32002, "too many calls in progress on this connection (the limit is 1)"));
}

// A control client with nothing in progress is closed once it has been
// idle for a minute; one whose call runs, or that watches and takes its
// events, stays for as long as that lasts.
TEST_F(ServerTest, AnIdleControlClientIsClosedOneThatWaitsForItsCallOrEventsStays) {
  StartServer();
  auto idle = Control();
  EXPECT_THAT(Ask(*idle, 1, "server.info"), HasSubstr(R"("result")"));
  auto watcher = Control();
  Request(*watcher, 1, "events.watch");
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Watchers == 1; }));
  auto agent = Agent("s");
  EXPECT_THAT(watcher->ReadBody().value_or(""), HasSubstr(R"("kind":"connected")"));
  auto caller = Control();
  Request(*caller, 1, "agents.call", R"({"method":"ping","timeout_ms":600000})");
  Received ping = ReadRequest(agent->ReadBody().value_or(""));
  const size_t lines = log.Lines().size();
  Advance(59999ms);
  EXPECT_EQ(server->Snapshot().ControlClients, 3u);
  Advance(1ms);
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(log.WaitFor(lines + 1));
  EXPECT_EQ(log.Lines().back(),
            "control connection dropped: idle for 1m0s with no call or watch in progress");
  Advance(5min);
  EXPECT_EQ(server->Snapshot().ControlClients, 2u);
  // The call ends; a minute later its caller, idle since, goes too.
  Answer(*agent, ping.ID, R"("pong")");
  EXPECT_EQ(caller->ReadBody(), AnswerBody(R"({"id":1,"host":"s","result":"pong"})"));
  EXPECT_EQ(caller->ReadBody(), Summary(1, 1, 1, 0, 0, 0));
  // Its writes seen done (they restart the clock of its idleness).
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().ControlBacklog == 0; }));
  Advance(59999ms);
  EXPECT_FALSE(caller->WaitClosed(0ms));
  Advance(1ms);
  EXPECT_TRUE(caller->WaitClosed());
  EXPECT_EQ(server->Snapshot().ControlClients, 1u);
  EXPECT_EQ(server->Snapshot().Watchers, 1u);
}

// A watcher that takes none of the events waiting for it is closed once a
// minute has passed without it taking any.
TEST_F(ServerTest, AWatcherThatTakesNoneOfItsEventsIsClosed) {
  StartServer();
  auto watcher = Control();
  Request(*watcher, 1, "events.watch", R"({"heartbeats":true})");
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Watchers == 1; }));
  auto agent = Agent("web1");
  std::string beat = testing::Frame(
      R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1,"client_id":")" +
      std::string(255, 'c') + R"(","load":0}})");
  // Far more than the socket takes: once the server has sent what fits,
  // what waits for the watcher stays as it is until the watcher reads.
  constexpr size_t kMore = 128 * 1024;
  for (int i = 0; i < 3000 && server->Snapshot().ControlBacklog < kMore; ++i) {
    for (int j = 0; j < 100; ++j) agent->Write(beat);
    server->Sync();
  }
  size_t last = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        size_t now = server->Snapshot().ControlBacklog;
        return std::exchange(last, now) == now && now > 0;
      },
      testing::kWait, 20ms));
  const size_t lines = log.Lines().size();
  Advance(1min);
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Watchers == 0; }));
  EXPECT_TRUE(log.WaitFor(lines + 1));
  EXPECT_THAT(log.Lines().back(),
              ::testing::MatchesRegex("control connection dropped: it took none "
                                      "of the [0-9]+ bytes waiting for it "
                                      "within 1m0s"));
}

// At the limit a client is told why, in the answer to its first request;
// root's and the socket owner's commands have places kept for them.
TEST_F(ServerTest, AtTheLimitAClientIsToldWhyAndTheOwnersCommandStillGetsIn) {
  std::atomic<bool> trusted{false};
  Options o;
  o.Limits.MaxControlClients = 2;
  o.Limits.ReservedControlClients = 1;
  o.Limits.MaxTurnedAway = 1;
  o.ControlTrusted = [&trusted](uid_t) { return trusted.load(); };
  StartServer(o);
  auto a = Control(), b = Control();
  for (auto* c : {a.get(), b.get()})
    EXPECT_THAT(Ask(*c, 1, "server.info"), HasSubstr(R"("result")"));
  auto turned = Control();
  EXPECT_EQ(Ask(*turned, 7, "server.info"),
            Failure(7, -32002, "the server is at its limit of 2 control clients"));
  EXPECT_TRUE(turned->WaitClosed());
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().TurnedAway == 0; }));
  // Root's or the owner's: in a place kept for it.
  trusted = true;
  auto owner = Control();
  EXPECT_THAT(Ask(*owner, 1, "server.info"), HasSubstr(R"("result")"));
  EXPECT_EQ(server->Snapshot().ControlClients, 3u);
  auto another = Control();
  EXPECT_EQ(Ask(*another, 2, "agents.list"),
            Failure(2, -32002,
                    "the server is at its limit of 2 control clients, and of 1 more kept for root "
                    "and the socket's owner"));
  EXPECT_TRUE(another->WaitClosed());
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().TurnedAway == 0; }));
  // While one turned away has not asked yet, the next is told at once,
  // before it asks.
  trusted = false;
  auto mute = Control();
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().TurnedAway == 1; }));
  auto hurried = Control();
  EXPECT_EQ(
      hurried->ReadBody(),
      R"({"id":null,"error":{"code":-32002,"message":"the server is at its limit of 2 control clients"},"jsonrpc":"2.0"})");
  EXPECT_TRUE(hurried->WaitClosed());
  Advance(4999ms);
  EXPECT_FALSE(mute->WaitClosed(0ms));
  Advance(1ms);
  EXPECT_TRUE(mute->WaitClosed());
  EXPECT_EQ(log.Count("refused 4 control connections: the limit of 2 is reached"), 1);
  // A place freed is a place for the next.
  a->Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().ControlClients == 2; }));
  auto next = Control();
  EXPECT_THAT(Ask(*next, 1, "server.info"), HasSubstr(R"("result")"));
}

TEST_F(ServerTest, WatchersSeeComingsAndGoingsAndHeartbeatsOnlyWhenAsked) {
  StartServer();
  auto plain = Control(), hearing = Control();
  Request(*plain, 1, "events.watch");
  Request(*hearing, 1, "events.watch", R"({"heartbeats":true})");
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Watchers == 2; }));
  auto web = Agent("web1");
  for (auto* w : {plain.get(), hearing.get()}) {
    EXPECT_THAT(
        w->ReadBody().value_or(""),
        StartsWith(
            R"({"jsonrpc":"2.0","method":"events.event","params":{"seq":1,"at":1700000000000,"kind":"connected","id":1,"host":"web1","remote_addr":"127.0.0.1:)"));
  }
  web->WriteFrame(
      R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":7,"client_id":"c1","load":0}})");
  EXPECT_THAT(hearing->ReadBody().value_or(""),
              HasSubstr(R"("seq":0,"at":1700000000000,"kind":"heartbeat","id":1,"host":"web1")"));
  web->Close();
  for (auto* w : {plain.get(), hearing.get()}) {
    EXPECT_THAT(
        w->ReadBody().value_or(""),
        HasSubstr(R"("seq":2,"at":1700000000000,"kind":"disconnected","id":1,"host":"web1")"));
  }
  auto stranger = Dial();
  EXPECT_EQ(stranger->ReadBody(), kOSInfoRequest);
  stranger->WriteFrame(R"({"id":1,"error":{"code":-32601,"message":"no"},"jsonrpc":"2.0"})");
  EXPECT_THAT(
      plain->ReadBody().value_or(""),
      HasSubstr(
          R"("seq":3,"at":1700000000000,"kind":"refused","id":0,"host":"","remote_addr":"127.0.0.1:)"));
  EXPECT_THAT(log.Lines().back(),
              ::testing::EndsWith(" refused: system.os_info failed: error -32601: no"));
  // A second watch on one connection is refused; a later watcher replays.
  EXPECT_EQ(Ask(*plain, 2, "events.watch"), Failure(2, -32002, "this connection watches already"));
  auto late = Control();
  Request(*late, 1, "events.watch", R"({"since":1})");
  EXPECT_THAT(late->ReadBody().value_or(""), HasSubstr(R"("seq":2,)"));
  EXPECT_THAT(late->ReadBody().value_or(""), HasSubstr(R"("seq":3,)"));
}

TEST_F(ServerTest, AnAgentsRequestsAreAnsweredAndItsStrayAnswersDropped) {
  StartServer();
  auto web = Agent("web1");
  web->WriteFrame(R"({"jsonrpc":"2.0","id":7,"method":"shell.exec","params":["rm"]})");
  EXPECT_EQ(
      web->ReadBody(),
      R"({"id":7,"error":{"code":-32601,"message":"method not found: shell.exec"},"jsonrpc":"2.0"})");
  web->WriteFrame(R"({"id":99,"result":"nobody asked","jsonrpc":"2.0"})");
  web->WriteFrame(R"({"jsonrpc":"2.0","method":"something.else"})");
  auto c = Control();
  Request(*c, 1, "agents.call", R"({"method":"system.os_info"})");
  Received asked = ReadRequest(web->ReadBody().value_or(""));
  Answer(*web, asked.ID, R"({"hostname":"web1","os":"linux","arch":"arm64","cpus":4})");
  EXPECT_EQ(
      c->ReadBody(),
      AnswerBody(
          R"({"id":1,"host":"web1","result":{"hostname":"web1","os":"linux","arch":"arm64","cpus":4}})"));
  EXPECT_EQ(c->ReadBody(), Summary(1, 1, 1, 0, 0, 0));
}

// One agent's odd result is that agent's error; the others' answers stand,
// and the summary counts exactly that.
TEST_F(ServerTest, AnOddResultIsThatAgentsErrorAndTheOthersStand) {
  StartServer();
  auto odd = Agent("odd");
  std::vector<std::unique_ptr<testing::Peer>> good;
  for (int i = 0; i < 5; ++i) good.push_back(Agent("good-" + std::to_string(i)));
  auto c = Control();
  Request(*c, 1, "agents.call", R"({"method":"ping","targets":{"all":true}})");
  Answer(*odd, ReadRequest(odd->ReadBody().value_or("")).ID, "null");
  EXPECT_EQ(
      c->ReadBody(),
      AnswerBody(
          R"({"id":1,"host":"odd","error":{"code":-32603,"message":"unexpected result: null, not \"pong\""}})"));
  for (auto& g : good) {
    Answer(*g, ReadRequest(g->ReadBody().value_or("")).ID, R"("pong")");
    EXPECT_THAT(c->ReadBody().value_or(""), HasSubstr(R"(,"result":"pong"})"));
  }
  EXPECT_EQ(c->ReadBody(), Summary(1, 6, 5, 1, 0, 0));
}

// An agent that cannot read its host's name says "": it is held, said so
// in its line, and reached by its id.
TEST_F(ServerTest, AnAgentWithAnEmptyHostNameIsHeldAndReachedByItsID) {
  StartServer();
  auto nameless = Agent("");
  EXPECT_TRUE(log.WaitFor(3));
  EXPECT_THAT(log.Lines().back(), StartsWith("agent 1 connected from 127.0.0.1:"));
  EXPECT_THAT(log.Lines().back(),
              ::testing::EndsWith(" with an empty host name (reach it by its id)"));
  auto c = Control();
  Request(*c, 1, "agents.call", R"({"method":"ping","targets":{"ids":[1]}})");
  Received ping = ReadRequest(nameless->ReadBody().value_or(""));
  Answer(*nameless, ping.ID, R"("pong")");
  EXPECT_EQ(c->ReadBody(), AnswerBody(R"({"id":1,"host":"","result":"pong"})"));
  EXPECT_EQ(c->ReadBody(), Summary(1, 1, 1, 0, 0, 0));
}

// Targets found a few agents a turn of the loop reach each agent once, and
// only those the set names.
TEST_F(ServerTest, TargetsFoundInSlicesReachEachNamedAgentOnce) {
  Options o;
  o.Limits.ResolveSlice = 1;  // one agent a turn
  StartServer(o);
  auto web1 = Agent("web-1"), db = Agent("db"), web2 = Agent("WEB-2"), other = Agent("x");
  auto c = Control();
  Request(*c, 1, "agents.call",
          R"({"method":"ping","targets":{"hosts":["web-*","web-?","db","web-*","DB"]}})");
  for (auto* agent : {web1.get(), db.get(), web2.get()}) {
    Received ping = ReadRequest(agent->ReadBody().value_or(""));
    EXPECT_EQ(ping.Method, "ping");
    Answer(*agent, ping.ID, R"("pong")");
    EXPECT_THAT(c->ReadBody().value_or(""), HasSubstr(R"("result":"pong")"));
  }
  EXPECT_EQ(c->ReadBody(), Summary(1, 3, 3, 0, 0, 0));
  EXPECT_EQ(other->ReadBody(kNow), std::nullopt);
}

// A client that sends many requests and reads nothing gets them answered one
// at a time as it takes the answers: while an answer waits for it, the next
// request waits too (in the server, then in the kernel), costing nothing.
TEST_F(ServerTest, ACallerThatReadsNothingIsAnsweredOneRequestAtATime) {
  StartServer();
  auto web = Agent("web1");
  auto c = Control();
  Request(*c, 1, "agents.call", R"({"method":"process.scan","params":{"rule":{"pids":[1]}}})");
  Received scan = ReadRequest(web->ReadBody().value_or(""));
  // An answer far larger than the socket holds stays waiting for the client.
  const std::string name(4 << 20, 'n');
  Answer(*web, scan.ID, ScanResult(name));
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().ControlBacklog > (1u << 20); }));
  size_t backlog = server->Snapshot().ControlBacklog;
  std::string pipelined;
  for (int i = 2; i <= 11; ++i) {
    pipelined += testing::Frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                R"(,"method":"agents.list"})");
  }
  c->Write(pipelined);
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().ControlRequestsWaiting > 0; }));
  server->Sync();
  EXPECT_EQ(server->Snapshot().ControlBacklog, backlog);  // no list answered yet
  // Once it reads, every request is answered, in order.
  EXPECT_THAT(c->ReadBody().value_or(""), HasSubstr(name));
  EXPECT_EQ(c->ReadBody(), Summary(1, 1, 1, 0, 0, 0));
  for (int i = 2; i <= 11; ++i) {
    EXPECT_THAT(c->ReadBody().value_or(""),
                StartsWith(R"({"id":)" + std::to_string(i) + R"(,"result":{"agents":[)"));
  }
  EXPECT_EQ(server->Snapshot().ControlRequestsWaiting, 0u);
}

class TLSServerTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    pkiDir = std::make_unique<testing::TempDir>();
    pki = std::make_unique<testing::TestPKI>(testing::MakeTestPKI(pkiDir->Path()));
  }
  static void TearDownTestSuite() {
    pki.reset();
    pkiDir.reset();
  }

  void StartTLS(bool requireNameMatch = false) {
    Options o;
    o.Limits.RequireNameMatch = requireNameMatch;
    StartTLS(std::move(o));
  }
  void StartTLS(Options o) {
    auto [cfg, err] = tls::ServerConfig::Load({pki->Server, pki->ServerKey, pki->CA});
    ASSERT_FALSE(err) << err.Message();
    o.TLS = std::move(cfg);
    StartServer(o);
  }

  // An agent over TLS with the client certificate (names agent-1.example,
  // *.agents.example and agent-1) that says it is `host`.
  struct TLSAgent {
    std::unique_ptr<testing::Peer> TCP;
    std::unique_ptr<rpc::Stream> Stream;
  };
  TLSAgent DialTLS(const std::string& host) {
    auto [client, err] = tls::ClientConfig::Load(
        tls::Settings{pki->CA, "", pki->Client, pki->ClientKey}, server->ListenAddr());
    EXPECT_FALSE(err) << err.Message();
    TLSAgent a{Dial(), nullptr};
    auto [stream, cerr] = client->Connect(::dup(a.TCP->FD()));  // the stream owns the copy
    EXPECT_FALSE(cerr) << cerr.Message();
    rpc::FrameReader reader(stream.get());
    rpc::FrameWriter writer(stream.get());
    EXPECT_EQ(reader.ReadFrame().Value, kOSInfoRequest);
    EXPECT_FALSE(writer.WriteFrame(R"({"id":1,"result":{"hostname":")" + host +
                                   R"(","os":"linux","arch":"arm64","cpus":2},"jsonrpc":"2.0"})"));
    a.Stream = std::move(stream);
    return a;
  }

  static inline std::unique_ptr<testing::TempDir> pkiDir;
  static inline std::unique_ptr<testing::TestPKI> pki;
};

TEST_F(TLSServerTest, AnAgentWithACertificateIsIdentifiedOthersAreRefusedWithTheReason) {
  StartTLS();
  EXPECT_EQ(log.Lines().front(), "opsconsole listening on " + server->ListenAddr() + " (TLS)");
  auto [client, err] = tls::ClientConfig::Load(
      tls::Settings{pki->CA, "", pki->Client, pki->ClientKey}, server->ListenAddr());
  ASSERT_FALSE(err) << err.Message();
  auto tcp = Dial();
  auto [stream, cerr] = client->Connect(::dup(tcp->FD()));  // the stream owns the copy
  ASSERT_FALSE(cerr) << cerr.Message();
  rpc::FrameReader reader(stream.get());
  rpc::FrameWriter writer(stream.get());
  EXPECT_EQ(reader.ReadFrame().Value, kOSInfoRequest);
  EXPECT_FALSE(writer.WriteFrame(
      R"({"id":1,"result":{"hostname":"tls1","os":"linux","arch":"arm64","cpus":2},"jsonrpc":"2.0"})"));
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 1; }));
  auto c = Control();
  std::string list = Ask(*c, 1, "agents.list");
  EXPECT_THAT(list, HasSubstr(R"("subject":"O=opsagent tests,CN=agent-1","cert_names":)"
                              R"(["agent-1.example","*.agents.example","agent-1"],)"
                              R"("name_mismatch":true,"connected_at")"));

  auto raw = Dial();
  raw->Write("GET / HTTP/1.1\r\n\r\n");  // plain text to a TLS server
  EXPECT_TRUE(raw->WaitClosed());
  auto silent = Dial();
  // Accepted, and not yet identified.
  EXPECT_TRUE(testing::WaitUntil([&] {
    Server::Counts n = server->Snapshot();
    return n.Connections == 2 && n.Unidentified == 1;
  }));
  Advance(10s);
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(log.WaitFor(5));
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr(" refused: tls handshake: "));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" refused: tls handshake not done within 10s"));
  stream->Close();
}

// The server keeps the names of each agent's certificate, and marks an
// agent whose host name is not one of them, in the list and in answers.
TEST_F(TLSServerTest, AgentsAreShownWithTheirCertificatesNamesAndMarkedWhenTheirNameIsNotOne) {
  StartTLS();
  const struct {
    std::string Host;
    bool Mismatch;
  } cases[] = {
      {"agent-1", false},         {"AGENT-1.Example", false},   {"web.agents.example", false},
      {"agent-2", true},          {"a.b.agents.example", true}, {".agents.example", true},
      {"agent-1.example.", true},
  };
  std::vector<TLSAgent> agents;
  for (const auto& c : cases) {
    agents.push_back(DialTLS(c.Host));
    EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == agents.size(); }));
  }
  auto c = Control();
  std::string list = Ask(*c, 1, "agents.list");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Host);
    std::string record =
        R"("id":)" + std::to_string(i + 1) + R"(,"hostname":")" + cases[i].Host + "\"";
    size_t at = list.find(record);
    ASSERT_NE(at, std::string::npos) << list;
    std::string rest = list.substr(at, list.find("\"connected_at\"", at) - at);
    EXPECT_THAT(rest, HasSubstr(R"("subject":"O=opsagent tests,CN=agent-1","cert_names":)"
                                R"(["agent-1.example","*.agents.example","agent-1"])"));
    EXPECT_EQ(rest.find(R"("name_mismatch":true)") != std::string::npos, cases[i].Mismatch) << rest;
  }
  // In a call's answers too (one agent that answers, so its mark shows).
  Request(*c, 2, "agents.call", R"({"targets":{"ids":[4]},"method":"ping","timeout_ms":1000})");
  rpc::FrameReader reader(agents[3].Stream.get());
  Received ping = ReadRequest(reader.ReadFrame().Value);
  EXPECT_EQ(ping.Method, "ping");
  Advance(1s);
  EXPECT_EQ(c->ReadBody(),
            AnswerBody(R"({"id":4,"host":"agent-2","name_mismatch":true,"timed_out":true})"));
  for (auto& a : agents) a.Stream->Close();
}

TEST_F(TLSServerTest, WithNameMatchRequiredAnAgentNamedOtherwiseIsRefused) {
  StartTLS(true);
  TLSAgent good = DialTLS("x.agents.example");
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 1; }));
  size_t lines = log.Lines().size();
  TLSAgent bad = DialTLS("db1");
  EXPECT_TRUE(bad.TCP->WaitClosed());
  EXPECT_TRUE(log.WaitFor(lines + 1));
  EXPECT_THAT(log.Lines().back(),
              ::testing::MatchesRegex(
                  "connection from 127\\.0\\.0\\.1:[0-9]+ refused: host name \"db1\" is not among "
                  "its certificate's names \\(\"agent-1\\.example\", \"\\*\\.agents\\.example\", "
                  "\"agent-1\"\\)"));
  EXPECT_EQ(log.Lines().size(), lines + 1);
  EXPECT_EQ(server->Snapshot().Agents, 1u);
  good.Stream->Close();
  bad.Stream->Close();
}

// The first 40 bytes of a ClientHello: the record's header (a handshake of
// 244 bytes), the message's header, the version and most of the random.
const std::string kStalledHello =
    std::string("\x16\x03\x01\x00\xf4\x01\x00\x00\xf0\x03\x03", 11) + std::string(29, 'r');

// More connections stall in their handshake than there are places for
// agents and for connections not yet identified: the oldest make room once
// they have had their time, and a certified agent still gets in.
TEST_F(TLSServerTest, StalledHandshakesBeyondEveryBoundLeaveACertifiedAgentItsPlace) {
  Options o;
  o.Limits.MaxAgents = 4;
  o.Limits.MaxUnidentified = 8;
  StartTLS(std::move(o));
  std::vector<std::unique_ptr<testing::Peer>> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(Dial());
    stalled.back()->Write(kStalledHello);
  }
  // Eight are taken in; four wait in the kernel's queue.
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Unidentified == 8; }));
  auto agent = std::async(std::launch::async, [&] { return DialTLS("agent-1"); });
  Advance(Limits().UnidentifiedGrace - 1ms);
  EXPECT_EQ(server->Snapshot().Agents, 0u);
  EXPECT_EQ(server->Snapshot().Unidentified, 8u);
  // Their grace over, the oldest go for the four and the agent.
  Advance(1ms);
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 1; }));
  TLSAgent certified = agent.get();
  ASSERT_TRUE(certified.Stream);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(stalled[i]->WaitClosed()) << i;
  for (int i = 5; i < 12; ++i) EXPECT_FALSE(stalled[i]->WaitClosed(0ms)) << i;
  EXPECT_EQ(server->Snapshot().Unidentified, 7u);
  Advance(1s);
  EXPECT_EQ(log.Count("closed 5 connections not yet identified, the oldest first: the limit of 8 "
                      "connections not yet identified is reached"),
            1);
  certified.Stream->Close();
}

// A flood of failing handshakes: the first is said at once, the rest in one
// line (and one event) a second.
TEST_F(TLSServerTest, RefusedHandshakesAreSummarisedOnceASecond) {
  StartTLS();
  auto watcher = Control();
  Request(*watcher, 1, "events.watch");
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Watchers == 1; }));
  const size_t before = log.Lines().size();
  std::vector<std::unique_ptr<testing::Peer>> raw;
  for (int i = 0; i < 20; ++i) {
    raw.push_back(Dial());
    raw.back()->Write("GET / HTTP/1.1\r\n\r\n");  // plain text to a TLS server
    EXPECT_TRUE(raw.back()->WaitClosed()) << i;
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Connections == 0; }));
  ASSERT_EQ(log.Lines().size(), before + 1);
  EXPECT_THAT(
      log.Lines().back(),
      ::testing::MatchesRegex("connection from 127\\.0\\.0\\.1:[0-9]+ refused: tls handshake: .+"));
  std::string reason = log.Lines().back().substr(log.Lines().back().find("tls handshake: ") + 15);
  Advance(1s);
  ASSERT_EQ(log.Lines().size(), before + 2);
  EXPECT_THAT(
      log.Lines().back(),
      StartsWith("refused 19 TLS handshakes in the last second: " + reason + ", e.g. 127.0.0.1:"));
  // The watcher had one event for each line.
  EXPECT_THAT(watcher->ReadBody().value_or(""),
              HasSubstr(R"("kind":"refused","id":0,"host":"","remote_addr":"127.0.0.1:)"));
  EXPECT_THAT(
      watcher->ReadBody().value_or(""),
      HasSubstr(
          R"("kind":"refused","id":0,"host":"","remote_addr":"","detail":"refused 19 TLS handshakes in the last second: )"));
  EXPECT_EQ(watcher->ReadBody(kNow), std::nullopt);
}

TEST_F(TLSServerTest, StopEndsHandshakesInProgressBeforeItReturns) {
  std::thread([] {}).join();  // a sanitizer's own thread starts with the first
  const long threadsBefore = testing::ReadProcessCounts().Threads;
  StartTLS();
  std::vector<std::unique_ptr<testing::Peer>> peers;
  for (int i = 0; i < 20; ++i) {
    peers.push_back(Dial());
    // Half of them send the start of a ClientHello and wait for the rest.
    if (i % 2 == 1) peers.back()->Write(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9));
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Connections == 20; }));
  server->Stop();
  EXPECT_EQ(testing::ReadProcessCounts().Threads, threadsBefore);
  for (auto& p : peers) EXPECT_TRUE(p->WaitClosed());
  server.reset();
}

}  // namespace
}  // namespace opsagent::server
