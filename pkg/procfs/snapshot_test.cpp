#include "pkg/procfs/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/procfs/process.h"
#include "pkg/procfs/sockets.h"
#include "pkg/procfs/test_tree.h"
#include "pkg/testing/temp_dir.h"

namespace opsagent::procfs {
namespace {

namespace fs = std::filesystem;

template <typename T>
void ExpectSame(const Result<T>& perCall, const Result<T>& scan, const std::string& what) {
  EXPECT_EQ(perCall.Value, scan.Value) << what;
  EXPECT_EQ(perCall.Err.Message(), scan.Err.Message()) << what;
}

// True when `pid` holds sockets, is the first such process of its namespace
// (its ns/net link not among `namespaces`, which it joins), and its own net
// folder is gone: the scan reads the namespace's tables through it first.
bool FirstOfItsNamespaceAndGone(const testing::TestTree& tree, int32_t pid,
                                std::set<std::string>& namespaces) {
  std::string dir = tree.Root() + "/" + std::to_string(pid);
  std::error_code ec;
  std::string ns = fs::read_symlink(dir + "/ns/net", ec).string();
  if (ec || ReadSocketFds(dir + "/fd").empty() || !namespaces.insert(ns).second) return false;
  return fs::read_symlink(dir + "/net").string() == "../gone";
}

// Every question, in the order a scan asks them, through handles that read
// afresh at every call and through the handles of a scan's listing.
TEST(ScanPathTest, AnswersAsThePerProcessPathOnGeneratedTrees) {
  size_t goneFirst = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    testing::TestTree tree(seed);
    FS fs(tree.MakeConfig());
    auto [perCall, listErr] = Processes(fs);
    auto [scan, scanErr] = ScanProcesses(fs);
    ASSERT_FALSE(listErr || scanErr) << seed;
    ASSERT_EQ(perCall.size(), tree.Pids().size()) << seed;
    ASSERT_EQ(scan.size(), perCall.size()) << seed;
    size_t sockets = 0, failed = 0;
    std::set<std::string> namespaces;
    for (size_t i = 0; i < scan.size(); ++i) {
      ProcessHandle& a = perCall[i];
      ProcessHandle& b = scan[i];
      std::string at = "seed " + std::to_string(seed) + " pid " + std::to_string(a.Pid());
      goneFirst += FirstOfItsNamespaceAndGone(tree, a.Pid(), namespaces);
      ASSERT_EQ(a.Pid(), b.Pid()) << at;
      ExpectSame(a.Name(), b.Name(), at + " Name");
      ExpectSame(a.Cmdline(), b.Cmdline(), at + " Cmdline");
      ExpectSame(a.Exe(), b.Exe(), at + " Exe");
      ExpectSame(a.CPUPercent(), b.CPUPercent(), at + " CPUPercent");
      ExpectSame(a.MemoryPercent(), b.MemoryPercent(), at + " MemoryPercent");
      ExpectSame(a.Status(), b.Status(), at + " Status");
      ExpectSame(a.CreateTime(), b.CreateTime(), at + " CreateTime");
      // The error names the net folder it was read through, which may be
      // another process's of the namespace.
      auto [want, wantErr] = a.Connections();
      auto [got, gotErr] = b.Connections();
      EXPECT_EQ(got, want) << at;
      EXPECT_EQ(bool(gotErr), bool(wantErr)) << at << ": " << gotErr.Message();
      sockets += got.size();
      failed += bool(gotErr);
    }
    // The trees hold what the comparison is about.
    EXPECT_GT(sockets, 0u) << seed;
    EXPECT_GT(failed, 0u) << seed;
  }
  // Some namespace's tables are first asked for through a process whose own
  // reading fails; the others of that namespace must still get theirs.
  EXPECT_GT(goneFirst, 0u);
}

// A scratch tree whose files a test changes between questions.
class ScratchTree : public ::testing::Test {
 protected:
  ScratchTree() {
    Write("stat", "btime 1700000000\n");
    Write("meminfo", "MemTotal: 1000 kB\n");
  }

  void Write(const std::string& name, const std::string& content) { dir.Write(name, content); }
  void Link(const std::string& target, const std::string& name) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    fs::create_symlink(target, root + "/" + name);
  }
  // Process `pid` in namespace `ns` (no ns/net link when empty), holding
  // socket `inode` through descriptor 3.
  void Process(int32_t pid, const std::string& ns, const std::string& netDir, int inode) {
    std::string pidDir = std::to_string(pid);
    Link("../" + netDir, pidDir + "/net");
    if (!ns.empty()) Link(ns, pidDir + "/ns/net");
    Link("socket:[" + std::to_string(inode) + "]", pidDir + "/fd/3");
  }
  void Tables(const std::string& netDir, const std::string& tcpLines) {
    const std::string header = "  sl  local_address rem_address   st\n";
    Write(netDir + "/tcp", header + tcpLines);
    Write(netDir + "/udp", header);
    Write(netDir + "/unix", "Num       RefCount Protocol Flags    Type St Inode Path\n");
  }
  static std::string Listener(int port, int inode) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    return std::string("   0: 0100007F:") + hex +
           " 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 " + std::to_string(inode) +
           "\n";
  }
  static std::vector<uint32_t> Ports(const Result<std::vector<ProcessSocket>>& sockets) {
    std::vector<uint32_t> ports;
    for (const ProcessSocket& s : sockets.Value) ports.push_back(s.Laddr.Port);
    return ports;
  }
  Config MakeConfig() {
    Config config;
    config.ProcRoot = root;
    config.EtcRoot = root;
    config.LxcVersionPath = root + "/no-such-program";
    config.PageSize = 4096;
    return config;
  }

  opsagent::testing::TempDir dir;
  const std::string root = dir.Path();
};

TEST_F(ScratchTree, ANamespaceIsReadOnceAndOnlyWithinOneScan) {
  Tables("ns-a", Listener(80, 11) + Listener(81, 12));
  Tables("ns-b", Listener(90, 21));
  Process(1, "net:[1]", "ns-a", 11);
  Process(2, "net:[1]", "ns-a", 12);
  Process(3, "net:[2]", "ns-b", 21);
  Process(4, "", "ns-a", 12);  // no ns/net link: its own tables
  FS fs(MakeConfig());
  ScanSnapshot snapshot(fs);
  EXPECT_EQ(Ports(snapshot.Connections(1)), std::vector<uint32_t>{80});
  // The tables change after the namespace was read: its other processes are
  // answered from the first reading; a process without the link, and every
  // later scan, read them afresh.
  Tables("ns-a", Listener(82, 11) + Listener(83, 12));
  EXPECT_EQ(Ports(snapshot.Connections(2)), std::vector<uint32_t>{81});
  EXPECT_EQ(Ports(snapshot.Connections(3)), std::vector<uint32_t>{90});
  EXPECT_EQ(Ports(snapshot.Connections(4)), std::vector<uint32_t>{83});
  EXPECT_EQ(snapshot.NamespacesRead(), 2u);
  ScanSnapshot next(fs);
  EXPECT_EQ(Ports(next.Connections(2)), std::vector<uint32_t>{83});
}

TEST_F(ScratchTree, AProcessWhoseTablesCannotBeReadCostsOnlyItself) {
  Tables("ns-a", Listener(80, 11) + Listener(81, 12) + Listener(82, 13));
  Process(1, "net:[1]", "gone", 11);  // ended: its net folder is gone
  Process(2, "net:[1]", "ns-a", 12);
  Process(3, "net:[1]", "ns-a", 13);
  FS fs(MakeConfig());
  ScanSnapshot snapshot(fs);
  auto first = snapshot.Connections(1);
  EXPECT_TRUE(first.Value.empty());
  EXPECT_EQ(first.Err.Message(), "open " + root + "/1/net/tcp: no such file or directory");
  EXPECT_EQ(snapshot.NamespacesRead(), 0u);
  EXPECT_EQ(Ports(snapshot.Connections(2)), std::vector<uint32_t>{81});
  EXPECT_EQ(Ports(snapshot.Connections(3)), std::vector<uint32_t>{82});
  EXPECT_EQ(snapshot.NamespacesRead(), 1u);
}

TEST_F(ScratchTree, ANamespaceWhoseTablesCannotBeReadFailsEachOfItsProcesses) {
  Tables("ns-a", Listener(80, 11));
  fs::remove(root + "/ns-a/udp");
  Process(1, "net:[1]", "ns-a", 11);
  Process(2, "net:[1]", "ns-a", 11);
  Link("/dev/null", "5/fd/0");  // no socket: no table is read
  Link("net:[1]", "5/ns/net");
  FS fs(MakeConfig());
  ScanSnapshot snapshot(fs);
  auto none = snapshot.Connections(5);
  EXPECT_TRUE(none.Value.empty());
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(snapshot.NamespacesRead(), 0u);
  for (int32_t pid : {1, 2}) {
    auto [sockets, err] = snapshot.Connections(pid);
    EXPECT_TRUE(sockets.empty()) << pid;
    EXPECT_EQ(err.Message(),
              "open " + root + "/" + std::to_string(pid) + "/net/udp: no such file or directory")
        << pid;
  }
  EXPECT_EQ(snapshot.NamespacesRead(), 0u);
}

TEST_F(ScratchTree, AScanHandleReadsEachOfItsFilesOnce) {
  Write("7/status", "Name:\tvery-long-name-\nState:\tR (running)\n");
  Write("7/cmdline", std::string("/usr/bin/very-long-name-server\0--a\0", 35));
  Write("7/stat", "7 (very-long-name-) R 1 1 1 0 -1 0 0 0 0 0 250 150 0 0 20 0 1 0 4250" +
                      std::string(60, ' ') +
                      std::string(" 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0") + "\n");
  Write("7/statm", "1000 256 10 1 0 20 0\n");
  Config config = MakeConfig();
  config.Now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000082));
  };
  FS fs(config);
  auto [handles, err] = ScanProcesses(fs);
  ASSERT_EQ(handles.size(), 1u);
  ProcessHandle& p = handles[0];
  EXPECT_EQ(p.Name().Value, "very-long-name-server");
  // What the handle already read stands; a file it has not read yet is read.
  Write("7/status", "Name:\tother\nState:\tZ (zombie)\n");
  Write("7/cmdline", std::string("changed\0", 8));
  Write("7/stat", "7 (x) R 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 0" + std::string(60, ' ') + "\n");
  Write("stat", "btime 1600000000\n");
  EXPECT_EQ(p.Cmdline().Value, "/usr/bin/very-long-name-server --a");
  EXPECT_EQ(p.Status().Value, std::vector<std::string>{"running"});
  EXPECT_EQ(p.CreateTime().Value, (1700000000 + 42) * 1000LL);
  // 4 s of CPU over the 40 s since the start.
  EXPECT_DOUBLE_EQ(p.CPUPercent().Value, 10.0);
  EXPECT_EQ(p.MemoryPercent().Value, 256 * 4096 * 100.0f / (1000 * 1024.0f));
  Write("meminfo", "MemTotal: 2000 kB\n");
  EXPECT_EQ(p.MemoryPercent().Value, 256 * 4096 * 100.0f / (1000 * 1024.0f));
  // The command line was kept for one use only.
  EXPECT_EQ(p.Cmdline().Value, "changed");
}

}  // namespace
}  // namespace opsagent::procfs
