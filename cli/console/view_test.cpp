/*
 * Checks the console views by comparing whole strings. It covers scan and socket tables from a
 * parsed JSON scan, the protocol and start-time helpers, the agents and hosts tables, the hosts
 * JSON and the refusal event lines. The fixture forces the time zone to UTC before each test, so
 * every local-time cell has one fixed expected text.
 */
#include "cli/console/view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/console/text.h"
#include "pkg/protocol/records.h"

namespace opsagent::console {
namespace {

class ViewTest : public ::testing::Test {
 protected:
  // Without this, the expected times would depend on the machine's zone. tzset makes the C library
  // read the new TZ at once.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A parse error fails the test, but the helper still returns the record it got, so the test goes
  // on to compare it.
  static protocol::ScanResponse Scan(const std::string& text) {
    auto [r, err] = protocol::ParseScanResponse(text);
    EXPECT_FALSE(err) << err.Message();
    return r;
  }
};

// Two processes chosen for the edges. Pid 1 has null connections and shows 0 sockets. Pid 4242 has
// an escape byte in its name, a CPU figure above 100 and a create time 999 ms past a second. Its
// three sockets cover tcp6, udp and a unix socket of type 5 with an empty remote.
const char kTwoProcesses[] =
    R"({"processes":[{"pid":1,"name":"init","cmdline":"/sbin/init","cpu_percent":0.25,)"
    R"("memory_percent":0.033333335,"status":"sleep","create_time":1700000005000,"connections":null},)"
    R"({"pid":4242,"name":"a-rather-long-name\u001b[31m","cmdline":"","cpu_percent":150,)"
    R"("memory_percent":12.96,"status":"running","create_time":1700000010999,"connections":[)"
    R"({"fd":3,"family":10,"type":1,"localaddr":{"ip":"192.0.2.2","port":22},)"
    R"("remoteaddr":{"ip":"2001:db8::1","port":50000},"status":"ESTABLISHED"},)"
    R"({"fd":5,"family":2,"type":2,"localaddr":{"ip":"192.0.2.2","port":53},)"
    R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"NONE"},)"
    R"({"fd":7,"family":1,"type":5,"localaddr":{"ip":"192.0.2.2","port":0},)"
    R"("remoteaddr":{"ip":"","port":0},"status":"NONE"}]}]})";

TEST_F(ViewTest, ScanTableExactly) {
  // Width 0 leaves NAME at its full 26 cells: the 18 letters of the name plus the 8 of the escape
  // written out.
  EXPECT_EQ(
      ScanTable(Scan(kTwoProcesses), 0),
      " PID  NAME                         CPU%  MEM%  STATUS   STARTED              SOCKETS\n"
      "   1  init                          0.2   0.0  sleep    2023/11/14 22:13:25        0\n"
      "4242  a-rather-long-name\\x1b[31m  150.0  13.0  running  2023/11/14 22:13:30        3\n");
  EXPECT_EQ(ScanTable(Scan(R"({"processes":null})"), 80), "no process matched\n");
}

TEST_F(ViewTest, ScanTableNarrowsTheNameToFit) {
  // At full width a line takes 84 cells. Allowing 70 takes the 14 extra cells from NAME, which
  // drops from 26 to 12: "a-rather-lo" plus the ellipsis.
  std::string table = ScanTable(Scan(kTwoProcesses), 70);
  EXPECT_EQ(table,
            " PID  NAME           CPU%  MEM%  STATUS   STARTED              SOCKETS\n"
            "   1  init            0.2   0.0  sleep    2023/11/14 22:13:25        0\n"
            "4242  a-rather-lo…  150.0  13.0  running  2023/11/14 22:13:30        3\n");
  // Narrower than the other columns allow: the name keeps its header's width.
  EXPECT_EQ(ScanTable(Scan(kTwoProcesses), 20).substr(0, 17), " PID  NAME   CPU%");
}

TEST_F(ViewTest, SocketsView) {
  // Process 1 contributes no socket row. The unix socket shows "-" for both addresses: the local
  // column is never shown for it, and its remote IP is empty with port 0.
  EXPECT_EQ(
      SocketsTable(Scan(kTwoProcesses), 0),
      " PID  NAME                        FD  PROTO  LOCAL         REMOTE               STATE\n"
      "4242  a-rather-long-name\\x1b[31m   3  tcp6   192.0.2.2:22  [2001:db8::1]:50000  "
      "ESTABLISHED\n"
      "4242  a-rather-long-name\\x1b[31m   5  udp    192.0.2.2:53  0.0.0.0:0            NONE\n"
      "4242  a-rather-long-name\\x1b[31m   7  unix   -             -                    NONE\n");
  // A process with no connections field at all also gives the message.
  EXPECT_EQ(SocketsTable(Scan(R"({"processes":[{"pid":1}]})"), 0), "no sockets\n");
}

TEST_F(ViewTest, ProtocolsAndStartTimes) {
  EXPECT_EQ(ProtocolName(2, 1), "tcp");
  EXPECT_EQ(ProtocolName(10, 1), "tcp6");
  EXPECT_EQ(ProtocolName(2, 2), "udp");
  EXPECT_EQ(ProtocolName(10, 2), "udp6");
  EXPECT_EQ(ProtocolName(1, 2), "unix");
  EXPECT_EQ(ProtocolName(17, 3), "family 17 type 3");
  EXPECT_EQ(StartedText(1700000005000), "2023/11/14 22:13:25");
  EXPECT_EQ(StartedText(0), "-");
  // INT64_MAX lies past kLastShownMs and shows "-" instead of a time.
  EXPECT_EQ(StartedText(INT64_MAX), "-");
}

TEST_F(ViewTest, AgentsShowTheirCertificatesAndAMarkWhereTheNameIsNotOne) {
  control::AgentRecord a;
  a.ID = 1;
  a.Hostname = "web1";
  a.OS = "linux";
  a.Arch = "amd64";
  a.CPUs = 2;
  a.RemoteAddr = "127.0.0.1:5";
  a.ConnectedAt = 1700000000;
  a.Subject = "CN=web1";
  a.CertNames = {"web1.example", "web1"};
  // b is a copy of a, so both rows carry the same certificate, which brings in the SUBJECT column.
  // Only b is marked " !" and stale. Neither has a heartbeat, so both show "none yet".
  control::AgentRecord b = a;
  b.ID = 2;
  b.Hostname = "db1";
  b.NameMismatch = true;
  b.Stale = true;
  std::string table = AgentsTable({a, b}, std::chrono::system_clock::from_time_t(1700000000), 0);
  EXPECT_EQ(table,
            "ID  HOST   STATE      OS           CPUS  ADDRESS      CONNECTED            HEARTBEAT  "
            "SUBJECT\n"
            " 1  web1   connected  linux/amd64     2  127.0.0.1:5  2023/11/14 22:13:20  none yet   "
            "CN=web1 (web1.example, web1)\n"
            " 2  db1 !  stale      linux/amd64     2  127.0.0.1:5  2023/11/14 22:13:20  none yet   "
            "CN=web1 (web1.example, web1)\n");
}

TEST_F(ViewTest, HostsShowStateLastSeenAndFactsWithDashesForWhatIsUnknown) {
  control::HostRecord web;
  web.Host = "web1";
  web.State = "connected";
  web.LastSeen = 1700000000;
  web.ID = 3;
  web.SharedMachineID = true;
  web.HasFacts = true;
  web.MachineID = "0123456789abcdef0123456789abcdef";
  web.OSID = "debian";
  web.OSVersionID = "12";
  web.KernelRelease = "6.1.0-18-amd64";
  web.BootTime = 1699990000;
  web.AgentVersion = "1.2.3";
  control::HostRecord old;
  old.Host = "old1";
  old.State = "gone";
  old.LastSeen = 1700000000;
  // web1 has no pretty name, so its OS reads "debian 12", and it shares a machine ID, so it is
  // marked " =". old1 has ID 0 and no facts, so its ID and every fact cell show "-".
  EXPECT_EQ(HostsTable({web, old}, 0),
            "HOST    STATE      LAST SEEN            ID  OS         KERNEL          AGENT\n"
            "web1 =  connected  2023/11/14 22:13:20   3  debian 12  6.1.0-18-amd64  1.2.3\n"
            "old1    gone       2023/11/14 22:13:20   -  -          -               -\n");
  EXPECT_EQ(HostsTable({}, 0), "no host is known\n");
  // With --json: one line each, the keys in this order, the facts flat and
  // null for a host that never gave them.
  EXPECT_EQ(HostsJSON({web, old}),
            R"({"host":"web1","state":"connected","last_seen":1700000000,"id":3,)"
            R"("shared_machine_id":true,"machine_id":"0123456789abcdef0123456789abcdef",)"
            R"("os_id":"debian","os_version_id":"12","os_pretty_name":"",)"
            R"("kernel_release":"6.1.0-18-amd64","boot_time":1699990000,"agent_version":"1.2.3"})"
            "\n"
            R"({"host":"old1","state":"gone","last_seen":1700000000,"id":null,"machine_id":null,)"
            R"("os_id":null,"os_version_id":null,"os_pretty_name":null,"kernel_release":null,)"
            R"("boot_time":null,"agent_version":null})"
            "\n");
}

// A refusal with an address is written around that address. Without one, the Detail is a complete
// summary and is printed after the time alone.
TEST_F(ViewTest, ARefusalIsShownWithItsAddressAndASummaryOfRefusalsAsItIs) {
  control::Event one;
  one.At = 1700000000000;
  one.Kind = "refused";
  one.RemoteAddr = "192.0.2.7:40412";
  one.Detail = "tls handshake: wrong version number";
  EXPECT_EQ(EventLine(one),
            "2023/11/14 22:13:20 connection from 192.0.2.7:40412 refused: tls handshake: wrong "
            "version number\n");
  control::Event many = one;
  many.RemoteAddr = "";
  many.Detail =
      "refused 658 TLS handshakes in the last second: wrong version number, e.g. 192.0.2.7:40412";
  EXPECT_EQ(EventLine(many),
            "2023/11/14 22:13:20 refused 658 TLS handshakes in the last second: wrong version "
            "number, e.g. 192.0.2.7:40412\n");
}

// A smaller set overlapping the TextTest cases in text_test.cpp. "äöü" at 3 cells fits exactly and
// gets no ellipsis.
TEST(TextTest, PrintableEscapesWhatATerminalWouldActOn) {
  EXPECT_EQ(Printable("plain ü €"), "plain ü €");
  EXPECT_EQ(Printable("a\x1b[2Jb\n\x7f"), "a\\x1b[2Jb\\x0a\\x7f");
  EXPECT_EQ(Printable("\xc2\x9b"
                      "31m"),
            "\\u009b31m");  // C1 control
  EXPECT_EQ(Printable("bad\xff\xc3"), "bad\\xff\\xc3");
  EXPECT_EQ(Truncate("abcdef", 4), "abc…");
  EXPECT_EQ(Truncate("äöü", 3), "äöü");
  EXPECT_EQ(Pad("ä", 3, false), "  ä");
}

}  // namespace
}  // namespace opsagent::console
