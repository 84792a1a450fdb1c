/*
 * Tests how the handlers reach the host. ListProcesses runs over a temporary directory laid out as
 * a process root, and a RealProcess is checked for the fallback values it gives for a PID with no
 * files. The default GetProcesses runs against the live system, and child runs of the test program
 * check that the default facility honours HOST_PROC.
 */
#include "cli/client/handler/handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/testing/emulation.h"
#include "pkg/testing/temp_dir.h"

namespace opsagent::handler {
namespace {

using testing::TempDir;

// A facility rooted wholly in `root`: process and etc files are read from it, and the LXC version
// path names a file the tests never create.
procfs::Config ConfigAt(const std::string& root) {
  procfs::Config config;
  config.ProcRoot = root;
  config.EtcRoot = root;
  config.LxcVersionPath = root + "/no-such-program";
  return config;
}

TEST(ListProcessesTest, WrapsEveryProcessInPIDOrder) {
  TempDir root;
  // "self" is not a number and must not be listed; "12" sorts before "3" as text, so the expected
  // 3, 7, 12 shows that the order is numeric.
  for (const char* dir : {"12", "3", "7", "self"}) {
    std::filesystem::create_directory(root.Path() + "/" + dir);
  }
  procfs::FS fs(ConfigAt(root.Path()));
  auto [processes, err] = ListProcesses(fs);
  ASSERT_FALSE(err) << err.Message();
  std::vector<int32_t> pids;
  for (const auto& p : processes) pids.push_back(p->GetPid());
  EXPECT_EQ(pids, (std::vector<int32_t>{3, 7, 12}));
}

TEST(ListProcessesTest, FailsWithTheOpenError) {
  procfs::FS fs(ConfigAt("/nonexistent-proc-root"));
  auto [processes, err] = ListProcesses(fs);
  EXPECT_TRUE(processes.empty());
  EXPECT_EQ(err.Message(), "open /nonexistent-proc-root: no such file or directory");
}

TEST(RealProcessTest, GivesTheFallbackValuesForAProcessThatIsGone) {
  TempDir root;
  procfs::FS fs(ConfigAt(root.Path()));
  // The handle for PID 4242 points at a directory that does not exist, so every read fails, yet
  // GetPid still answers because it reads no file.
  RealProcess p(procfs::ProcessHandle(fs, 4242));
  EXPECT_EQ(p.GetPid(), 4242);
  const std::string dir = root.Path() + "/4242/";

  auto name = p.Name();
  EXPECT_EQ(name.Value, "");
  EXPECT_EQ(name.Err.Message(), "open " + dir + "status: no such file or directory");
  auto cmdline = p.Cmdline();
  EXPECT_EQ(cmdline.Value, "");
  EXPECT_TRUE(cmdline.Err);
  auto exe = p.Exe();
  EXPECT_EQ(exe.Value, "");
  EXPECT_EQ(exe.Err.Message(), "readlink " + dir + "exe: no such file or directory");
  auto status = p.Status();
  EXPECT_EQ(status.Value, std::vector<std::string>{""});
  EXPECT_TRUE(status.Err);
  auto create = p.CreateTime();
  EXPECT_EQ(create.Value, 0);
  EXPECT_TRUE(create.Err);
  auto cpu = p.CPUPercent();
  EXPECT_EQ(cpu.Value, 0.0);
  EXPECT_TRUE(cpu.Err);
  auto memory = p.MemoryPercent();
  EXPECT_EQ(memory.Value, 0.0f);
  EXPECT_TRUE(memory.Err);
  auto sockets = p.Connections();
  EXPECT_TRUE(sockets.Value.empty());
}

// A TCP socket listening on 127.0.0.1 at a port the system picks.
class Listener {
 public:
  // The zeroed address has port 0, so bind lets the system choose one; getsockname then writes the
  // chosen port back into addr through len. A failed step is reported as a test failure but does
  // not stop construction.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    // sin_port is in network byte order; ntohs turns it into the plain number compared with the
    // socket record's port.
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  int Fd() const { return fd; }
  uint32_t Port() const { return port; }

 private:
  int fd = -1;
  uint32_t port = 0;
};

TEST(GetProcessesTest, DefaultListsThisProcessFromTheLiveSystem) {
  OPSAGENT_SKIP_IF_EMULATED(
      "the kernel names this process and its executable after the emulator, not handler_test");
  // Opened before the listing so that its socket is among this process's Connections below.
  Listener listener;
  auto [processes, err] = GetProcesses();
  ASSERT_FALSE(err) << err.Message();
  auto self = std::find_if(processes.begin(), processes.end(),
                           [](const auto& p) { return p->GetPid() == ::getpid(); });
  ASSERT_NE(self, processes.end());
  ProcessInterface& p = **self;

  EXPECT_EQ(p.Name().Value, "handler_test");
  EXPECT_NE(p.Cmdline().Value.find("handler_test"), std::string::npos);
  EXPECT_EQ(p.Exe().Value, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(p.Status().Value, std::vector<std::string>{"running"});
  auto [create, createErr] = p.CreateTime();
  EXPECT_FALSE(createErr) << createErr.Message();
  EXPECT_GT(create, 0);
  // Expects a start time at whole-second resolution: milliseconds that are a multiple of 1000.
  EXPECT_EQ(create % 1000, 0);
  EXPECT_FALSE(p.CPUPercent().Err);
  auto [memory, memErr] = p.MemoryPercent();
  EXPECT_FALSE(memErr) << memErr.Message();
  EXPECT_GT(memory, 0.0f);

  auto [sockets, socketsErr] = p.Connections();
  ASSERT_FALSE(socketsErr) << socketsErr.Message();
  procfs::ProcessSocket want{static_cast<uint32_t>(listener.Fd()),
                             2,
                             1,
                             {"127.0.0.1", listener.Port()},
                             {"0.0.0.0", 0},
                             "LISTEN"};
  EXPECT_NE(std::find(sockets.begin(), sockets.end(), want), sockets.end());
}

// The default facility reads HOST_PROC once, on first use: these run in a
// fresh copy of the test program so that the variable is seen.
void ListWithHostProc(const char* value) {
  ::setenv("HOST_PROC", value, 1);
  // Runs in the child: the outcome is printed to stderr and the child exits with 0, so the parent
  // can match the whole result as text.
  auto [processes, err] = GetProcesses();
  bool self = std::any_of(processes.begin(), processes.end(),
                          [](const auto& p) { return p->GetPid() == ::getpid(); });
  std::fprintf(stderr, "error: %s; self listed: %d\n", err.Message().c_str(), self);
  std::exit(0);
}

TEST(GetProcessesDeathTest, HonoursHostProc) {
  OPSAGENT_SKIP_IF_EMULATED(
      "a threadsafe death test executes this test binary again, which needs the emulator in front");
  // The threadsafe style runs the test program anew for each child, so the default facility is
  // first used there after setenv.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ListWithHostProc("/nonexistent-proc-root"), ::testing::ExitedWithCode(0),
              "error: open /nonexistent-proc-root: no such file or directory; self listed: 0");
  // Empty counts as unset: the live /proc.
  EXPECT_EXIT(ListWithHostProc(""), ::testing::ExitedWithCode(0), "error: ; self listed: 1");
}

}  // namespace
}  // namespace opsagent::handler
