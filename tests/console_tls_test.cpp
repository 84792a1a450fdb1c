// The server over TLS: agents with and without certificates, and the
// subject of each agent's certificate in `agents`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/certs.h"
#include "pkg/testing/temp_dir.h"
#include "tests/console_process.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ConsoleTLSTest : public ::testing::Test {
 protected:
  void SetUp() override { pki = MakeTestPKI(dir.Path()); }

  // The server with its certificate; `clientCA` makes it require agents'.
  std::unique_ptr<ConsoleServer> Server(bool clientCA) {
    std::vector<std::string> args{"-tls-cert", pki.Server, "-tls-key", pki.ServerKey};
    if (clientCA) {
      args.push_back("-tls-client-ca");
      args.push_back(pki.CA);
    }
    return std::make_unique<ConsoleServer>(args);
  }

  std::unique_ptr<AgentProcess> Agent(const ConsoleServer& server, bool withCert) {
    std::vector<std::string> env = FixtureEnv();
    env.push_back("OPSAGENT_TLS_CA=" + pki.CA);
    env.push_back("OPSAGENT_RECONNECT_PAUSE_MS=100");
    if (withCert) {
      env.push_back("OPSAGENT_TLS_CERT=" + pki.Client);
      env.push_back("OPSAGENT_TLS_KEY=" + pki.ClientKey);
    }
    // The certificate names localhost.
    std::string port = server.Listen().substr(server.Listen().rfind(':') + 1);
    return std::make_unique<AgentProcess>(
        std::vector<std::string>{kAgentBinary, "-server", "localhost:" + port}, env);
  }

  TempDir dir;
  TestPKI pki;
};

TEST_F(ConsoleTLSTest, AgentsWithCertificatesAreServedAndNamed) {
  auto server = Server(true);
  auto agent = Agent(*server, true);
  ASSERT_TRUE(server->WaitAgents(1)) << server->Process().Stderr();
  ConsoleOutcome table = server->Run({"agents"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("SUBJECT"));
  EXPECT_THAT(table.out, HasSubstr("O=opsagent tests,CN=agent-1"));
  ConsoleOutcome json = server->Run({"agents", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr(R"("subject":"O=opsagent tests,CN=agent-1")"));
  ConsoleOutcome scan = server->Run({"scan", "--pid", "1"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_THAT(scan.out, HasSubstr("  1  init"));
  EXPECT_EQ(agent->Stderr().find("tls handshake"), std::string::npos) << agent->Stderr();
}

TEST_F(ConsoleTLSTest, WithoutAClientCAAgentsNeedNoCertificate) {
  auto server = Server(false);
  auto agent = Agent(*server, false);
  ASSERT_TRUE(server->WaitAgents(1)) << server->Process().Stderr();
  ConsoleOutcome o = server->Run({"agents"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("HEARTBEAT\n"));  // no SUBJECT column
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("SUBJECT")));
}

TEST_F(ConsoleTLSTest, AgentsWithoutCertificatesAreRefused) {
  auto server = Server(true);
  auto agent = Agent(*server, false);
  std::string port = server->Listen().substr(server->Listen().rfind(':') + 1);
  EXPECT_TRUE(agent->WaitMessage(
      "Failed to connect to server: tls handshake with 127.0.0.1:" + port +
          ": the server asked for a client certificate and none is set (OPSAGENT_TLS_CERT, "
          "OPSAGENT_TLS_KEY): tlsv13 alert certificate required. Retrying in 5s...",
      20s))
      << agent->Stderr();
  EXPECT_EQ(server->Run({"agents", "--json"}).out, "");
}

TEST_F(ConsoleTLSTest, UnusableFilesEndTheServer) {
  std::vector<std::string> argv{
      kConsoleBinary,         "serve",     "-listen",  "127.0.0.1:0", "-control",
      dir.Path() + "/s.sock", "-tls-cert", pki.Server, "-tls-key",    pki.ClientKey};
  ChildProcess console(argv);
  EXPECT_EQ(console.Wait(10s), 2);
  EXPECT_THAT(console.Stderr(),
              HasSubstr("-tls-key " + pki.ClientKey +
                        ": the key does not belong to the certificate in " + pki.Server + "\n"));
}

}  // namespace
}  // namespace opsagent::testing
