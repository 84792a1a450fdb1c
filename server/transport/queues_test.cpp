// What the server queues for agents: one request's params held once,
// shared by every agent's queue, and written as the pieces of each agent's
// frame, byte for byte what the request's one encoder writes; and the bytes
// queued for all agents together held under their bound, a request that
// would pass it refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/rpc/message.h"
#include "pkg/testing/certs.h"
#include "pkg/tls/client.h"
#include "pkg/tls/server.h"
#include "server/core/request.h"
#include "server/transport/server_fixture.h"

namespace opsagent::server {
namespace {

using ::testing::HasSubstr;

// Call params of a process.scan of every agent whose rule carries `bytes`
// bytes of `fill`.
std::string ScanParams(size_t bytes, char fill) {
  return R"({"rule":{"cmd_line_rules":[{"process_name":")" + std::string(bytes, fill) + R"("}]}})";
}

std::string CallRequest(const std::string& scanParams) {
  return R"({"targets":{"all":true},"method":"process.scan","params":)" + scanParams +
         R"(,"timeout_ms":600000})";
}

// The frame an agent got for request `id` before requests were written in
// pieces: the whole message encoded at once, with the params as the server
// checks and writes them.
std::string EncodedAtOnce(uint64_t id, const std::string& method,
                          const std::optional<std::string>& scanParams) {
  control::CallParams p;
  p.Method = method;
  p.Params = scanParams;
  auto [req, err] = PrepareRequest(p);
  EXPECT_FALSE(err) << err.Message();
  json::Any params;
  if (req.Params) params = json::RawText{*req.Params};
  return testing::Frame(rpc::EncodeRequest(id, method, params).Value);
}

TEST(RequestTextTest, TheTextAroundTheParamsIsTheOneEncodersOwn) {
  for (const char* method : {"ping", "process.scan", "a \"quoted\" <name>\n"}) {
    for (uint64_t id : {uint64_t{0}, uint64_t{7}, UINT64_MAX}) {
      std::string params = R"({"rule":{"pids":[1,2]}})";
      EXPECT_EQ(rpc::EncodeRequestBeforeParams(id, method) + params +
                    std::string(rpc::kRequestAfterParams),
                rpc::EncodeRequest(id, method, json::RawText{params}).Value)
          << method << " " << id;
    }
  }
}

class AgentQueuesTest : public ServerTest {};

TEST_F(AgentQueuesTest, ARequestIsHeldOnceForEveryAgentAndTheQueuesStayUnderTheirBound) {
  constexpr size_t kAgents = 6;
  constexpr size_t kParams = 900 * 1024;
  constexpr size_t kBound = 6 * 1024 * 1024;
  Options o;
  o.Limits.AgentQueueBytes = kBound;
  o.Limits.AgentOutputBytes = 64 * 1024 * 1024;
  StartServer(o);
  std::vector<std::unique_ptr<testing::Peer>> agents;
  // Agents that read nothing for now, with little room in their kernel: it
  // takes about 3 MB for each (its send buffer grows to that), the rest
  // waits in the server.
  for (size_t i = 0; i < kAgents; ++i) agents.push_back(Agent("q" + std::to_string(i), 4096));
  auto c = Control();
  // Requests to every agent until one would pass the bound.
  std::vector<std::string> sent;
  std::string refusal;
  Server::Counts s;
  for (int id = 1; id <= 14 && refusal.empty(); ++id) {
    std::string params = ScanParams(kParams, static_cast<char>('a' + id));
    Request(*c, id, "agents.call", CallRequest(params));
    Request(*c, 100 + id, "server.info");  // answered once the call has started, or been refused
    std::string first = c->ReadBody().value_or("");
    s = server->Snapshot();
    if (first.rfind(R"({"id":)" + std::to_string(id) + ",", 0) == 0) {
      refusal = first;
      EXPECT_TRUE(c->ReadBody().has_value());
      break;
    }
    sent.push_back(params);
    EXPECT_LE(s.AgentQueueBytes, kBound);
    EXPECT_LE(s.AgentQueueBuffers, kBound) << "the queues' buffers pass the bound";
  }
  EXPECT_THAT(refusal,
              HasSubstr(R"("code":-32002,"message":"the server's queues for agents are full: )"));
  ASSERT_GE(sent.size(), 5u);
  // Nothing of the refused request was queued; what is, copied for every
  // agent, would have taken several times the bound.
  EXPECT_EQ(server->Snapshot().AgentQueueBytes, s.AgentQueueBytes);
  EXPECT_GT(s.AgentQueueBytes + kParams, kBound);
  EXPECT_GT(kAgents * (sent.size() * kParams - 3'000'000), 3 * kBound);
  // Every agent gets, byte for byte, the frames the whole message encoded
  // at once would have made (its first request was system.os_info).
  for (auto& a : agents) {
    for (size_t i = 0; i < sent.size(); ++i) {
      std::optional<std::string> got = a->ReadFrame();
      EXPECT_TRUE(got == EncodedAtOnce(i + 2, "process.scan", sent[i]))
          << "request " << i + 2 << ": " << (got ? got->substr(0, 120) : "nothing");
    }
  }
  EXPECT_TRUE(testing::WaitUntil([&] {
    Server::Counts after = server->Snapshot();
    return after.AgentQueueBytes == 0 && after.AgentQueueBuffers == 0;
  }));
}

// An agent that reads is not taken for one that does not because two large
// requests were queued for it at once (the agent's bound counts what waits
// behind the frame being written; one that stops reading is still dropped,
// see AnAgentThatStopsReadingIsDroppedWhileACallToAnotherCompletes).
TEST_F(AgentQueuesTest, TwoLargeRequestsQueuedAtOnceDoNotDropAnAgentThatReads) {
  // Both calls arrive in one read of the control socket, so both requests
  // are queued in one turn of the loop, before the first is written.
  constexpr size_t kParams = 25 * 1024;
  Options o;
  o.Limits.AgentOutputBytes = 30 * 1024;
  StartServer(o);
  auto a = Agent("two");
  auto c = Control();
  std::string calls;
  for (int id : {1, 2}) {
    calls += testing::Frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                            R"(,"method":"agents.call","params":)" +
                            CallRequest(ScanParams(kParams, static_cast<char>('a' + id))) + "}");
  }
  c->Write(calls);
  for (int i = 0; i < 2; ++i) {
    Received r = ReadRequest(a->ReadBody().value_or(""));
    ASSERT_EQ(r.Method, "process.scan");
    Answer(*a, r.ID, R"({"processes":null})");
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(c->ReadBody().value_or(""), HasSubstr(R"("host":"two","result":)"));
    EXPECT_THAT(c->ReadBody().value_or(""), HasSubstr(R"("targeted":1,"answered":1,)"));
  }
  EXPECT_EQ(server->Snapshot().Agents, 1u);
}

TEST_F(AgentQueuesTest, ARequestWithoutParamsIsTheSameFrameAsEver) {
  StartServer();
  auto a = Agent("p1");
  auto c = Control();
  Request(*c, 1, "agents.call", R"({"method":"ping"})");
  EXPECT_EQ(a->ReadFrame(), EncodedAtOnce(2, "ping", std::nullopt));
  Request(*c, 2, "agents.call", R"({"method":"system.os_info"})");
  EXPECT_EQ(a->ReadFrame(), EncodedAtOnce(3, "system.os_info", std::nullopt));
}

// Over TLS, where the small pieces of a frame are copied together and the
// shared params written from where they are.
class TLSAgentQueuesTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    pkiDir = std::make_unique<testing::TempDir>();
    pki = std::make_unique<testing::TestPKI>(testing::MakeTestPKI(pkiDir->Path()));
  }
  static void TearDownTestSuite() {
    pki.reset();
    pkiDir.reset();
  }

  // The next `n` bytes of `s`.
  static std::string ReadBytes(rpc::Stream& s, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto [k, err] = s.Read(out.data() + got, n - got);
      if (err || k == 0) break;
      got += k;
    }
    out.resize(got);
    return out;
  }

  static inline std::unique_ptr<testing::TempDir> pkiDir;
  static inline std::unique_ptr<testing::TestPKI> pki;
};

TEST_F(TLSAgentQueuesTest, EveryAgentGetsTheFrameAsItWasEncodedAtOnce) {
  auto [cfg, err] = tls::ServerConfig::Load({pki->Server, pki->ServerKey, pki->CA});
  ASSERT_FALSE(err) << err.Message();
  Options o;
  o.TLS = std::move(cfg);
  StartServer(o);
  struct TLSAgent {
    std::unique_ptr<testing::Peer> TCP;
    std::unique_ptr<rpc::Stream> Stream;
  };
  std::vector<TLSAgent> agents;
  for (int i = 0; i < 2; ++i) {
    auto [client, cerr] = tls::ClientConfig::Load(
        tls::Settings{pki->CA, "", pki->Client, pki->ClientKey}, server->ListenAddr());
    ASSERT_FALSE(cerr) << cerr.Message();
    TLSAgent a{Dial(), nullptr};
    auto [stream, serr] = client->Connect(::dup(a.TCP->FD()));  // the stream owns the copy
    ASSERT_FALSE(serr) << serr.Message();
    rpc::FrameReader reader(stream.get());
    rpc::FrameWriter writer(stream.get());
    EXPECT_EQ(reader.ReadFrame().Value, kOSInfoRequest);
    EXPECT_FALSE(writer.WriteFrame(R"({"id":1,"result":{"hostname":"t)" + std::to_string(i) +
                                   R"(","os":"linux","arch":"arm64","cpus":2},"jsonrpc":"2.0"})"));
    a.Stream = std::move(stream);
    agents.push_back(std::move(a));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 2; }));
  auto c = Control();
  const std::string large = ScanParams(100 * 1024, 'z');
  Request(*c, 1, "agents.call", CallRequest(large));
  Request(*c, 2, "agents.call", R"({"targets":{"all":true},"method":"ping"})");
  for (TLSAgent& a : agents) {
    std::string scan = EncodedAtOnce(2, "process.scan", large);
    EXPECT_TRUE(ReadBytes(*a.Stream, scan.size()) == scan);
    std::string ping = EncodedAtOnce(3, "ping", std::nullopt);
    EXPECT_EQ(ReadBytes(*a.Stream, ping.size()), ping);
  }
}

}  // namespace
}  // namespace opsagent::server
