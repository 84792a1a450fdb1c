// opsconsole serving TLS: agents with and without certificates, and the
// subject of each agent's certificate in `agents`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/certs.h"
#include "pkg/testing/tcp_server.h"
#include "pkg/testing/temp_dir.h"
#include "tests/console_process.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ConsoleTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = MakeTestPKI(dir.Path());
    port = UnusedPort();
  }

  std::unique_ptr<AgentProcess> Agent(bool withCert) {
    std::vector<std::string> env = FixtureEnv();
    env.push_back("OPSAGENT_TLS_CA=" + pki.CA);
    env.push_back("OPSAGENT_RECONNECT_PAUSE_MS=100");
    if (withCert) {
      env.push_back("OPSAGENT_TLS_CERT=" + pki.Client);
      env.push_back("OPSAGENT_TLS_KEY=" + pki.ClientKey);
    }
    return std::make_unique<AgentProcess>(
        std::vector<std::string>{kAgentBinary, "-server", "localhost:" + std::to_string(port)},
        env);
  }

  // The console with its certificate; `clientCA` makes it require agents'.
  std::vector<std::string> Console(const std::vector<std::string>& args, bool clientCA) {
    std::vector<std::string> argv{kConsoleBinary, "-listen",  "127.0.0.1:" + std::to_string(port),
                                  "-wait",        "20s",      "-tls-cert",
                                  pki.Server,     "-tls-key", pki.ServerKey};
    if (clientCA) {
      argv.push_back("-tls-client-ca");
      argv.push_back(pki.CA);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  TempDir dir;
  TestPKI pki;
  uint16_t port = 0;
};

TEST_F(ConsoleTLSTest, AgentsWithCertificatesAreServedAndNamed) {
  auto agent = Agent(true);
  {
    ChildProcess console(Console({"agents"}, true), {"TZ=UTC"});
    EXPECT_EQ(console.Wait(30s), 0) << console.Stderr();
    std::string out = console.Stdout();
    EXPECT_THAT(out, HasSubstr("SUBJECT")) << out;
    EXPECT_THAT(out, HasSubstr("O=opsagent tests,CN=agent-1")) << out;
  }
  {
    ChildProcess console(Console({"agents", "--json"}, true), {"TZ=UTC"});
    EXPECT_EQ(console.Wait(30s), 0) << console.Stderr();
    EXPECT_THAT(console.Stdout(), HasSubstr(R"("subject":"O=opsagent tests,CN=agent-1")"));
  }
  {
    ChildProcess console(Console({"scan", "--pid", "1"}, true), {"TZ=UTC"});
    EXPECT_EQ(console.Wait(30s), 0) << console.Stderr();
    EXPECT_THAT(console.Stdout(), HasSubstr("  1  init"));
  }
  // Between two consoles nothing listens, but no handshake ever failed.
  EXPECT_EQ(agent->Stderr().find("tls handshake"), std::string::npos) << agent->Stderr();
}

TEST_F(ConsoleTLSTest, WithoutAClientCAAgentsNeedNoCertificate) {
  auto agent = Agent(false);
  ChildProcess console(Console({"agents"}, false), {"TZ=UTC"});
  EXPECT_EQ(console.Wait(30s), 0) << console.Stderr();
  EXPECT_THAT(console.Stdout(), HasSubstr("HEARTBEAT\n"));  // no SUBJECT column
  EXPECT_THAT(console.Stdout(), ::testing::Not(HasSubstr("SUBJECT")));
}

TEST_F(ConsoleTLSTest, AgentsWithoutCertificatesAreRefused) {
  ChildProcess console(Console({"ping"}, true), {"TZ=UTC"});
  auto agent = Agent(false);
  EXPECT_TRUE(agent->WaitMessage(
      "Failed to connect to server: tls handshake with 127.0.0.1:" + std::to_string(port) +
          ": the server asked for a client certificate and none is set (OPSAGENT_TLS_CERT, "
          "OPSAGENT_TLS_KEY): tlsv13 alert certificate required. Retrying in 5s...",
      20s))
      << agent->Stderr();
  console.Signal(SIGTERM);
  console.Wait(10s);
}

TEST_F(ConsoleTLSTest, UnusableFilesEndTheConsole) {
  std::vector<std::string> argv{kConsoleBinary, "-listen",  "127.0.0.1:0", "-tls-cert",
                                pki.Server,     "-tls-key", pki.ClientKey, "agents"};
  ChildProcess console(argv);
  EXPECT_EQ(console.Wait(10s), 2);
  EXPECT_EQ(console.Stderr(), "opsconsole: -tls-key " + pki.ClientKey +
                                  ": the key does not belong to the certificate in " + pki.Server +
                                  "\n");
}

TEST_F(ConsoleTLSTest, AKeyOtherUsersMayReadOrWriteEndsTheConsole) {
  ASSERT_EQ(::chmod(pki.ServerKey.c_str(), 0666), 0);
  ChildProcess console(Console({"agents"}, false));
  EXPECT_EQ(console.Wait(10s), 2);
  EXPECT_EQ(console.Stderr(), "opsconsole: -tls-key " + pki.ServerKey +
                                  ": other users may read and write this private key (mode "
                                  "0666): chmod 600 " +
                                  pki.ServerKey + "\n");
}

}  // namespace
}  // namespace opsagent::testing
