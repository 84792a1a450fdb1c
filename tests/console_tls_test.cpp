// The server over TLS: agents with and without certificates, and the
// subject of each agent's certificate in `agents`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/certs.h"
#include "pkg/testing/temp_dir.h"
#include "tests/console_process.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// SetUp makes a fresh PKI in its own temporary folder for each test; dir is declared before pki,
// so the folder exists before the certificates are written into it.
class ConsoleTLSTest : public ::testing::Test {
 protected:
  void SetUp() override { pki = MakeTestPKI(dir.Path()); }

  // The server with its certificate; `clientCA` makes it require agents'.
  std::unique_ptr<ConsoleServer> Server(bool clientCA) {
    // The server always serves TLS with its own pair; adding -tls-client-ca with the test CA is
    // what makes it demand a certificate from each agent.
    std::vector<std::string> args{"-tls-cert", pki.Server, "-tls-key", pki.ServerKey};
    if (clientCA) {
      args.push_back("-tls-client-ca");
      args.push_back(pki.CA);
    }
    return std::make_unique<ConsoleServer>(args);
  }

  // The agent trusts the test CA and redials after 100 ms; it gets the client pair only when
  // withCert is set.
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

// With a client CA, `agents` gains a SUBJECT column showing the client certificate's subject, and
// a scan proves requests pass over the TLS link.
TEST_F(ConsoleTLSTest, AgentsWithCertificatesAreServedAndNamed) {
  auto server = Server(true);
  auto agent = Agent(*server, true);
  ASSERT_TRUE(server->WaitAgents(1)) << server->Process().Stderr();
  ConsoleOutcome table = server->Run({"agents"});
  EXPECT_EQ(table.Status, 0) << table.Err;
  EXPECT_THAT(table.Out, HasSubstr("SUBJECT"));
  EXPECT_THAT(table.Out, HasSubstr("O=opsagent tests,CN=agent-1"));
  ConsoleOutcome json = server->Run({"agents", "--json"});
  EXPECT_EQ(json.Status, 0) << json.Err;
  EXPECT_THAT(json.Out, HasSubstr(R"("subject":"O=opsagent tests,CN=agent-1")"));
  ConsoleOutcome scan = server->Run({"scan", "--pid", "1"});
  EXPECT_EQ(scan.Status, 0) << scan.Err;
  EXPECT_THAT(scan.Out, HasSubstr("  1  init"));
  EXPECT_EQ(agent->Stderr().find("tls handshake"), std::string::npos) << agent->Stderr();
}

TEST_F(ConsoleTLSTest, WithoutAClientCAAgentsNeedNoCertificate) {
  auto server = Server(false);
  auto agent = Agent(*server, false);
  ASSERT_TRUE(server->WaitAgents(1)) << server->Process().Stderr();
  ConsoleOutcome o = server->Run({"agents"});
  EXPECT_EQ(o.Status, 0) << o.Err;
  // Without a client CA the table's last column is HEARTBEAT, so the header line ends there.
  EXPECT_THAT(o.Out, HasSubstr("HEARTBEAT\n"));  // no SUBJECT column
  EXPECT_THAT(o.Out, ::testing::Not(HasSubstr("SUBJECT")));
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
  // The JSON listing has one line per agent, so empty output means the refused agent was never
  // registered.
  EXPECT_EQ(server->Run({"agents", "--json"}).Out, "");
}

// Giving the client's key with the server's certificate must make `serve` exit with status 2 and
// name both files.
TEST_F(ConsoleTLSTest, UnusableFilesEndTheServer) {
  std::vector<std::string> argv{
      kConsoleBinary, "serve",    "-listen",  "127.0.0.1:0", "-control", dir.Path() + "/s.sock",
      "-tls-cert",    pki.Server, "-tls-key", pki.ClientKey, "-db",      dir.Path() + "/fleet.db"};
  ChildProcess console(argv);
  EXPECT_EQ(console.Wait(10s), 2);
  EXPECT_THAT(console.Stderr(),
              HasSubstr("-tls-key " + pki.ClientKey +
                        ": the key does not belong to the certificate in " + pki.Server + "\n"));
}

TEST_F(ConsoleTLSTest, AKeyOtherUsersMayReadOrWriteEndsTheServer) {
  // Only the bits for other users are refused; 0640 lets group members read the key and the server
  // still starts.
  const struct {
    mode_t Mode;
    std::string Line;  // "" when the server starts
  } cases[] = {
      {0640, ""},
      {0644, "read this private key (mode 0644)"},
      {0602, "write this private key (mode 0602)"},
      {0666, "read and write this private key (mode 0666)"},
  };
  for (const auto& c : cases) {
    // The key's mode is set before each start; every case reuses the same socket and database
    // paths, which is possible because each server has ended before the next begins.
    ASSERT_EQ(::chmod(pki.ServerKey.c_str(), c.Mode), 0);
    ChildProcess console({kConsoleBinary, "serve", "-listen", "127.0.0.1:0", "-control",
                          dir.Path() + "/s.sock", "-tls-cert", pki.Server, "-tls-key",
                          pki.ServerKey, "-db", dir.Path() + "/fleet.db"});
    if (c.Line.empty()) {
      EXPECT_TRUE(console.WaitStderr("listening on", 10s)) << console.Stderr();
      console.Signal(SIGTERM);
      EXPECT_EQ(console.Wait(10s), 0) << console.Stderr();
      continue;
    }
    // std::oct prints the failing mode in octal, as it is written in the table.
    EXPECT_EQ(console.Wait(10s), 2) << std::oct << c.Mode;
    EXPECT_EQ(console.Stderr(), "opsconsole: -tls-key " + pki.ServerKey + ": other users may " +
                                    c.Line + ": chmod 600 " + pki.ServerKey + "\n");
  }
}

}  // namespace
}  // namespace opsagent::testing
