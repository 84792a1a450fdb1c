// opsagent: keeps one connection to the operations server and answers its
// questions about this host.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/client/flags.h"
#include "cli/client/handler/facts/facts.h"
#include "cli/client/handler/os/os.h"
#include "cli/client/handler/process/process.h"
#include "cli/client/memory.h"
#include "cli/client/network/client.h"
#include "cli/client/ping.h"
#include "cli/client/service/heartbeat.h"
#include "cli/client/signals.h"
#include "cli/client/soak.h"
#include "pkg/logger/log.h"
#include "pkg/memory/memory.h"
#include "pkg/rpc/router/router.h"
#include "pkg/tls/client.h"

namespace {

using namespace std::chrono_literals;
using namespace opsagent;

constexpr const char* kClientID = "cli-client-1";
constexpr auto kHeartbeatInterval = 5s;

// Opens /dev/null on each of descriptors 0, 1 and 2 that the parent left
// closed. Otherwise the first socket could take number 2, and every log line
// written to standard error would go out on the wire inside the protocol.
void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one.
    int null = ::open("/dev/null", O_RDWR);
    if (null > 2) ::close(null);
  }
}

// Ends the process the way a bad option does: one line on standard error,
// exit status 2.
int Refuse(const std::string& line) {
  std::string text = line + "\n";
  ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  (void)n;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ReserveStandardDescriptors();
  // A log reader that goes away must not end the agent: writes to the closed
  // stream then fail with EPIPE and their lines are dropped.
  ::signal(SIGPIPE, SIG_IGN);
  // Counted once, while the process has only this thread; later changes of
  // the affinity do not alter what system.os_info reports.
  const int64_t cpus = handler::os::CountAffinityCPUs(0);

  std::vector<std::string> args(argv + 1, argv + argc);
  cli::Flags flags = cli::ParseFlags(argc > 0 ? argv[0] : "opsagent", args);
  if (flags.ExitStatus >= 0) {
    ssize_t n = ::write(STDERR_FILENO, flags.Output.data(), flags.Output.size());
    (void)n;
    return flags.ExitStatus;
  }

  // TLS only when its settings ask for it; their files are read here, once.
  auto [tlsSettings, tlsErr] = tls::ReadSettings(std::getenv);
  if (tlsErr) return Refuse(tlsErr.Message());
  std::shared_ptr<tls::ClientConfig> tlsConfig;
  if (tlsSettings.Enabled()) {
    auto [cfg, err] = tls::ClientConfig::Load(tlsSettings, flags.ServerAddr);
    if (err) return Refuse(err.Message());
    tlsConfig = std::move(cfg);
  }

  memory::MapLargeBlocks();

  auto router = rpc::router::NewRouter();
  router->Register("ping", cli::HandlePing);
  router->Register("system.os_info", std::bind_front(handler::os::HandleGetOSInfo, cpus));
  router->Register("process.scan", handler::process::HandleScan);
  router->Register("system.facts", handler::facts::HandleGetFacts);

  auto client = network::NewClient(flags.ServerAddr, cli::ReleaseMemoryWhenIdle(router));
  if (auto pause = cli::ShortReconnectPause(std::getenv(cli::kReconnectPauseEnv))) {
    client->ReconnectPause = *pause;
  }
  if (tlsConfig) {
    client->Secure = [tlsConfig](int fd) { return tlsConfig->Connect(fd); };
  }
  client->Start();

  cli::SubscribeSignals({SIGINT, SIGTERM});

  auto heartbeat = service::NewHeartbeatService(client, kClientID, kHeartbeatInterval);
  std::thread([heartbeat] { heartbeat->Start(); }).detach();

  std::thread([heartbeat, client] {
    cli::WaitSignal();
    logger::Print("Shutting down...");
    heartbeat->Stop();
    client->Stop();
    // Nothing is waited for or flushed: the log is unbuffered.
    ::_exit(0);
  }).detach();

  for (;;) ::pause();
}
