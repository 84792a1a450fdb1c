/*
 * Tests the socket-table readers from the smallest piece up. It starts with state codes and
 * address decoding, then parses hand-built table texts through ParseInetTable and ParseUnixTable
 * into a SocketCollector. Next it runs Connections against a fixture process tree under kRoot. A
 * final test creates a real listening socket and looks for it among the running test process's own
 * records. The parse tests check record order, which descriptor is chosen and which duplicates are
 * dropped, not only which sockets appear.
 */
#include "pkg/procfs/sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/procfs/proc_fs.h"

namespace opsagent::procfs {
namespace {

const std::string kTestdata = PROCFS_TESTDATA;
// In the Connections tests this directory stands for PROC, so "20" below means process 20's
// fixture.
const std::string kRoot = kTestdata + "/proc";

// These match kInetTables entries 0, 1 and 2, and are passed straight to ParseInetTable.
constexpr InetTable kTcp{"tcp", 2, 1, false, true};
constexpr InetTable kTcp6{"tcp6", 10, 1, true, true};
constexpr InetTable kUdp{"udp", 2, 2, false, false};

// The parsers drop the first line unread, so only its presence matters.
const char kInetHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
const char kUnixHeader[] = "Num       RefCount Protocol Flags    Type St Inode Path\n";

// One line of an Internet table.
std::string InetLine(const std::string& local, const std::string& remote, const std::string& st,
                     const std::string& inode) {
  // Word 0 is "0:", then local, remote and state, then five filler words, so the inode lands at
  // word 9, where SplitInetLine looks for it.
  return "   0: " + local + " " + remote + " " + st +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

ProcessSocket Socket(uint32_t fd, uint32_t family, uint32_t type, Addr laddr, Addr raddr,
                     std::string status) {
  return ProcessSocket{fd, family, type, std::move(laddr), std::move(raddr), std::move(status)};
}

TEST(TCPStateWordTest, LooksUpTheCodeAsText) {
  // Lookup is exact text. Lower-case "0a", the unknown code "0C", "00" and codes of the wrong
  // length all give "".
  const std::pair<const char*, const char*> cases[] = {
      {"01", "ESTABLISHED"},
      {"02", "SYN_SENT"},
      {"03", "SYN_RECV"},
      {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},
      {"06", "TIME_WAIT"},
      {"07", "CLOSE"},
      {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},
      {"0A", "LISTEN"},
      {"0B", "CLOSING"},
      {"0C", ""},
      {"0a", ""},
      {"00", ""},
      {"1", ""},
      {"010", ""},
  };
  for (auto [code, word] : cases) EXPECT_EQ(TCPStateWord(code), word) << code;
}

TEST(DecodeAddrTest, Decodes) {
  struct Case {
    const char* Word;
    bool IPv6;
    const char* IP;
    uint32_t Port;
  };
  const Case cases[] = {
      {"0100007F:0016", false, "127.0.0.1", 22},
      {"0100007f:ffff", false, "127.0.0.1", 65535},
      {"00000000:0000", false, "0.0.0.0", 0},
      {"077100CB:0000D431", false, "203.0.113.7", 54321},
      {"00000000000000000000000000000000:0016", true, "::", 22},
      {"00000000000000000000000001000000:0035", true, "::1", 53},
      {"0000000000000000FFFF00000100007F:0016", true, "127.0.0.1", 22},
      {"B80D0120000000000000000001000000:01BB", true, "2001:db8::1", 443},
      // The first of two equally long zero runs is compressed.
      {"B80D0120000000000000010001000000:0001", true, "2001:db8::1:0:0:1", 1},
      // The longer run wins over an earlier shorter one.
      {"00000100010000000000000001000000:0001", true, "1:0:0:1::1", 1},
      // A single zero group is not compressed.
      {"B80D0120010000000100010001000100:0001", true, "2001:db8:0:1:1:1:1:1", 1},
      {"000080FE00000000FF0000020100FEFF:0001", true, "fe80::200:ff:fffe:1", 1},
  };
  for (const Case& c : cases) {
    auto addr = DecodeAddr(c.Word, c.IPv6);
    ASSERT_TRUE(addr.has_value()) << c.Word;
    EXPECT_EQ(addr->IP, c.IP) << c.Word;
    EXPECT_EQ(addr->Port, c.Port) << c.Word;
  }
}

TEST(DecodeAddrTest, RejectsUndecodableWords) {
  // Cases in order: no colon, two colons, port 0x10000, empty port, odd digit count, non-hex in
  // the address, non-hex in the port, an IPv6 word of 8 bytes and one of 17.
  const std::pair<const char*, bool> cases[] = {
      {"0100007F", false},
      {"0100007F:0016:01", false},
      {"0100007F:10000", false},
      {"0100007F:", false},
      {"0100007:0016", false},
      {"0100007G:0016", false},
      {"0100007F:00x6", false},
      {"0100007F00000000:0016", true},
      {"00000000000000000000000000000000FF:0016", true},
  };
  for (auto [word, ipv6] : cases) EXPECT_FALSE(DecodeAddr(word, ipv6).has_value()) << word;
}

TEST(ParseInetTableTest, KeepsTheProcessesLinesWithTheirFirstDescriptor) {
  // Inode 1003 was recorded through descriptor 6 first, then 5.
  const InodeFds fds({{"1004", 10}, {"1003", 6}, {"1001", 3}, {"1003", 5}});
  // Expected outcomes: 5555 is not held; 1003 takes fd 6, listed first; code "0C" gives ""; the
  // bare 10-word line still reaches inode 1004; the 9-word line and the undecodable "0100007Z" are
  // dropped.
  std::string text = kInetHeader + InetLine("00000000:0016", "00000000:0000", "0A", "1001") +
                     InetLine("0100007F:1F90", "00000000:0000", "0A", "5555") +
                     InetLine("0100007F:0050", "0100007F:C350", "01", "1003") +
                     InetLine("0100007F:0051", "0100007F:C351", "0C", "1004") +
                     "   4: 0100007F:0052 0100007F:C352 01 0 0 0 0 0 1004\n"
                     "   5: 0100007F:0053 0100007F:C353 01 0 0 0 0 0\n" +
                     InetLine("0100007Z:0054", "00000000:0000", "0A", "1001");
  // Two lines for inode 1004 both stay because their addresses differ. Only equal records
  // collapse.
  SocketCollector out;
  ParseInetTable(text, kTcp, fds, out);
  EXPECT_EQ(out.Take(),
            (std::vector<ProcessSocket>{
                Socket(3, 2, 1, {"0.0.0.0", 22}, {"0.0.0.0", 0}, "LISTEN"),
                Socket(6, 2, 1, {"127.0.0.1", 80}, {"127.0.0.1", 50000}, "ESTABLISHED"),
                Socket(10, 2, 1, {"127.0.0.1", 81}, {"127.0.0.1", 50001}, ""),
                Socket(10, 2, 1, {"127.0.0.1", 82}, {"127.0.0.1", 50002}, "ESTABLISHED"),
            }));
}

TEST(ParseInetTableTest, UDPStatusIsNoneAndDuplicatesAcrossTablesAreDropped) {
  const InodeFds fds({{"1", 3}, {"2", 4}, {"3", 5}});
  SocketCollector out;
  // A UDP table yields "NONE" even though the line carries state code 07.
  ParseInetTable(kInetHeader + InetLine("0100007F:0035", "00000000:0000", "07", "1"), kUdp, fds,
                 out);
  ParseInetTable(kInetHeader + InetLine("0100007F:0016", "00000000:0000", "0A", "2"), kTcp, fds,
                 out);
  // The same addresses through an IPv4-mapped IPv6 socket: Family does not count.
  ParseInetTable(kInetHeader + InetLine("0000000000000000FFFF00000100007F:0016",
                                        "0000000000000000FFFF000000000000:0000", "0A", "3"),
                 kTcp6, fds, out);
  EXPECT_EQ(out.Take(), (std::vector<ProcessSocket>{
                            Socket(3, 2, 2, {"127.0.0.1", 53}, {"0.0.0.0", 0}, "NONE"),
                            Socket(4, 2, 1, {"127.0.0.1", 22}, {"0.0.0.0", 0}, "LISTEN"),
                        }));
}

TEST(ParseInetTableTest, SplitsWordsAtAnyWhiteSpaceOnly) {
  const InodeFds fds({{"1001", 3}, {"1002", 4}});
  // If the \x01 split the fifth word, the line would gain a word, word 9 would become "0" and
  // inode 1002 would be missed.
  std::string text = std::string(kInetHeader) +
                     // Tabs, a vertical tab and a carriage return separate words.
                     "\t0:\t0100007F:0016\v0100007F:C350\r01 00000000:00000000 00:00000000 "
                     "00000000 0 0 1001\r\n"
                     // A control byte inside a long word does not split it.
                     "1: 0100007F:0017 0100007F:C351 01 00000000:0000\x01"
                     "000000000000 "
                     "00:00000000 00000000 0 0 1002\n";
  SocketCollector out;
  ParseInetTable(text, kTcp, fds, out);
  EXPECT_EQ(out.Take(), (std::vector<ProcessSocket>{
                            Socket(3, 2, 1, {"127.0.0.1", 22}, {"127.0.0.1", 50000}, "ESTABLISHED"),
                            Socket(4, 2, 1, {"127.0.0.1", 23}, {"127.0.0.1", 50001}, "ESTABLISHED"),
                        }));
}

TEST(ParseUnixTableTest, RecordsEveryDescriptorOfAnInodeOnce) {
  const InodeFds fds({{"10", 3}, {"11", 4}, {"12", 5}, {"13", 6}, {"14", 7}, {"11", 9}});
  // The words are "...:", RefCount, Protocol, Flags, Type, St, Inode and Path. Inode 13's path is
  // two words, making nine words, so the path reads as "". The six-word line is too short, and
  // inode 99 is not held.
  std::string text = std::string(kUnixHeader) +
                     "0000000000000000: 00000002 00000000 00010000 0001 01 10 /run/a.sock\n"
                     "0000000000000000: 00000002 00000000 00000000 0002 01 11 @abstract\n"
                     "0000000000000000: 00000003 00000000 00000000 0001 03 12\n"
                     "0000000000000000: 00000002 00000000 00000000 0001 01 13 /run/a b.sock\n"
                     "0000000000000000: 00000002 00000000 00000000 0005 01 14\n"
                     "0000000000000000: 00000002 00000000 00000000 0001 01\n"
                     "0000000000000000: 00000002 00000000 00000000 0001 01 99 /run/other\n";
  SocketCollector out;
  ParseUnixTable(text, fds, out);
  EXPECT_EQ(out.Take(), (std::vector<ProcessSocket>{
                            Socket(3, 1, 1, {"/run/a.sock", 0}, {"", 0}, "NONE"),
                            // Two descriptors of one socket: equal records, the first kept.
                            Socket(4, 1, 2, {"@abstract", 0}, {"", 0}, "NONE"),
                            Socket(5, 1, 1, {"", 0}, {"", 0}, "NONE"),
                            // Inode 13's path holds a blank: read as "", a duplicate of 12.
                            Socket(7, 1, 5, {"", 0}, {"", 0}, "NONE"),
                        }));
}

TEST(ParseUnixTableTest, PassesOverALineWhoseTypeIsNotDecimal) {
  // Any process can bind a socket whose abstract name holds a line feed and
  // so forge a line; it must not cost the other records.
  const InodeFds fds({{"10", 3}, {"11", 4}, {"12", 5}, {"13", 6}});
  // The "a b c d notanumber f" line has only six words and fails the word count. The next lines
  // fail on the Type word: "0x01", "-1" and 4294967296 (one past 32 bits). 4294967295 is accepted.
  std::string text = std::string(kUnixHeader) +
                     "0000000000000000: 00000002 00000000 00010000 0001 01 10 @x\n"
                     "a b c d notanumber f\n"
                     "0000000000000000: 00000002 00000000 00000000 0x01 01 11\n"
                     "0000000000000000: 00000002 00000000 00000000 -1 01 12 /run/neg\n"
                     "0000000000000000: 00000002 00000000 00000000 4294967296 01 12 /run/big\n"
                     "0000000000000000: 00000002 00000000 00000000 4294967295 01 13 /run/max\n"
                     "0000000000000000: 00000002 00000000 00010000 0002 01 12 /run/ok\n";
  SocketCollector out;
  ParseUnixTable(text, fds, out);
  // Records follow file order, not inode order, so /run/max (inode 13) comes before /run/ok (inode
  // 12).
  EXPECT_EQ(out.Take(), (std::vector<ProcessSocket>{
                            Socket(3, 1, 1, {"@x", 0}, {"", 0}, "NONE"),
                            Socket(6, 1, 4294967295u, {"/run/max", 0}, {"", 0}, "NONE"),
                            Socket(5, 1, 2, {"/run/ok", 0}, {"", 0}, "NONE"),
                        }));
}

// The descriptor names of a fixture directory in the order it lists them.
std::vector<std::string> DirectoryOrder(const std::string& path) {
  // Includes "." and "..". A directory that cannot be opened gives an empty list.
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  while (const dirent* entry = dir ? ::readdir(dir) : nullptr) names.push_back(entry->d_name);
  if (dir) ::closedir(dir);
  return names;
}

class ConnectionsTest : public ::testing::Test {
 protected:
  // Points the FS at the fixture tree so that Connections reads kRoot/PID/fd and kRoot/PID/net.
  static Config FixtureConfig() {
    Config config;
    config.ProcRoot = kRoot;
    return config;
  }
  FS fs{FixtureConfig()};
};

TEST_F(ConnectionsTest, ReadsTheFiveTablesInOrder) {
  auto names = DirectoryOrder(kRoot + "/20/fd");
  auto five = std::find(names.begin(), names.end(), "5");
  auto six = std::find(names.begin(), names.end(), "6");
  ASSERT_TRUE(five != names.end() && six != names.end());
  // Connections reports the descriptor listed first for an inode, so the expected fd follows the
  // real listing.
  uint32_t firstOf1003 = five < six ? 5 : 6;

  auto [sockets, err] = Connections(fs, 20);
  ASSERT_FALSE(err) << err.Message();
  // Records run tcp, tcp6, udp, udp6 and then unix. The second entry's "" is a tcp state code
  // outside the table. The tcp6 record with firstOf1003 is IPv4-mapped, so it is written in dotted
  // decimal.
  EXPECT_EQ(
      sockets,
      (std::vector<ProcessSocket>{
          Socket(3, 2, 1, {"0.0.0.0", 22}, {"0.0.0.0", 0}, "LISTEN"),
          Socket(10, 2, 1, {"127.0.0.1", 80}, {"127.0.0.1", 50000}, ""),
          Socket(4, 10, 1, {"::", 22}, {"::", 0}, "LISTEN"),
          Socket(firstOf1003, 10, 1, {"127.0.0.1", 22}, {"203.0.113.7", 54321}, "ESTABLISHED"),
          Socket(19, 10, 1, {"2001:db8::1", 443}, {"::", 0}, "LISTEN"),
          Socket(11, 2, 2, {"0.0.0.0", 68}, {"0.0.0.0", 0}, "NONE"),
          Socket(12, 10, 2, {"::", 547}, {"::", 0}, "NONE"),
          Socket(9, 1, 1, {"/run/sshd.sock", 0}, {"", 0}, "NONE"),
          Socket(7, 1, 1, {"", 0}, {"", 0}, "NONE"),
          Socket(13, 1, 2, {"@/tmp/abstract", 0}, {"", 0}, "NONE"),
          Socket(15, 1, 5, {"", 0}, {"", 0}, "NONE"),
      }));
}

TEST_F(ConnectionsTest, SkipsMissingIPv6Tables) {
  // The test name says process 21's net directory lacks tcp6 and udp6, and success with the tcp
  // and unix records shows both were skipped rather than failing.
  auto [sockets, err] = Connections(fs, 21);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sockets, (std::vector<ProcessSocket>{
                         Socket(3, 2, 1, {"127.0.0.1", 3306}, {"0.0.0.0", 0}, "LISTEN"),
                         Socket(4, 1, 1, {"/run/mysqld/mysqld.sock", 0}, {"", 0}, "NONE"),
                     }));
}

TEST_F(ConnectionsTest, FailsWholeOnAnUnreadableTable) {
  // No partial list comes back: the error empties the result even though the other tables were
  // never reached.
  auto [missingTcp, tcpErr] = Connections(fs, 22);
  EXPECT_TRUE(missingTcp.empty());
  // The message embeds the full path, so it changes with kRoot.
  EXPECT_EQ(tcpErr.Message(), "open " + kRoot + "/22/net/tcp: no such file or directory");
}

TEST_F(ConnectionsTest, AnUnreadableUnixTypeCostsOnlyItsLine) {
  // Process 23 holds the socket of a unix line whose Type is "00X1" and a TCP
  // listener.
  auto [sockets, err] = Connections(fs, 23);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sockets, (std::vector<ProcessSocket>{
                         Socket(4, 2, 1, {"127.0.0.1", 8080}, {"0.0.0.0", 0}, "LISTEN"),
                     }));
}

TEST_F(ConnectionsTest, NoSocketsIsAnEmptySuccess) {
  // Each of these ends in an empty InodeFds, so Connections returns before any table is opened and
  // cannot fail.
  for (int32_t pid : {30, 2, 99}) {  // only /dev/null; no fd directory; no process
    auto [sockets, err] = Connections(fs, pid);
    EXPECT_TRUE(sockets.empty()) << pid;
    EXPECT_FALSE(err) << pid << ": " << err.Message();
  }
}

TEST(LiveConnectionsTest, FindsThisProcessListeningSocket) {
  // The listener is bound with port 0, so the system picks a port, which getsockname then reports.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint32_t port = ntohs(addr.sin_port);

  // With the default Config, the process's own descriptors and tables are read.
  FS fs(Config{});
  // Connections runs while the listener is still open; closing it before the assertions means an
  // early return cannot leave it open.
  auto [sockets, err] = Connections(fs, static_cast<int32_t>(::getpid()));
  ::close(listener);
  ASSERT_FALSE(err) << err.Message();
  ProcessSocket want =
      Socket(static_cast<uint32_t>(listener), 2, 1, {"127.0.0.1", port}, {"0.0.0.0", 0}, "LISTEN");
  // Other sockets of the test process may appear, so this only checks that the expected record is
  // present, fd and port included.
  EXPECT_NE(std::find(sockets.begin(), sockets.end(), want), sockets.end())
      << "no listening socket on 127.0.0.1:" << port << " among " << sockets.size();
}

}  // namespace
}  // namespace opsagent::procfs
