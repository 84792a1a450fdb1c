#include "cli/console/view.h"

#include <algorithm>
#include <cstdio>

#include "cli/console/table.h"
#include "cli/console/text.h"
#include "pkg/json/writer.h"
#include "pkg/logger/log.h"
#include "pkg/netutil/netutil.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::console {
namespace {

constexpr uint32_t kFamilyUnix = 1, kFamilyInet = 2, kFamilyInet6 = 10;
constexpr uint32_t kTypeStream = 1, kTypeDgram = 2;
// 9999-12-31 23:59:59 UTC: later start times are not shown.
constexpr int64_t kLastShownMs = 253402300799000;

std::string Percent(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string Address(const protocol::Addr& a) {
  if (a.IP.empty() && a.Port == 0) return "-";
  return netutil::JoinHostPort(Printable(a.IP), std::to_string(a.Port));
}

std::string LocalTime(WallClock::time_point t) {
  return logger::FormatLocalTime(WallClock::to_time_t(t));
}

int64_t UnixSeconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string HeartbeatCell(const AgentInfo& a, WallClock::time_point now) {
  if (!a.LastHeartbeat) return "none yet";
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - a.LastHeartbeat->At);
  return timeutil::FormatDuration(age) + " ago (" + Printable(a.LastHeartbeat->ClientID) + ")";
}

}  // namespace

std::string StartedText(int64_t ms) {
  if (ms <= 0 || ms > kLastShownMs) return "-";
  return logger::FormatLocalTime(static_cast<std::time_t>(ms / 1000));
}

std::string ProtocolName(uint32_t family, uint32_t type) {
  if (family == kFamilyUnix) return "unix";
  if (family == kFamilyInet && type == kTypeStream) return "tcp";
  if (family == kFamilyInet6 && type == kTypeStream) return "tcp6";
  if (family == kFamilyInet && type == kTypeDgram) return "udp";
  if (family == kFamilyInet6 && type == kTypeDgram) return "udp6";
  return "family " + std::to_string(family) + " type " + std::to_string(type);
}

std::string ScanTable(const protocol::ScanResponse& r, size_t width) {
  if (!r.Processes || r.Processes->empty()) return "no process matched\n";
  std::vector<std::vector<std::string>> rows;
  for (const protocol::ProcessInfo& p : *r.Processes) {
    size_t sockets = p.Connections ? p.Connections->size() : 0;
    rows.push_back({std::to_string(p.PID), Printable(p.Name), Percent(p.CPUPercent),
                    Percent(p.MemoryPercent), Printable(p.Status), StartedText(p.CreateTime),
                    std::to_string(sockets)});
  }
  return FormatTable({{"PID", false},
                      {"NAME", true, true},
                      {"CPU%", false},
                      {"MEM%", false},
                      {"STATUS"},
                      {"STARTED"},
                      {"SOCKETS", false}},
                     rows, width);
}

std::string SocketsTable(const protocol::ScanResponse& r, size_t width) {
  std::vector<std::vector<std::string>> rows;
  for (const protocol::ProcessInfo& p :
       r.Processes.value_or(std::vector<protocol::ProcessInfo>{})) {
    for (const protocol::ConnectionInfo& c :
         p.Connections.value_or(std::vector<protocol::ConnectionInfo>{})) {
      bool local = c.Family == kFamilyUnix;
      // A local socket's own path is not reported; its local address is the host's.
      rows.push_back({std::to_string(p.PID), Printable(p.Name), std::to_string(c.FD),
                      ProtocolName(c.Family, c.Type), local ? "-" : Address(c.Laddr),
                      local && !c.Raddr.IP.empty() ? Printable(c.Raddr.IP) : Address(c.Raddr),
                      Printable(c.Status)});
    }
  }
  if (rows.empty()) return "no sockets\n";
  return FormatTable({{"PID", false},
                      {"NAME", true, true},
                      {"FD", false},
                      {"PROTO"},
                      {"LOCAL"},
                      {"REMOTE"},
                      {"STATE"}},
                     rows, width);
}

std::string AgentsTable(const std::vector<AgentInfo>& agents, WallClock::time_point now,
                        size_t width) {
  if (agents.empty()) return "no agent is connected\n";
  // The certificate column only when some agent showed a certificate.
  bool subjects = std::any_of(agents.begin(), agents.end(),
                              [](const AgentInfo& a) { return !a.Subject.empty(); });
  std::vector<std::vector<std::string>> rows;
  for (const AgentInfo& a : agents) {
    bool known = a.Learned && a.LearnError.empty();
    rows.push_back({std::to_string(a.ID), known ? Printable(a.OS.Hostname) : "?",
                    known ? Printable(a.OS.OS + "/" + a.OS.Arch) : "?",
                    known ? std::to_string(a.OS.CPUs) : "?", Printable(a.RemoteAddr),
                    LocalTime(a.ConnectedAt), HeartbeatCell(a, now)});
    if (subjects) rows.back().push_back(a.Subject.empty() ? "-" : Printable(a.Subject));
  }
  std::vector<Column> columns{{"ID", false}, {"HOST", true, true}, {"OS"},       {"CPUS", false},
                              {"ADDRESS"},   {"CONNECTED"},        {"HEARTBEAT"}};
  if (subjects) columns.push_back({"SUBJECT"});
  return FormatTable(columns, rows, width);
}

std::string AgentsJSON(const std::vector<AgentInfo>& agents) {
  std::string out;
  for (const AgentInfo& a : agents) {
    json::Writer w;
    w.BeginObject();
    w.Key("id");
    w.Int(a.ID);
    w.Key("hostname");
    w.String(a.OS.Hostname);
    w.Key("os");
    w.String(a.OS.OS);
    w.Key("arch");
    w.String(a.OS.Arch);
    w.Key("cpus");
    w.Int(a.OS.CPUs);
    w.Key("remote_addr");
    w.String(a.RemoteAddr);
    if (!a.Subject.empty()) {
      w.Key("subject");
      w.String(a.Subject);
    }
    w.Key("connected_at");
    w.Int(UnixSeconds(a.ConnectedAt));
    w.Key("last_heartbeat");
    if (a.LastHeartbeat) {
      w.BeginObject();
      w.Key("received_at");
      w.Int(UnixSeconds(a.LastHeartbeat->At));
      w.Key("client_id");
      w.String(a.LastHeartbeat->ClientID);
      w.Key("timestamp");
      w.Int(a.LastHeartbeat->Timestamp);
      w.EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
    out += w.Take() + "\n";
  }
  return out;
}

std::string OSInfoText(const protocol::OSInfoResponse& os) {
  return "hostname  " + Printable(os.Hostname) + "\nos        " + Printable(os.OS) +
         "\narch      " + Printable(os.Arch) + "\ncpus      " + std::to_string(os.CPUs) + "\n";
}

std::string EventLine(const AgentEvent& e) {
  if (e.Kind == EventKind::kRefused) {
    return LocalTime(e.At) + " connection from " + Printable(e.Agent.RemoteAddr) +
           " refused: " + Printable(e.Detail) + "\n";
  }
  std::string line = LocalTime(e.At) + " " + AgentLabel(e.Agent) + " ";
  const AgentInfo& a = e.Agent;
  switch (e.Kind) {
    case EventKind::kConnected:
      line += "connected from " + Printable(a.RemoteAddr);
      if (e.Detail.empty()) {
        line += ": " + Printable(a.OS.OS + "/" + a.OS.Arch) + ", " + std::to_string(a.OS.CPUs) +
                (a.OS.CPUs == 1 ? " CPU" : " CPUs");
      } else {
        line += " (" + Printable(e.Detail) + ")";
      }
      break;
    case EventKind::kHeartbeat:
      if (!e.Detail.empty()) {
        line += "heartbeat with " + Printable(e.Detail);
      } else {
        line += "heartbeat from " + Printable(a.LastHeartbeat ? a.LastHeartbeat->ClientID : "") +
                ", timestamp " + std::to_string(a.LastHeartbeat ? a.LastHeartbeat->Timestamp : 0);
      }
      break;
    case EventKind::kDisconnected:
      line += e.Detail.empty() ? "disconnected" : "dropped: " + Printable(e.Detail);
      break;
    case EventKind::kRefused:
      break;
  }
  return line + "\n";
}

}  // namespace opsagent::console
