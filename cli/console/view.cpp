/*
 * Turns what agents and the control side report into text for people. Scans become process and
 * socket tables, agent and host records become tables or one JSON text per line, and events become
 * single lines. Each table is a list of rows of string cells, built in the same order as its
 * column list and handed with the terminal width to FormatTable. Empty input gives a one-line
 * message instead. Cells carrying names, addresses and details from agents are escaped with
 * Printable as they are built.
 */
#include "cli/console/view.h"

#include <algorithm>
#include <cstdio>

#include "cli/console/table.h"
#include "cli/console/text.h"
#include "pkg/logger/log.h"
#include "pkg/netutil/netutil.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::console {
namespace {

// The family and type numbers a socket report carries. ProtocolName names only these combinations
// and spells out any other pair.
constexpr uint32_t kFamilyUnix = 1, kFamilyInet = 2, kFamilyInet6 = 10;
constexpr uint32_t kTypeStream = 1, kTypeDgram = 2;
// 9999-12-31 23:59:59 UTC: later start times are not shown.
constexpr int64_t kLastShownMs = 253402300799000;

// One decimal place with printf rounding: 12.96 gives "13.0" and 0.25 gives "0.2". Values above
// 100, such as 150, are shown as they are.
std::string Percent(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// An empty IP with port 0 stands for no address and shows "-". An IP with port 0 still shows with
// ":0". The IP is escaped before it is joined, and the tests show an IPv6 address in brackets.
std::string Address(const protocol::Addr& a) {
  if (a.IP.empty() && a.Port == 0) return "-";
  return netutil::JoinHostPort(Printable(a.IP), std::to_string(a.Port));
}

std::string LocalTime(int64_t unixSeconds) {
  return logger::FormatLocalTime(static_cast<std::time_t>(unixSeconds));
}

// Age is counted in whole seconds from the heartbeat's receive time and clamped at zero. A receive
// time later than `now` therefore shows a zero duration, not a negative one.
std::string HeartbeatCell(const control::AgentRecord& a, WallTime now) {
  if (!a.LastHeartbeat) return "none yet";
  auto age = now - std::chrono::system_clock::from_time_t(a.LastHeartbeat->ReceivedAt);
  auto seconds =
      std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(age));
  return timeutil::FormatDuration(seconds) + " ago (" + Printable(a.LastHeartbeat->ClientID) + ")";
}

// The certificate's subject and the names it carries.
std::string CertificateCell(const control::AgentRecord& a) {
  // A subject with two names gives "CN=web1 (web1.example, web1)" and a subject with none gives
  // the subject alone. Names with no subject give "-" followed by the names.
  std::string cell = a.Subject.empty() ? "-" : Printable(a.Subject);
  for (size_t i = 0; i < a.CertNames.size(); ++i) {
    cell += (i == 0 ? " (" : ", ") + Printable(a.CertNames[i]);
  }
  return a.CertNames.empty() ? cell : cell + ")";
}

}  // namespace

// Milliseconds are cut to whole seconds, not rounded, so 1700000010999 shows the same second as
// 1700000010000. Zero, negative values and anything past kLastShownMs give "-".
std::string StartedText(int64_t ms) {
  if (ms <= 0 || ms > kLastShownMs) return "-";
  return logger::FormatLocalTime(static_cast<std::time_t>(ms / 1000));
}

std::string ProtocolName(uint32_t family, uint32_t type) {
  // A unix socket is named by its family alone, whatever its type; the tests use type 5.
  if (family == kFamilyUnix) return "unix";
  if (family == kFamilyInet && type == kTypeStream) return "tcp";
  if (family == kFamilyInet6 && type == kTypeStream) return "tcp6";
  if (family == kFamilyInet && type == kTypeDgram) return "udp";
  if (family == kFamilyInet6 && type == kTypeDgram) return "udp6";
  return "family " + std::to_string(family) + " type " + std::to_string(type);
}

// Seven columns in the order of ScanRows' cells. NAME, given both flags, is the one that narrows
// under a width limit. The columns given false are the numeric ones, shown right-aligned.
std::vector<Column> ScanColumns() {
  return {{"PID", false}, {"NAME", true, true}, {"CPU%", false},   {"MEM%", false},
          {"STATUS"},     {"STARTED"},          {"SOCKETS", false}};
}

std::vector<std::vector<std::string>> ScanRows(const protocol::ScanResponse& r) {
  std::vector<std::vector<std::string>> rows;
  // A null process list reads as empty, which ScanTable turns into its message.
  for (const protocol::ProcessInfo& p :
       r.Processes.value_or(std::vector<protocol::ProcessInfo>{})) {
    // A null connection list counts as 0 sockets.
    size_t sockets = p.Connections ? p.Connections->size() : 0;
    rows.push_back({std::to_string(p.PID), Printable(p.Name), Percent(p.CPUPercent),
                    Percent(p.MemoryPercent), Printable(p.Status), StartedText(p.CreateTime),
                    std::to_string(sockets)});
  }
  return rows;
}

std::vector<Column> SocketColumns() {
  return {{"PID", false}, {"NAME", true, true}, {"FD", false}, {"PROTO"},
          {"LOCAL"},      {"REMOTE"},           {"STATE"}};
}

// One row per connection, so a process without connections adds no row.
std::vector<std::vector<std::string>> SocketRows(const protocol::ScanResponse& r) {
  std::vector<std::vector<std::string>> rows;
  for (const protocol::ProcessInfo& p :
       r.Processes.value_or(std::vector<protocol::ProcessInfo>{})) {
    for (const protocol::ConnectionInfo& c :
         p.Connections.value_or(std::vector<protocol::ConnectionInfo>{})) {
      // For a unix socket the local column is "-". The remote column shows the peer's IP field
      // alone, without a port, and falls back to Address when that field is empty.
      bool local = c.Family == kFamilyUnix;
      // A local socket's own path is not reported; its local address is the host's.
      rows.push_back({std::to_string(p.PID), Printable(p.Name), std::to_string(c.FD),
                      ProtocolName(c.Family, c.Type), local ? "-" : Address(c.Laddr),
                      local && !c.Raddr.IP.empty() ? Printable(c.Raddr.IP) : Address(c.Raddr),
                      Printable(c.Status)});
    }
  }
  return rows;
}

std::string ScanTable(const protocol::ScanResponse& r, size_t width) {
  std::vector<std::vector<std::string>> rows = ScanRows(r);
  // The message replaces a table that would have only a header. ScanRows is empty when the process
  // list is null or empty.
  if (rows.empty()) return "no process matched\n";
  return FormatTable(ScanColumns(), rows, width);
}

std::string SocketsTable(const protocol::ScanResponse& r, size_t width) {
  std::vector<std::vector<std::string>> rows = SocketRows(r);
  // Processes with no connections give no rows, so a scan made only of such processes prints this
  // message too.
  if (rows.empty()) return "no sockets\n";
  return FormatTable(SocketColumns(), rows, width);
}

std::string AgentLabel(int64_t id, std::string_view host) {
  std::string label = "agent " + std::to_string(id);
  // The id is a number and needs no escaping; only the host is escaped.
  return host.empty() ? label : label + " (" + Printable(host) + ")";
}

std::string AgentsTable(const std::vector<control::AgentRecord>& agents, WallTime now,
                        size_t width) {
  // For a non-empty list, each row gets 8 cells, or 9 when `subjects` holds, matching the column
  // list built below.
  if (agents.empty()) return "no agent is connected\n";
  // The certificate column only when some agent showed a certificate; its
  // host name is marked " !" when that certificate does not carry it.
  bool subjects = std::any_of(agents.begin(), agents.end(),
                              [](const control::AgentRecord& a) { return !a.Subject.empty(); });
  std::vector<std::vector<std::string>> rows;
  for (const control::AgentRecord& a : agents) {
    // OS and Arch are joined with "/" before escaping, so only blanks at the end of Arch count as
    // trailing. The " !" mark is added after escaping and is never itself turned into an escape.
    rows.push_back({std::to_string(a.ID), Printable(a.Hostname) + (a.NameMismatch ? " !" : ""),
                    a.Stale ? "stale" : "connected", Printable(a.OS + "/" + a.Arch),
                    std::to_string(a.CPUs), Printable(a.RemoteAddr), LocalTime(a.ConnectedAt),
                    HeartbeatCell(a, now)});
    if (subjects) rows.back().push_back(CertificateCell(a));
  }
  std::vector<Column> columns{{"ID", false},   {"HOST", true, true}, {"STATE"},     {"OS"},
                              {"CPUS", false}, {"ADDRESS"},          {"CONNECTED"}, {"HEARTBEAT"}};
  if (subjects) columns.push_back({"SUBJECT"});
  return FormatTable(columns, rows, width);
}

// There is no message for an empty list; the result is then empty. Each record ends with a
// newline.
std::string AgentsJSON(const std::vector<control::AgentRecord>& agents) {
  std::string out;
  for (const control::AgentRecord& a : agents) out += control::ToJSON(a) + "\n";
  return out;
}

std::string HostsTable(const std::vector<control::HostRecord>& hosts, size_t width) {
  if (hosts.empty()) return "no host is known\n";
  auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : Printable(s); };
  std::vector<std::vector<std::string>> rows;
  for (const control::HostRecord& h : hosts) {
    // The pretty name wins. Otherwise the cell is the ID with the version ID after a space
    // ("debian 12"). With all three empty, orDash turns the cell into "-".
    std::string os = h.OSPrettyName.empty()
                         ? h.OSID + (h.OSVersionID.empty() ? "" : " " + h.OSVersionID)
                         : h.OSPrettyName;
    // An ID of 0 shows "-". Both the " =" mark and State are added outside Printable.
    rows.push_back({Printable(h.Host) + (h.SharedMachineID ? " =" : ""), h.State,
                    LocalTime(h.LastSeen), h.ID != 0 ? std::to_string(h.ID) : "-", orDash(os),
                    orDash(h.KernelRelease), orDash(h.AgentVersion)});
  }
  // HOST and OS both take the flags that let a column narrow. The order follows the row's cells.
  std::vector<Column> columns{{"HOST", true, true}, {"STATE"},  {"LAST SEEN"}, {"ID", false},
                              {"OS", true, true},   {"KERNEL"}, {"AGENT"}};
  return FormatTable(columns, rows, width);
}

std::string HostsJSON(const std::vector<control::HostRecord>& hosts) {
  std::string out;
  for (const control::HostRecord& h : hosts) out += control::ToJSON(h) + "\n";
  return out;
}

std::string OSInfoText(const protocol::OSInfoResponse& os) {
  // Labels are padded to ten characters so the values line up in one column. CPUs is a number and
  // is not escaped.
  return "hostname  " + Printable(os.Hostname) + "\nos        " + Printable(os.OS) +
         "\narch      " + Printable(os.Arch) + "\ncpus      " + std::to_string(os.CPUs) + "\n";
}

std::string EventLine(const control::Event& e) {
  // Event times are in milliseconds and are cut to whole seconds for LocalTime.
  std::string when = LocalTime(e.At / 1000);
  if (e.Kind == "refused") {
    // Without an address: a summary of many ("refused 658 TLS handshakes
    // in the last second: ...").
    if (e.RemoteAddr.empty()) return when + " " + Printable(e.Detail) + "\n";
    return when + " connection from " + Printable(e.RemoteAddr) +
           " refused: " + Printable(e.Detail) + "\n";
  }
  // The agent is named by its host, or by its remote address while the host is unknown. AgentLabel
  // escapes whichever is used, and leaves out the parentheses when both are empty.
  std::string line = when + " " + AgentLabel(e.ID, e.Host.empty() ? e.RemoteAddr : e.Host) + " ";
  if (e.Kind == "connected") {
    line += "connected from " + Printable(e.RemoteAddr);
    // With no Detail, the line carries OS, architecture and CPU count, with "CPU" singular only
    // for exactly 1. A Detail takes the place of all three, in parentheses.
    if (e.Detail.empty()) {
      line += ": " + Printable(e.OS + "/" + e.Arch) + ", " + std::to_string(e.CPUs) +
              (e.CPUs == 1 ? " CPU" : " CPUs");
    } else {
      line += " (" + Printable(e.Detail) + ")";
    }
  } else if (e.Kind == "heartbeat") {
    line += e.Detail.empty() ? "heartbeat from " + Printable(e.ClientID) + ", timestamp " +
                                   std::to_string(e.Timestamp)
                             : "heartbeat with " + Printable(e.Detail);
  } else if (e.Kind == "disconnected") {
    // A disconnection with a Detail reads as "dropped" with that reason.
    line += e.Detail.empty() ? "disconnected" : "dropped: " + Printable(e.Detail);
  } else {
    // Any other kind is shown escaped, followed by its Detail when there is one.
    line += Printable(e.Kind) + (e.Detail.empty() ? "" : ": " + Printable(e.Detail));
  }
  return line + "\n";
}

}  // namespace opsagent::console
