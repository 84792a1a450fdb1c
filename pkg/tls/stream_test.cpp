// Handshakes of the agent's side against servers over loopback TCP, with the
// throwaway certificates of MakeTestPKI, and data through the streams.
#include "pkg/tls/stream.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "pkg/rpc/frame.h"
#include "pkg/testing/certs.h"
#include "pkg/testing/tcp_server.h"
#include "pkg/tls/client.h"
#include "pkg/tls/handshake.h"
#include "pkg/tls/pem.h"
#include "pkg/tls/server.h"

namespace opsagent::tls {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TLS server built on OpenSSL directly, so the agent's side meets a peer
// that is not its own code, with a version cap of choice.
struct RawServer {
  std::string Cert, Key, ClientCA;
  int MaxVersion = 0;
  // After a handshake: 0 serves, 1 closes at once, 2 resets at once.
  int HangUp = 0;

  // Accepts one connection and handshakes; then writes `greeting` (if any)
  // and holds the connection until the client closes it.
  void Serve(testing::TcpServer* listener, std::string greeting) const {
    int fd = listener->Accept(10s);
    ASSERT_GE(fd, 0);
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), Cert.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), Key.c_str(), SSL_FILETYPE_PEM), 1);
    if (MaxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), MaxVersion);
    if (!ClientCA.empty()) {
      ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), ClientCA.c_str(), nullptr), 1);
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    auto [ssl, err] = NewSSL(ctx.get(), fd);
    ASSERT_FALSE(err);
    StepOutcome out = RunStep(
        ssl.get(), fd, Clock::now() + 10s, [](SSL* s, void*) { return SSL_accept(s); }, nullptr);
    ERR_clear_error();
    if (out.Ok && HangUp != 0) {
      linger reset{1, 0};
      if (HangUp == 2) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
      return;
    }
    if (out.Ok) {
      TLSStream stream(std::move(ssl), fd);
      // The agent may have hung up already (it has what it needs).
      if (!greeting.empty()) (void)stream.Write(greeting);
      char b[64];
      while (stream.Read(b, sizeof b).Value > 0) {
      }
      return;
    }
    ::close(fd);
  }
};

class HandshakeTest : public testing::PKITest {
 protected:
  // The agent's configuration: trusts CA, verifies `name` (or the address's
  // host), with the client certificate when `cert` is set.
  static std::shared_ptr<ClientConfig> Agent(const std::string& addr, const std::string& name = "",
                                             const std::string& cert = "",
                                             const std::string& key = "") {
    Settings s{pki->CA, name, cert, key};
    auto [cfg, err] = ClientConfig::Load(s, addr);
    EXPECT_FALSE(err) << err.Message();
    return cfg;
  }

  // Handshakes `agent` with `server`; returns the agent's error text ("" on
  // success).
  static std::string Meet(const ClientConfig& agent, const RawServer& server,
                          const std::string& greeting = "hello") {
    testing::TcpServer listener;
    std::thread t([&] { server.Serve(&listener, greeting); });
    auto [stream, err] = agent.Connect(ConnectTo(listener.Port()), 10s);
    std::string text = err ? err.Message() : "";
    stream.reset();  // closes, which ends the server's thread
    t.join();
    return text;
  }
};

TEST_F(HandshakeTest, VerifiesTheChainTheNameAndTheDates) {
  struct Case {
    const char* What;
    std::string Cert, Key;
    std::string Addr, Name;
    std::string Error;  // "" for success
  } cases[] = {
      {"trusted, by name", pki->Server, pki->ServerKey, "localhost:1", "", ""},
      {"trusted, by IPv4", pki->Server, pki->ServerKey, "127.0.0.1:1", "", ""},
      {"trusted, name set", pki->Server, pki->ServerKey, "10.9.9.9:1", "localhost", ""},
      {"unknown authority", pki->Untrusted, pki->UntrustedKey, "localhost:1", "",
       "certificate signed by unknown authority"},
      {"other name", pki->OtherName, pki->OtherNameKey, "localhost:1", "",
       "certificate is not valid for name \"localhost\""},
      {"other name, by IP", pki->OtherName, pki->OtherNameKey, "127.0.0.1:1", "",
       "certificate is not valid for IP address \"127.0.0.1\""},
      {"IP not in the certificate", pki->Server, pki->ServerKey, "localhost:1", "10.1.2.3",
       "certificate is not valid for IP address \"10.1.2.3\""},
      {"a name is not an IP", pki->Server, pki->ServerKey, "x:1", "127.0.0.2",
       "certificate is not valid for IP address \"127.0.0.2\""},
      {"expired", pki->Expired, pki->ExpiredKey, "localhost:1", "", "certificate has expired"},
  };
  for (const Case& c : cases) {
    for (int version : {0, TLS1_2_VERSION}) {
      auto agent = Agent(c.Addr, c.Name);
      ASSERT_NE(agent, nullptr);
      std::string got = Meet(*agent, RawServer{c.Cert, c.Key, "", version, 0});
      if (c.Error.empty()) {
        EXPECT_EQ(got, "") << c.What;
      } else {
        EXPECT_THAT(got, HasSubstr(c.Error)) << c.What << " " << version;
        EXPECT_THAT(got, HasSubstr("tls handshake with 127.0.0.1:")) << c.What;
      }
    }
  }
}

TEST_F(HandshakeTest, MutualTLS) {
  RawServer mutual{pki->Server, pki->ServerKey, pki->CA};
  for (int version : {0, TLS1_2_VERSION}) {
    mutual.MaxVersion = version;
    SCOPED_TRACE(version);
    // TLS 1.3 refuses only after the handshake: an alert follows it.
    EXPECT_THAT(Meet(*Agent("localhost:1"), mutual, ""),
                HasSubstr("the server asked for a client certificate and none is set "
                          "(OPSAGENT_TLS_CERT, OPSAGENT_TLS_KEY)"));
    EXPECT_THAT(Meet(*Agent("localhost:1", "", pki->Stranger, pki->StrangerKey), mutual, ""),
                HasSubstr("the server refused the client certificate"));
    EXPECT_EQ(Meet(*Agent("localhost:1", "", pki->Client, pki->ClientKey), mutual, ""), "");
    EXPECT_EQ(Meet(*Agent("localhost:1", "", pki->Client, pki->ClientKey), mutual, "hi"), "");
  }
  // A server that does not ask takes an agent with a certificate as well.
  EXPECT_EQ(Meet(*Agent("localhost:1", "", pki->Client, pki->ClientKey),
                 RawServer{pki->Server, pki->ServerKey, "", 0, 0}),
            "");
}

TEST_F(HandshakeTest, APlainServerIsNamedAsSuch) {
  auto agent = Agent("localhost:1");
  {
    // A plain server that speaks first: its frame is no TLS record.
    testing::TcpServer listener;
    std::thread t([&] {
      int fd = listener.Accept(10s);
      const std::string frame =
          "Content-Length: 40\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
      (void)!::write(fd, frame.data(), frame.size());
      char b[512];
      while (::read(fd, b, sizeof b) > 0) {
      }
      ::close(fd);
    });
    auto [stream, err] = agent->Connect(ConnectTo(listener.Port()), 10s);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("the server does not speak TLS"));
    t.join();
  }
  {
    // A plain server that waits for a request: the handshake gives up.
    testing::TcpServer listener;
    int fd = ConnectTo(listener.Port());
    int accepted = listener.Accept(10s);
    auto start = Clock::now();
    auto [stream, err] = agent->Connect(fd, 300ms);
    EXPECT_GE(Clock::now() - start, 300ms);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("no answer within 300ms (does the server speak TLS?)"));
    ::close(accepted);
  }
  {
    // A server that hangs up at once.
    testing::TcpServer listener;
    int fd = ConnectTo(listener.Port());
    ::close(listener.Accept(10s));
    auto [stream, err] = agent->Connect(fd, 10s);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("tls handshake with 127.0.0.1:"));
  }
}

// A server that asks for a certificate and hangs up right after the
// handshake has accepted the agent as far as it can tell: the connection is
// made, and its first read reports the end as a plain one would.
TEST_F(HandshakeTest, HangUpRightAfterAMutualHandshake) {
  for (int version : {0, TLS1_2_VERSION}) {
    for (int hangUp : {1, 2}) {
      SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(hangUp));
      testing::TcpServer listener;
      RawServer server{pki->Server, pki->ServerKey, pki->CA, version, hangUp};
      std::thread t([&] { server.Serve(&listener, ""); });
      auto agent = Agent("localhost:1", "", pki->Client, pki->ClientKey);
      auto [stream, err] = agent->Connect(ConnectTo(listener.Port()), 10s);
      t.join();
      ASSERT_FALSE(err) << err.Message();
      char b[16];
      auto [n, rerr] = stream->Read(b, sizeof b);
      EXPECT_EQ(n, 0u);
      if (hangUp == 1) {
        EXPECT_FALSE(rerr) << rerr.Message();
      } else if (rerr) {
        EXPECT_EQ(rerr.Message(), "read: connection reset by peer");
      }
    }
  }
}

// The console's side: its certificate, the agent's subject, and agents
// without a certificate refused when it asks for one.
TEST_F(HandshakeTest, ServerConfigRequiresAndReportsAgentCertificates) {
  auto loaded = ServerConfig::Load({pki->Server, pki->ServerKey, pki->CA});
  ASSERT_FALSE(loaded.Err) << loaded.Err.Message();
  std::shared_ptr<ServerConfig> server = loaded.Value;
  struct Case {
    std::string Cert, Key;
    std::string Subject;  // "" when refused
  } cases[] = {
      {pki->Client, pki->ClientKey, "O=opsagent tests,CN=agent-1"},
      {"", "", ""},
      {pki->Stranger, pki->StrangerKey, ""},
  };
  for (const Case& c : cases) {
    testing::TcpServer listener;
    auto accepted =
        std::async(std::launch::async, [&] { return server->Accept(listener.Accept(10s), 10s); });
    auto agent = Agent("localhost:1", "", c.Cert, c.Key);
    auto [stream, cerr] = agent->Connect(ConnectTo(listener.Port()), 10s);
    auto [a, aerr] = accepted.get();
    if (c.Subject.empty()) {
      EXPECT_TRUE(cerr);
      ASSERT_TRUE(aerr);
      EXPECT_THAT(aerr.Message(), HasSubstr("tls handshake: "));
    } else {
      ASSERT_FALSE(cerr) << cerr.Message();
      ASSERT_FALSE(aerr) << aerr.Message();
      EXPECT_EQ(a.Subject, c.Subject);
    }
  }
  auto [noFile, nerr] = ServerConfig::Load({pki->Server, pki->ClientKey, ""});
  ASSERT_TRUE(nerr);
  EXPECT_THAT(nerr.Message(),
              HasSubstr("-tls-key " + pki->ClientKey + ": the key does not belong"));
}

// Frames of the largest size cross in both directions at once: reads and
// writes of one stream share the SSL object without blocking each other.
TEST_F(HandshakeTest, LargestFramesBothWaysAtOnce) {
  auto loaded = ServerConfig::Load({pki->Server, pki->ServerKey, ""});
  ASSERT_FALSE(loaded.Err);
  std::shared_ptr<ServerConfig> server = loaded.Value;
  testing::TcpServer listener;
  auto accepted =
      std::async(std::launch::async, [&] { return server->Accept(listener.Accept(10s), 10s); });
  auto connected = Agent("localhost:1")->Connect(ConnectTo(listener.Port()), 10s);
  ASSERT_FALSE(connected.Err) << connected.Err.Message();
  std::unique_ptr<rpc::Stream> client = std::move(connected.Value);
  auto [a, aerr] = accepted.get();
  ASSERT_FALSE(aerr);
  std::unique_ptr<rpc::Stream> served = std::move(a.Stream);
  const std::string body(rpc::kMaxBodyLength, 'x');
  auto pump = [&body](rpc::Stream* from, rpc::Stream* to) {
    std::thread writer([&] {
      rpc::FrameWriter w(from);
      EXPECT_FALSE(w.WriteFrame(body));
    });
    rpc::FrameReader r(to);
    auto [got, rerr] = r.ReadFrame();
    writer.join();
    EXPECT_FALSE(rerr) << rerr.Message();
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
  };
  std::thread there([&] { pump(client.get(), served.get()); });
  pump(served.get(), client.get());
  there.join();
  // Shutdown wakes a blocked read, which then sees the end of the stream.
  auto reading = std::async(std::launch::async, [&] {
    char b[16];
    return client->Read(b, sizeof b);
  });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(client->Shutdown());
  auto [n, rerr] = reading.get();
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(rerr);
  EXPECT_TRUE(client->Write("more"));
}

// A read blocked on an idle connection while one thread shuts the stream
// down and another closes it: the read wakes (at the end of the stream, or
// failing), both return, and later
// reads and writes fail as closed. Rounds vary the order of the threads.
TEST_F(HandshakeTest, CloseRacesShutdownAndABlockedRead) {
  auto loaded = ServerConfig::Load({pki->Server, pki->ServerKey, ""});
  ASSERT_FALSE(loaded.Err);
  std::shared_ptr<ServerConfig> server = loaded.Value;
  auto agent = Agent("localhost:1");
  testing::TcpServer listener;
  for (int round = 0; round < 20; ++round) {
    auto accepted =
        std::async(std::launch::async, [&] { return server->Accept(listener.Accept(10s), 10s); });
    auto [client, cerr] = agent->Connect(ConnectTo(listener.Port()), 10s);
    ASSERT_FALSE(cerr) << cerr.Message();
    auto [served, aerr] = accepted.get();
    ASSERT_FALSE(aerr);
    Result<size_t> read;
    std::thread reader([&, &stream = client] {
      char b[16];
      read = stream->Read(b, sizeof b);
    });
    std::thread shutter([&, &stream = client] { EXPECT_FALSE(stream->Shutdown()); });
    std::thread closer([&, &stream = client] { stream->Close(); });
    closer.join();
    shutter.join();
    reader.join();
    EXPECT_EQ(read.Value, 0u);
    // Session tickets the server sends after the shutdown make the socket
    // reset itself, which the read may report.
    if (read.Err) {
      EXPECT_THAT(read.Err.Message(), ::testing::StartsWith("read: "));
    }
    char b[1];
    EXPECT_EQ(client->Read(b, 1).Err.Message(), "read: stream is closed");
    EXPECT_EQ(client->Write("x").Message(), "write: stream is closed");
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace opsagent::tls
