// Benchmarks of the process information facility over a generated process
// file system of 2,000 processes and 20,000 sockets (ten per process), built
// in a temporary directory at start and removed at exit.
//
//   procfs_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/procfs/parse.h"
#include "pkg/procfs/process.h"
#include "pkg/procfs/socket_index.h"
#include "pkg/procfs/sockets.h"

namespace opsagent::procfs {
namespace {

// These counts fix both the generated tree and the benchmarks' checks. kSockets is 2,000 × 10 =
// 20,000 table lines, and BM_Processes and BM_SocketIndexRead report an error when their counts
// differ.
constexpr int kProcesses = 2000;
constexpr int kSocketsPerProcess = 10;
constexpr int kSockets = kProcesses * kSocketsPerProcess;

// Binary mode keeps the NUL separators of cmdline as written. A file that cannot be opened is
// simply left unwritten.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Upper-case hex, zero-padded to `width` digits; for example Hex(443, 4) gives "01BB". Callers use
// widths 4 and 8, well inside the 16-byte buffer.
std::string Hex(uint32_t value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", width, value);
  return text;
}

// Socket i of the namespace: which table holds it and its table line.
// Of every ten sockets four are TCP, two TCP6, one UDP, one UDP6, two unix.
enum class Table { kTcp, kTcp6, kUdp, kUdp6, kUnix };

// Chosen by i modulo 10, so positions 0–3 of every ten go to tcp, 4–5 to tcp6, 6 to udp, 7 to udp6
// and 8–9 to unix. Over 20,000 sockets that is 8,000 tcp, 4,000 tcp6, 2,000 udp, 2,000 udp6 and
// 4,000 unix lines.
Table TableOf(int i) {
  static constexpr Table kMix[] = {Table::kTcp,  Table::kTcp,  Table::kTcp, Table::kTcp,
                                   Table::kTcp6, Table::kTcp6, Table::kUdp, Table::kUdp6,
                                   Table::kUnix, Table::kUnix};
  return kMix[i % 10];
}

std::string InetLine(int i, bool ipv6) {
  uint32_t inode = 100000 + static_cast<uint32_t>(i);
  // The local address cycles through 200 values by i % 200. The IPv6 form puts a fixed 24-digit
  // prefix in front of the same eight hex digits.
  std::string local = ipv6 ? "0000000000000000FFFF0000" + Hex(0x0100000A + (i % 200), 8)
                           : Hex(0x0100000A + (i % 200), 8);
  std::string remote = ipv6 ? "B80D0120000000000000000001000000" : Hex(0x0200000A, 8);
  // The local port is 1024 + i % 60000, which stays within 1024..61023 and so fits four hex
  // digits. The remote port is always 443.
  return "  " + std::to_string(i) + ": " + local + ":" + Hex(1024 + i % 60000, 4) + " " + remote +
         ":" + Hex(443, 4) + " 01 00000000:00000000 00:00000000 00000000  1000        0 " +
         std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

// Same inode numbering as the inet lines. Only sockets with i divisible by 3 get a path; the
// others are written unnamed.
std::string UnixLine(int i) {
  std::string line =
      "0000000000000000: 00000002 00000000 00000000 0001 03 " + std::to_string(100000 + i);
  if (i % 3 == 0) line += " /run/app/" + std::to_string(i) + ".sock";
  return line + "\n";
}

std::string StatLine(int pid) {
  std::string line = std::to_string(pid) + " (worker-" + std::to_string(pid) +
                     ") S 1 1 1 0 -1 4194560 1500 0 12 0 250 150 0 0 20 0 4 0 " +
                     std::to_string(4000 + pid);
  for (int field = 23; field <= 52; ++field) line += " 0";
  return line + "\n";
}

// The generated tree; its directory is removed when the program ends.
class Tree {
 public:
  // mkdtemp rewrites the six X's in place and creates the directory, giving a unique root that
  // generate() then fills.
  Tree() {
    char pattern[] = "/tmp/procfs_bench.XXXXXX";
    root = ::mkdtemp(pattern);
    generate();
  }
  // Removes the tree, symlinks included. Because the Tree is a function-local static in BenchFS,
  // this runs at program exit.
  ~Tree() { std::filesystem::remove_all(root); }
  const std::string& Root() const { return root; }

 private:
  void generate() {
    namespace fs = std::filesystem;
    // Machine-wide files the facility reads besides the per-process ones.
    WriteFile(root + "/stat", "cpu  1 2 3 4\nintr 1 2 3\nbtime 1700000000\nprocesses 9\n");
    WriteFile(root + "/uptime", "3600.75 7000.10\n");
    WriteFile(root + "/meminfo", "MemTotal:       16318420 kB\nMemFree:  1523996 kB\n");
    fs::create_directories(root + "/self");
    WriteFile(root + "/self/cgroup", "0::/user.slice\n");
    // One network namespace: every process's net is the same directory.
    std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    // Each table starts with its header line, as the kernel's tables do.
    std::string tcp = header, tcp6 = header, udp = header, udp6 = header;
    std::string unix = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    for (int i = 0; i < kSockets; ++i) {
      switch (TableOf(i)) {
        case Table::kTcp:
          tcp += InetLine(i, false);
          break;
        case Table::kTcp6:
          tcp6 += InetLine(i, true);
          break;
        case Table::kUdp:
          udp += InetLine(i, false);
          break;
        case Table::kUdp6:
          udp6 += InetLine(i, true);
          break;
        case Table::kUnix:
          unix += UnixLine(i);
          break;
      }
    }
    fs::create_directories(root + "/netns");
    WriteFile(root + "/netns/tcp", tcp);
    WriteFile(root + "/netns/tcp6", tcp6);
    WriteFile(root + "/netns/udp", udp);
    WriteFile(root + "/netns/udp6", udp6);
    WriteFile(root + "/netns/unix", unix);
    for (int pid = 1; pid <= kProcesses; ++pid) {
      std::string dir = root + "/" + std::to_string(pid);
      fs::create_directories(dir + "/fd");
      std::string name = "worker-" + std::to_string(pid);
      WriteFile(dir + "/status", "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\n");
      // cmdline holds NUL-terminated arguments, as the kernel exposes them.
      WriteFile(dir + "/cmdline", std::string("/usr/bin/") + name + '\0' + "--serve" + '\0');
      WriteFile(dir + "/stat", StatLine(pid));
      WriteFile(dir + "/statm", "4000 1000 300 10 0 700 0\n");
      // Only the link target is ever read, so that path need not exist.
      fs::create_symlink("/usr/bin/" + name, dir + "/exe");
      fs::create_directory_symlink("../netns", dir + "/net");
      fs::create_directories(dir + "/ns");
      // Every ns/net link has the same target, so a reader grouping by namespace finds exactly
      // one.
      fs::create_symlink("net:[4026531840]", dir + "/ns/net");
      // fd 0 is a link that is not a socket, so no table line matches it.
      fs::create_symlink("/dev/null", dir + "/fd/0");
      // The process's sockets are spread over the whole namespace.
      for (int k = 0; k < kSocketsPerProcess; ++k) {
        // Socket k of pid p is k·2000 + (p − 1). Because 2000 is a multiple of ten, all ten of a
        // process's sockets land in the table TableOf(p − 1) picks. For pid 1000 they are 999,
        // 2999, …, 18999, all unix lines with inodes 100999 through 118999.
        int socket = k * kProcesses + (pid - 1);
        fs::create_symlink("socket:[" + std::to_string(100000 + socket) + "]",
                           dir + "/fd/" + std::to_string(3 + k));
      }
    }
  }

  std::string root;
};

// The static locals build the tree and the facility once, on first use, and every benchmark shares
// them. The Config comes from an immediately invoked lambda that points both ProcRoot and EtcRoot
// at the tree.
const FS& BenchFS() {
  static Tree tree;
  static FS fs([] {
    Config config;
    config.ProcRoot = tree.Root();
    config.EtcRoot = tree.Root();
    config.LxcVersionPath = tree.Root() + "/no-such-program";
    return config;
  }());
  return fs;
}

// The listing, with the creation time each process gets at once.
void BM_Processes(benchmark::State& state) {
  const FS& fs = BenchFS();
  for (auto _ : state) {
    auto result = Processes(fs);
    // SkipWithError does not break the loop, so a wrong count still finishes the iteration.
    if (result.Value.size() != kProcesses) state.SkipWithError("wrong process count");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kProcesses);
}
BENCHMARK(BM_Processes)->Unit(benchmark::kMillisecond);

// What a scan asks of every process: Name and Cmdline, on fresh handles.
void BM_NameAndCmdline(benchmark::State& state) {
  const FS& fs = BenchFS();
  for (auto _ : state) {
    for (int pid = 1; pid <= kProcesses; ++pid) {
      ProcessHandle p(fs, pid);
      benchmark::DoNotOptimize(p.Name());
      benchmark::DoNotOptimize(p.Cmdline());
    }
  }
  state.SetItemsProcessed(state.iterations() * kProcesses);
}
BENCHMARK(BM_NameAndCmdline)->Unit(benchmark::kMillisecond);

// What a scan asks of a selected process besides its sockets.
void BM_Figures(benchmark::State& state) {
  const FS& fs = BenchFS();
  for (auto _ : state) {
    // Pid 1000 lies in the middle of the range; a new handle each iteration means nothing from an
    // earlier pass is reused.
    ProcessHandle p(fs, 1000);
    benchmark::DoNotOptimize(p.CPUPercent());
    benchmark::DoNotOptimize(p.MemoryPercent());
    benchmark::DoNotOptimize(p.Status());
    benchmark::DoNotOptimize(p.CreateTime());
  }
}
BENCHMARK(BM_Figures)->Unit(benchmark::kMicrosecond);

// One process's sockets: every line of the namespace's five tables.
void BM_Connections(benchmark::State& state) {
  const FS& fs = BenchFS();
  for (auto _ : state) {
    // Reading one process's ten sockets means going through all 20,000 lines of the five tables,
    // so items are counted as table lines rather than sockets.
    auto result = Connections(fs, 1000);
    if (result.Err || result.Value.empty()) state.SkipWithError("no sockets read");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kSockets);  // table lines
}
BENCHMARK(BM_Connections)->Unit(benchmark::kMicrosecond);

// The parsing alone, on tables already in memory.
void BM_ParseTables(benchmark::State& state) {
  const FS& fs = BenchFS();
  std::vector<std::string> tables;
  // The tables are read before timing starts and each is kept in its own string, so the loop
  // measures parsing alone.
  for (const char* file : {"tcp", "tcp6", "udp", "udp6"}) {
    std::string buf;
    tables.emplace_back(ReadFile(fs.ProcRoot() + "/netns/" + file, buf).Value);
  }
  std::string buf;
  std::string unixTable(ReadFile(fs.ProcRoot() + "/netns/unix", buf).Value);
  // 2 and 10 are Linux's AF_INET and AF_INET6, and 1 and 2 are SOCK_STREAM and SOCK_DGRAM. The
  // rows follow the order of `tables`, which the index t in the loop relies on.
  const InetTable kinds[] = {{"tcp", 2, 1, false, true},
                             {"tcp6", 10, 1, true, true},
                             {"udp", 2, 2, false, false},
                             {"udp6", 10, 2, true, false}};
  // The ten inodes of pid 1000 (100000 + k·2000 + 999) are paired with fds 3 through 12, exactly
  // as that process's fd links are. The parse therefore matches what Connections(fs, 1000) would.
  std::vector<InodeFds::Entry> entries;
  for (int k = 0; k < kSocketsPerProcess; ++k) {
    entries.emplace_back(std::to_string(100000 + k * kProcesses + 999), 3 + k);
  }
  const InodeFds fds(std::move(entries));
  for (auto _ : state) {
    // A new collector each iteration keeps results from piling up across iterations.
    SocketCollector out;
    for (size_t t = 0; t < 4; ++t) ParseInetTable(tables[t], kinds[t], fds, out);
    ParseUnixTable(unixTable, fds, out);
    benchmark::DoNotOptimize(out.Take());
  }
  state.SetItemsProcessed(state.iterations() * kSockets);
}
BENCHMARK(BM_ParseTables)->Unit(benchmark::kMicrosecond);

// A scan that selects every process: the sockets of all 2,000.
void BM_ConnectionsOfEveryProcess(benchmark::State& state) {
  const FS& fs = BenchFS();
  for (auto _ : state) {
    // Each of the 2,000 calls reads the whole table set, about 40 million lines per iteration,
    // hence the item count below.
    for (int pid = 1; pid <= kProcesses; ++pid) benchmark::DoNotOptimize(Connections(fs, pid));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kProcesses} * kSockets);
}
// The run is fixed at two iterations, since a single iteration already reads the tables 2,000
// times.
BENCHMARK(BM_ConnectionsOfEveryProcess)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same through a scan's listing: the namespace's tables are read once.
void BM_ScanConnectionsOfEveryProcess(benchmark::State& state) {
  const FS& fs = BenchFS();
  for (auto _ : state) {
    // Items count processes here, not table lines, so compare this with
    // BM_ConnectionsOfEveryProcess by time per iteration. The listing's error is not checked.
    auto [handles, err] = ScanProcesses(fs);
    for (ProcessHandle& p : handles) benchmark::DoNotOptimize(p.Connections());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kProcesses});
}
BENCHMARK(BM_ScanConnectionsOfEveryProcess)->Unit(benchmark::kMillisecond);

// Everything a full scan asks of every process, through a scan's listing.
void BM_ScanEveryQuestion(benchmark::State& state) {
  const FS& fs = BenchFS();
  for (auto _ : state) {
    auto [handles, err] = ScanProcesses(fs);
    for (ProcessHandle& p : handles) {
      benchmark::DoNotOptimize(p.Name());
      benchmark::DoNotOptimize(p.Cmdline());
      benchmark::DoNotOptimize(p.CPUPercent());
      benchmark::DoNotOptimize(p.MemoryPercent());
      benchmark::DoNotOptimize(p.Status());
      benchmark::DoNotOptimize(p.CreateTime());
      benchmark::DoNotOptimize(p.Connections());
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kProcesses});
}
BENCHMARK(BM_ScanEveryQuestion)->Unit(benchmark::kMillisecond);

// One namespace's tables read and indexed.
void BM_SocketIndexRead(benchmark::State& state) {
  const FS& fs = BenchFS();
  std::string buf;
  for (auto _ : state) {
    // The same buf is reused across iterations. The index must hold 20,000 entries, one for each
    // line of all five tables, unix included.
    auto index = SocketIndex::Read(fs.ProcRoot() + "/netns", buf);
    if (index.Err || index.Value.size() != kSockets) state.SkipWithError("wrong line count");
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations() * kSockets);
}
BENCHMARK(BM_SocketIndexRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace opsagent::procfs

BENCHMARK_MAIN();
