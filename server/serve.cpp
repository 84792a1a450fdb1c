#include "server/serve.h"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "pkg/control/socket_path.h"
#include "pkg/logger/log.h"
#include "pkg/memory/memory.h"
#include "pkg/tls/server.h"
#include "server/serve_flags.h"
#include "server/store/sqlite_store.h"
#include "server/transport/server.h"

namespace opsagent::server {
namespace {

// Raises the soft limit on descriptors to the hard one (or to the kernel's
// ceiling when the hard limit is unlimited) and returns the soft limit then
// in force.
int64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    long ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    want = ceiling > 0 ? static_cast<rlim_t>(ceiling) : lim.rlim_cur;
  }
  if (want > lim.rlim_cur) {
    rlimit raised{want, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = want;
  }
  return static_cast<int64_t>(lim.rlim_cur);
}

// Ends `serve` before it starts: one line on standard error, status 2.
int Refuse(const std::string& line) {
  std::fprintf(stderr, "opsconsole: %s\n", line.c_str());
  return 2;
}

// The group named `name` (or given by number).
std::optional<gid_t> LookUpGroup(const std::string& name) {
  std::string buf(16384, '\0');
  group g{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
      name.size() < 10) {
    return static_cast<gid_t>(std::stoul(name));
  }
  return std::nullopt;
}

// The system's socket folder, made when it is missing (root only: nobody
// else may write under /run).
void MakeSystemSocketDir(const std::string& path) {
  if (path != control::kSystemSocketPath) return;
  std::string dir = path.substr(0, path.rfind('/'));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;  // bind then says why
}

}  // namespace

int RunServe(const std::string& argv0, const std::vector<std::string>& args) {
  int64_t descriptors = RaiseDescriptorLimit();
  int64_t derivedMax = std::max<int64_t>(1, descriptors - kReservedDescriptors);
  std::string defaultPath = control::DefaultSocketPath();
  std::string defaultDB = DefaultDBPath([](const char* name) { return std::getenv(name); });
  ServeFlags flags = ParseServeFlags(argv0, args, defaultPath, derivedMax, defaultDB);
  if (flags.ExitStatus >= 0) {
    std::fputs(flags.Output.c_str(), stderr);
    return flags.ExitStatus;
  }
  // A log reader or a peer that goes away must not end the server.
  ::signal(SIGPIPE, SIG_IGN);

  Options options;
  options.Listen = flags.Listen;
  options.ControlPath = flags.Control.empty() ? defaultPath : flags.Control;
  options.Limits.MaxAgents = flags.MaxAgents > 0 ? flags.MaxAgents : derivedMax;
  options.Version = OPSCONSOLE_VERSION;
  if (!flags.ControlGroup.empty()) {
    options.ControlGroup = LookUpGroup(flags.ControlGroup);
    if (!options.ControlGroup)
      return Refuse("-control-group " + flags.ControlGroup + ": no such group");
  }
  if (!flags.TLSCert.empty()) {
    auto [cfg, err] = tls::ServerConfig::Load({flags.TLSCert, flags.TLSKey, flags.TLSClientCA});
    if (err) return Refuse(err.Message());
    options.TLS = std::move(cfg);
  }
  options.Limits.RequireNameMatch = flags.TLSRequireNameMatch;
  MakeSystemSocketDir(options.ControlPath);
  memory::MapLargeBlocks();

  // The signals wait for the main thread, and for no other: the loop thread
  // inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // After the mask: its writer thread inherits it. A database that cannot
  // be used is said once in the log and in server.info; the server runs on
  // without it.
  options.Store = SqliteStore::Open(flags.DB.empty() ? defaultDB : flags.DB);
  options.AskFacts = true;

  auto [server, err] = Server::Start(std::move(options));
  if (err) return Refuse(err.Message());
  int sig = 0;
  while (::sigwait(&stopSignals, &sig) != 0) {
  }
  logger::Print("Shutting down...");
  server->Stop();
  return 0;
}

}  // namespace opsagent::server
