// End-to-end over TLS: the real binary, configured through the environment,
// against servers played by the test with throwaway certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "pkg/rpc/frame.h"
#include "pkg/sync/mutex.h"
#include "pkg/testing/agent_process.h"
#include "pkg/testing/certs.h"
#include "pkg/testing/emulation.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "pkg/tls/server.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kBinary = OPSAGENT_BINARY;

// The server's end of one TLS connection: frames read on a thread of its
// own, so that every read can give up after a timeout.
class TLSPeer {
 public:
  explicit TLSPeer(std::unique_ptr<rpc::Stream> conn) : stream(std::move(conn)) {
    reader = std::thread([this] {
      rpc::FrameReader r(stream.get());
      for (;;) {
        auto [body, err] = r.ReadFrame();
        sync::MutexLock lock(&mu);
        if (err) {
          ended = true;
          return;
        }
        frames.push_back(std::move(body));
      }
    });
  }
  ~TLSPeer() {
    (void)stream->Shutdown();
    reader.join();
  }
  Error WriteFrame(std::string_view body) {
    rpc::FrameWriter w(stream.get());
    return w.WriteFrame(body);
  }
  // The next frame that is not a heartbeat.
  std::string ReadAnswer(std::chrono::milliseconds timeout = 20s) {
    return next(
        [](const std::string& b) { return b.find("system.heartbeat") == std::string::npos; },
        timeout);
  }
  std::string ReadHeartbeat(std::chrono::milliseconds timeout = 20s) {
    return next(
        [](const std::string& b) { return b.find("system.heartbeat") != std::string::npos; },
        timeout);
  }
  // True once the agent has closed the connection.
  bool WaitEnded(std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [this] {
          sync::MutexLock lock(&mu);
          return ended;
        },
        timeout, 10ms);
  }

 private:
  std::string next(const std::function<bool(const std::string&)>& want,
                   std::chrono::milliseconds timeout) {
    std::string found;
    WaitUntil(
        [&] {
          sync::MutexLock lock(&mu);
          while (!frames.empty()) {
            std::string b = std::move(frames.front());
            frames.pop_front();
            if (want(b)) {
              found = std::move(b);
              return true;
            }
          }
          return false;
        },
        timeout, 10ms);
    return found;
  }

  std::unique_ptr<rpc::Stream> stream;
  std::thread reader;
  sync::Mutex mu;
  std::deque<std::string> frames GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
};

class AgentTLSTest : public PKITest {
 protected:
  static std::vector<std::string> Env(bool withCert) {
    std::vector<std::string> env{"OPSAGENT_TLS_CA=" + pki->CA};
    if (withCert) {
      env.push_back("OPSAGENT_TLS_CERT=" + pki->Client);
      env.push_back("OPSAGENT_TLS_KEY=" + pki->ClientKey);
    }
    return env;
  }

  static std::shared_ptr<tls::ServerConfig> Server(const std::string& cert, const std::string& key,
                                                   const std::string& clientCA = "") {
    auto [cfg, err] = tls::ServerConfig::Load({cert, key, clientCA});
    EXPECT_FALSE(err) << err.Message();
    return cfg;
  }

  // Accepts one agent on `listener` and shakes hands.
  static Result<tls::ServerConfig::Accepted> Accept(TcpServer& listener,
                                                    const tls::ServerConfig& cfg) {
    int fd = listener.Accept(20s);
    if (fd < 0) return {{}, Error::New("no agent came")};
    return cfg.Accept(fd, 10s);
  }

  // An agent with TLS on and no certificate of its own, and its first
  // connection to a server with the trusted certificate.
  struct Session {
    TcpServer Listener;
    std::shared_ptr<tls::ServerConfig> Config = Server(pki->Server, pki->ServerKey);
    AgentProcess Agent{{kBinary, "-server", "localhost:" + std::to_string(Listener.Port())},
                       Env(false)};
    Result<tls::ServerConfig::Accepted> First = Accept(Listener, *Config);
  };
};

TEST_F(AgentTLSTest, ScanHeartbeatAndRedialOverTLS) {
  Session s;
  auto& [listener, server, agent, first] = s;
  auto& [a, err] = first;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a.Subject, "");
  auto peer = std::make_unique<TLSPeer>(std::move(a.Stream));
  ASSERT_TRUE(agent.WaitMessage("Connected to server", 10s));

  ASSERT_FALSE(peer->WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  EXPECT_EQ(peer->ReadAnswer(), R"({"id":1,"result":"pong","jsonrpc":"2.0"})");
  ASSERT_FALSE(peer->WriteFrame(
      R"({"jsonrpc":"2.0","id":2,"method":"process.scan","params":{"rule":{"pids":[)" +
      std::to_string(agent.Pid()) + "]}}}"));
  std::string scan = peer->ReadAnswer();
  // Under emulation the kernel names the emulator's process, not the agent.
  const std::string name = emulation::kEmulated ? "qemu-aarch64" : "opsagent";
  EXPECT_THAT(scan, HasSubstr(R"({"id":2,"result":{"processes":[{"pid":)" +
                              std::to_string(agent.Pid()) + R"(,"name":")" + name + R"(")"));
  // Its own connection is listed, with the port it dialled.
  EXPECT_THAT(scan, HasSubstr(R"("remoteaddr":{"ip":"127.0.0.1","port":)" +
                              std::to_string(listener.Port()) + R"(},"status":"ESTABLISHED")"));
  EXPECT_THAT(peer->ReadHeartbeat(), HasSubstr(R"("client_id":"cli-client-1")"));

  // The wire inside the tunnel is unchanged: the exact lines of a lost
  // connection, then a new handshake after the 1 s pause.
  auto lost = Clock::now();
  peer.reset();
  ASSERT_TRUE(agent.WaitMessage("Disconnected from server", 10s));
  auto [again, aerr] = Accept(listener, *server);
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_GE(Clock::now() - lost, 900ms);
  TLSPeer peer2(std::move(again.Stream));
  ASSERT_FALSE(peer2.WriteFrame(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
  EXPECT_EQ(peer2.ReadAnswer(), R"({"id":3,"result":"pong","jsonrpc":"2.0"})");
  EXPECT_EQ(agent.Stderr().find("protocol error"), std::string::npos) << agent.Stderr();
  ASSERT_TRUE(agent.WaitSignalsCaught(10s));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0);
}

// Every verification failure is a failed dial with its reason, then the
// usual retry 5 s later. The cases run side by side.
TEST_F(AgentTLSTest, VerificationFailuresAreFailedDials) {
  struct Case {
    std::string Cert, Key, Host, Reason;
  } cases[] = {
      {pki->Untrusted, pki->UntrustedKey, "localhost", "certificate signed by unknown authority"},
      {pki->OtherName, pki->OtherNameKey, "localhost",
       "certificate is not valid for name \"localhost\""},
      {pki->OtherName, pki->OtherNameKey, "127.0.0.1",
       "certificate is not valid for IP address \"127.0.0.1\""},
      {pki->Expired, pki->ExpiredKey, "localhost", "certificate has expired"},
  };
  // Emulated handshakes are slow: there the cases run one after another.
  const auto policy = emulation::kEmulated ? std::launch::deferred : std::launch::async;
  std::vector<std::future<void>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(policy, [&c] {
      TcpServer listener;
      auto server = Server(c.Cert, c.Key);
      std::string addr = c.Host + ":" + std::to_string(listener.Port());
      AgentProcess agent({kBinary, "-server", addr}, Env(false));
      std::string line = "Failed to connect to server: tls handshake with 127.0.0.1:" +
                         std::to_string(listener.Port()) + ": " + c.Reason + ". Retrying in 5s...";
      for (int attempt = 1; attempt <= 2; ++attempt) {
        auto [a, err] = Accept(listener, *server);
        EXPECT_TRUE(err) << c.Reason;
        EXPECT_TRUE(agent.WaitMessage(line, 10s, attempt)) << agent.Stderr();
      }
      auto msgs = agent.Messages();
      EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Connecting to server at " + addr + "..."), 2);
      EXPECT_EQ(agent.Stderr().find("Connected to server"), std::string::npos);
    }));
  }
  for (auto& r : runs) r.get();
}

TEST_F(AgentTLSTest, MutualTLSRequired) {
  TcpServer listener;
  auto server = Server(pki->Server, pki->ServerKey, pki->CA);
  {
    AgentProcess agent({kBinary, "-server", "localhost:" + std::to_string(listener.Port())},
                       Env(false));
    auto [a, err] = Accept(listener, *server);
    ASSERT_TRUE(err);
    EXPECT_TRUE(agent.WaitMessage(
        "Failed to connect to server: tls handshake with 127.0.0.1:" +
            std::to_string(listener.Port()) +
            ": the server asked for a client certificate and none is set (OPSAGENT_TLS_CERT, "
            "OPSAGENT_TLS_KEY): tlsv13 alert certificate required. Retrying in 5s...",
        10s))
        << agent.Stderr();
  }
  AgentProcess agent({kBinary, "-server", "localhost:" + std::to_string(listener.Port())},
                     Env(true));
  auto [a, err] = Accept(listener, *server);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a.Subject, "O=opsagent tests,CN=agent-1");
  TLSPeer peer(std::move(a.Stream));
  ASSERT_FALSE(peer.WriteFrame(R"({"jsonrpc":"2.0","id":"m","method":"ping"})"));
  EXPECT_EQ(peer.ReadAnswer(), R"({"id":"m","result":"pong","jsonrpc":"2.0"})");
  EXPECT_TRUE(agent.WaitMessage("Connected to server", 1s));
}

// A plain server met by a TLS agent, and a TLS server met by a plain agent:
// neither ever serves a request.
TEST_F(AgentTLSTest, PlainAndTLSDoNotMix) {
  {
    TcpServer listener;
    AgentProcess agent({kBinary, "-server", "localhost:" + std::to_string(listener.Port())},
                       Env(false));
    Peer plain(listener.Accept(10s));
    ASSERT_TRUE(plain.Ok());
    // What a plain server says first: a request the agent must never read.
    plain.WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_TRUE(agent.WaitMessage(
        "Failed to connect to server: tls handshake with 127.0.0.1:" +
            std::to_string(listener.Port()) +
            ": the server does not speak TLS (it sent plain text: wrong version number). Retrying "
            "in 5s...",
        10s))
        << agent.Stderr();
    EXPECT_TRUE(plain.WaitClosed(5s));
    EXPECT_EQ(agent.Stderr().find("Received ping"), std::string::npos);
  }
  TcpServer listener;
  auto server = Server(pki->Server, pki->ServerKey);
  AgentProcess agent({kBinary, "-server", "127.0.0.1:" + std::to_string(listener.Port())});
  auto handshake = std::async(std::launch::async, [&] { return Accept(listener, *server); });
  // The plain agent is connected as far as it knows; its first heartbeat is
  // no TLS handshake, and the server hangs up.
  ASSERT_TRUE(agent.WaitMessage("Connected to server", 10s));
  auto [a, err] = handshake.get();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("tls handshake: "));
  EXPECT_TRUE(agent.WaitMessage("Disconnected from server", 10s)) << agent.Stderr();
}

// The largest body the agent reads arrives whole through the tunnel and is
// answered; one byte more ends the connection as it would in the clear.
TEST_F(AgentTLSTest, LargestFrame) {
  Session s;
  ASSERT_FALSE(s.First.Err) << s.First.Err.Message();
  AgentProcess& agent = s.Agent;
  TLSPeer peer(std::move(s.First.Value.Stream));
  const std::string head = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  std::string body =
      head + std::string(rpc::kMaxBodyLength - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), rpc::kMaxBodyLength);
  ASSERT_FALSE(peer.WriteFrame(body));
  EXPECT_EQ(peer.ReadAnswer(60s), R"({"id":9,"result":"pong","jsonrpc":"2.0"})");
  body.insert(head.size(), "x");
  // The agent hangs up after the header, so the write may fail.
  (void)peer.WriteFrame(body);
  EXPECT_TRUE(peer.WaitEnded(60s));
  EXPECT_TRUE(agent.WaitMessage("Disconnected from server", 10s));
  EXPECT_THAT(agent.Stderr(), HasSubstr("protocol error: "));
}

// Settings that cannot work end the agent at start, like a bad option: one
// line on standard error and status 2.
TEST_F(AgentTLSTest, StartUpErrors) {
  std::string missing = dir->Path() + "/missing.pem";
  // The client's key, readable by every user.
  std::string openKey = dir->Path() + "/open-key.pem";
  std::filesystem::copy_file(pki->ClientKey, openKey,
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(openKey.c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> Env;
    std::string Line;
  } cases[] = {
      {{"OPSAGENT_TLS_CA=" + missing},
       "OPSAGENT_TLS_CA " + missing + ": open: no such file or directory"},
      {{"OPSAGENT_TLS_CA=" + pki->ServerKey},
       "OPSAGENT_TLS_CA " + pki->ServerKey + ": no PEM certificate found"},
      {{"OPSAGENT_TLS_CA=" + pki->CA, "OPSAGENT_TLS_CERT=" + pki->Client},
       "OPSAGENT_TLS_CERT is set without OPSAGENT_TLS_KEY"},
      {{"OPSAGENT_TLS_CA=" + pki->CA, "OPSAGENT_TLS_KEY=" + pki->ClientKey},
       "OPSAGENT_TLS_KEY is set without OPSAGENT_TLS_CERT"},
      {{"OPSAGENT_TLS_CERT=" + pki->Client, "OPSAGENT_TLS_KEY=" + pki->ClientKey},
       "OPSAGENT_TLS_CERT is set without OPSAGENT_TLS_CA"},
      {{"OPSAGENT_TLS_CA=" + pki->CA, "OPSAGENT_TLS_CERT=" + pki->Client,
        "OPSAGENT_TLS_KEY=" + pki->ServerKey},
       "OPSAGENT_TLS_KEY " + pki->ServerKey + ": the key does not belong to the certificate in " +
           pki->Client},
      {{"OPSAGENT_TLS_CA=" + pki->CA, "OPSAGENT_TLS_CERT=" + pki->Client,
        "OPSAGENT_TLS_KEY=" + pki->Client},
       "OPSAGENT_TLS_KEY " + pki->Client + ": no PEM private key found"},
      {{"OPSAGENT_TLS_CA=" + pki->CA, "OPSAGENT_TLS_CERT=" + pki->Client,
        "OPSAGENT_TLS_KEY=" + openKey},
       "OPSAGENT_TLS_KEY " + openKey +
           ": other users may read this private key (mode 0644): chmod 600 " + openKey},
  };
  for (const Case& c : cases) {
    AgentProcess agent({kBinary, "-server", "localhost:1"}, c.Env);
    EXPECT_EQ(agent.Wait(10s), 2) << c.Line;
    EXPECT_EQ(agent.Stderr(), c.Line + "\n");
  }
}

}  // namespace
}  // namespace opsagent::testing
