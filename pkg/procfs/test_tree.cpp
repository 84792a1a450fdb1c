/*
 * Builds a random fake process file system in a fresh temporary folder and removes it on
 * destruction. The constructor writes a few fixed top-level files. It then has one Generator write
 * the socket tables of each network namespace, and then, process by process, the status, stat,
 * descriptor and link entries that tie each process to a namespace. All randomness comes from one
 * seeded engine drawn in a fixed order, so a seed rebuilds the same tree only while the order and
 * number of draws stay unchanged. Each process reaches its tables through a relative net link,
 * which may point at a folder that does not exist.
 */
#include "pkg/procfs/test_tree.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "pkg/procfs/sockets.h"

namespace opsagent::procfs::testing {
namespace {

namespace fs = std::filesystem;

// The ns/net link of a process in namespace ns reads "net:[" followed by kFirstNamespace + ns, so
// namespace 2 shows kFirstNamespace + 2.
constexpr uint64_t kFirstNamespace = 4026531840;
constexpr int kPoolSize = 60;  // socket inodes of one namespace

// Creates missing parent folders first, so a file can be written deep in a fresh tree; an existing
// file is overwritten.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng(seed) {}

  // Uniform over 0 through n - 1 inclusive, drawn from the shared engine; n must be at least 1.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  // Chance(5) is true when the draw from 0..99 falls in 0..4, about one time in twenty.
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

  // Namespaces from the fourth on have inode texts longer than eight bytes.
  std::string Inode(size_t ns) {
    // Each namespace owns its own pool of kPoolSize numbers, so sockets of different namespaces
    // never share an inode text, while those of one namespace collide often: namespace 0 gives
    // 10000 to 10059, namespace 2 gives 30000 to 30059, and namespace 3 gives 40000000000 to
    // 40000000059.
    uint64_t base = ns < 3 ? 10000 : 10000000000;
    return std::to_string(base * (ns + 1) + Below(kPoolSize));
  }

  std::string InetAddr(bool ipv6) {
    static const char* const kV4[] = {"0100007F", "00000000", "0A00000A", "0F02000A"};
    static const char* const kV6[] = {
        "00000000000000000000000000000000", "00000000000000000000000001000000",
        "0000000000000000FFFF00000100007F", "B80D0120000000000000000001000000"};
    static const char* const kPorts[] = {"0016", "0050", "1F90", "C350", "0000"};
    return std::string(ipv6 ? Pick(kV6) : Pick(kV4)) + ":" + Pick(kPorts);
  }

  std::string InetLine(size_t ns, bool ipv6, int n) {
    static const char* const kStates[] = {"01", "02", "06", "07", "0A", "0B", "0C", "0a"};
    // Local and remote addresses are drawn independently, both of the same family.
    std::string local = InetAddr(ipv6), remote = InetAddr(ipv6);
    // One draw picks the kind. Below 5, the line ends after the state. From 5 to 9, the local
    // address is undecodable. From 5 to 14, the inode starts with 999 and lies outside every pool,
    // so no descriptor names it. All other lines are well formed and carry a pool inode.
    size_t kind = Below(100);
    if (kind < 5) return "  " + std::to_string(n) + ": " + local + " " + remote + " 0A\n";
    if (kind < 10) local = ipv6 ? "0000000000000000FFFF0000Z100007F:0016" : "0100007:0016";
    std::string inode = kind < 15 ? "999" + std::to_string(Below(100)) : Inode(ns);
    return "  " + std::to_string(n) + ": " + local + " " + remote + " " + Pick(kStates) +
           " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
           " 1 0000000000000000 20 4 30 10 -1\n";
  }

  std::string UnixLine(size_t ns) {
    static const char* const kTypes[] = {"0001", "0001", "0002", "0005", "00X1"};
    // Empty paths give unnamed sockets; the last path holds a newline, so it ends the record early
    // and adds a line whose words do not fit the columns.
    static const char* const kPaths[] = {"",
                                         "",
                                         " /run/a.sock",
                                         " /run/b.sock",
                                         " @abs",
                                         " /run/a b.sock",
                                         " @x\na b c d notanumber f"};
    std::string head = "0000000000000000: 00000002 00000000 00010000 ";
    if (Chance(5)) return head + "0001 01\n";  // no inode word
    // The state is 01 to 03, and the inode comes from the same pool as the inet lines, so a unix
    // line and an inet line of one namespace can share an inode.
    return head + Pick(kTypes) + " 0" + std::to_string(1 + Below(3)) + " " + Inode(ns) +
           Pick(kPaths) + "\n";
  }

  // The five tables of namespace `ns`, written below `dir`.
  void Tables(const std::string& dir, size_t ns) {
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    struct Table {
      const char* File;
      bool IPv6;
      size_t Lines;
    } const tables[] = {
        {"tcp", false, 14}, {"tcp6", true, 8}, {"udp", false, 6}, {"udp6", true, 6}};
    for (const Table& t : tables) {
      if (ns == 1 && t.IPv6) continue;  // a host without IPv6
      if (ns == 2 && std::string(t.File) == "tcp") {
        fs::create_directories(dir + "/tcp");  // opens, but cannot be read
        continue;
      }
      std::string text = header;
      // Each table gets between Lines and 2 * Lines - 1 lines, so tcp gets 14 to 27.
      size_t lines = t.Lines + Below(t.Lines);
      for (size_t i = 0; i < lines; ++i) text += InetLine(ns, t.IPv6, static_cast<int>(i));
      Write(dir + "/" + t.File, text);
    }
    std::string unix = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    // 12 to 23 socket lines follow the header.
    for (size_t i = 0, n = 12 + Below(12); i < n; ++i) unix += UnixLine(ns);
    Write(dir + "/unix", unix);
  }

  // The descriptor folder of a process of namespace `ns`.
  void Descriptors(const std::string& dir, size_t ns) {
    if (Chance(10)) return;  // no folder
    fs::create_directories(dir);
    std::set<size_t> used;
    std::string last;
    // There are up to eight draws; a descriptor number already used is skipped, so a folder can
    // end up with fewer entries, or none.
    for (size_t i = 0, n = Below(9); i < n; ++i) {
      size_t fd = Below(40);
      if (!used.insert(fd).second) continue;
      // Below 55 gives a pool socket. From 55 to 69, it repeats the last real socket, or gives
      // /dev/null when none came yet. Then come /dev/null, a pipe, a socket with an empty inode,
      // and a socket absent from every table.
      size_t kind = Below(100);
      std::string target;
      if (kind < 55) {
        target = "socket:[" + Inode(ns) + "]";
      } else if (kind < 70 && !last.empty()) {
        target = last;  // one socket behind several descriptors
      } else if (kind < 80) {
        target = "/dev/null";
      } else if (kind < 85) {
        target = "pipe:[77]";
      } else if (kind < 90) {
        target = "socket:[]";
      } else {
        target = "socket:[424242]";  // on no line
      }
      // Only sockets with a non-empty inode may be repeated; socket:[] is exactly nine characters
      // and stays out.
      if (target.starts_with("socket:[") && target.size() > 9) {
        last = target;
      }
      // The link is made whether or not its target exists; only the link text is read.
      fs::create_symlink(target, dir + "/" + std::to_string(fd));
    }
  }

  void Process(const std::string& root, int32_t pid) {
    std::string dir = root + "/" + std::to_string(pid);
    static const char* const kNames[] = {"sshd", "tmux: server", "a) R 1 1 1 0 0",
                                         "very-long-name-", "x)y z"};
    // The same name goes into status and into the parentheses of stat, so names holding ")" and
    // blanks make the end of the name hard to find in stat.
    std::string name = Pick(kNames);
    std::string status = "Name:\t" + name + "\nUmask:\t0022\n";
    // In 5 percent of processes the State line is left out; otherwise one of eight letters follows
    // it.
    if (!Chance(5)) status += std::string("State:\t") + "RSTIZDWL"[Below(8)] + " (x)\n";
    Write(dir + "/status", status);
    if (!Chance(5)) {
      std::string args = Chance(50) ? "/usr/bin/very-long-name-server" : "/opt/other";
      // NUL bytes separate the arguments, one of them empty; in 5 percent of processes no cmdline
      // is written.
      Write(dir + "/cmdline", args + '\0' + "--flag" + '\0' + '\0' + "x" + '\0');
    }
    // Fields 1 to 22 in order: pid, parenthesized name, state, ten fixed fields, random values at
    // fields 14 and 15, four fixed fields, and a random field 22.
    std::string stat = std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 0 0 0 0 0 " +
                       std::to_string(Below(900)) + " " + std::to_string(Below(300)) +
                       " 0 0 20 0 1 0 " + std::to_string(Below(100000));
    // Fills fields 23 through 52: field 42 holds 7 and every other field holds 0.
    for (int field = 23; field <= 52; ++field) stat += field == 42 ? " 7" : " 0";
    Write(dir + "/stat", Chance(5) ? "broken" : stat + "\n");
    Write(dir + "/statm", "1000 " + std::to_string(Below(500)) + " 10 1 0 20 0\n");
    // There is a 70 percent chance of an exe link; its absolute target is named after the pid.
    if (Chance(70)) fs::create_symlink("/usr/bin/" + std::to_string(pid), dir + "/exe");
  }

 private:
  // Every draw advances this one engine, so the order of calls fixes the tree for a seed.
  std::mt19937 rng;
};

}  // namespace

TestTree::TestTree(uint32_t seed) {
  // In memory where possible: trees are many small files, made and removed
  // by the hundred.
  std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  pattern += "/procfs_tree.XXXXXX";
  // mkdtemp replaces the six X characters of the pattern in place and creates the folder.
  root = ::mkdtemp(pattern.data());
  Generator gen(seed);
  Write(root + "/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
  Write(root + "/meminfo", "MemTotal:       16318420 kB\nMemFree:  1523996 kB\n");
  Write(root + "/uptime", "3600.75 7000.10\n");
  // There are three to five namespaces: seed 7 gives 3 + 1 = 4.
  size_t namespaces = 3 + seed % 3;
  for (size_t ns = 0; ns < namespaces; ++ns) gen.Tables(root + "/netns" + std::to_string(ns), ns);
  int32_t pid = 0;
  std::set<size_t> read;  // namespaces whose tables a process read so far
  for (size_t i = 0, n = 30 + gen.Below(30); i < n; ++i) {
    // Pids rise by 1 to 3 each time, so Pids() is ascending and has no duplicates.
    pid += 1 + static_cast<int32_t>(gen.Below(3));
    pids.push_back(pid);
    size_t ns = gen.Below(namespaces);
    std::string dir = root + "/" + std::to_string(pid);
    gen.Process(root, pid);
    // 15 percent of processes get no ns/net link.
    bool linked = !gen.Chance(15);
    if (linked) {
      fs::create_directories(dir + "/ns");
      fs::create_symlink("net:[" + std::to_string(kFirstNamespace + ns) + "]", dir + "/ns/net");
    }
    gen.Descriptors(dir + "/fd", ns);
    // A process that ended between the listing and the reading of its
    // tables: its net folder is gone, its ns/net link still stands. Only
    // where no earlier process of the namespace has had its tables read, so
    // that a scan, which shares one reading per namespace, and a reading
    // process by process agree on every answer.
    bool gone = (!linked || !read.contains(ns)) && gen.Chance(20);
    // A namespace counts as read once a linked process whose net folder stands holds at least one
    // socket descriptor, as ReadSocketFds reports.
    if (linked && !gone && !ReadSocketFds(dir + "/fd").empty()) read.insert(ns);
    // Relative targets resolve from root/<pid> to root/netns<ns>, or to root/gone, which the tree
    // never creates.
    fs::create_directory_symlink(gone ? "../gone" : "../netns" + std::to_string(ns), dir + "/net");
  }
}

// Removes the whole folder; symbolic links are removed as links and not followed.
TestTree::~TestTree() { fs::remove_all(root); }

Config TestTree::MakeConfig() const {
  Config config;
  config.ProcRoot = root;
  config.EtcRoot = root;
  // Points at a path the tree never writes.
  config.LxcVersionPath = root + "/no-such-program";
  config.PageSize = 4096;
  // A fixed clock, so every reading of the tree sees the same current time.
  config.Now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  };
  return config;
}

}  // namespace opsagent::procfs::testing
