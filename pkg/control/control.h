// The control protocol: how people and scripts talk to a running opsconsole
// server. JSON-RPC 2.0 over the server's local stream socket, each message
// framed as on the agents' connection ("Content-Length: N\r\n\r\n" and N
// bytes of JSON). The client sends requests; the server sends responses and,
// while a request runs, notifications that belong to it.
//
//   method           params          result, and notifications meanwhile
//   "server.info"    none            ServerInfo
//   "agents.list"    none            {"agents": [AgentRecord, ...]} by id
//   "agents.call"    CallParams      Summary; before it, one "agents.answer"
//                                    (Answer) per targeted agent, as each
//                                    outcome is known
//   "hosts.list"     HostsParams     {"hosts": [HostRecord, ...]} by host name
//   "hosts.forget"   ForgetParams    {"forgotten": [host name, ...]}; fails
//                                    (-32000) and removes none when one named
//                                    is connected or unknown
//   "events.watch"   WatchParams     none while the server runs; every event
//                                    as "events.event" (Event), and
//                                    "events.dropped" (Dropped) when the
//                                    watcher fell behind
//
// A request that cannot start fails with a JSON-RPC error: -32601 for an
// unknown method, -32602 for params that do not decode, and the codes below.
// A client that closes its connection cancels what it started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/raw.h"
#include "pkg/json/writer.h"

namespace opsagent::control {

inline constexpr std::string_view kServerInfo = "server.info";
inline constexpr std::string_view kAgentsList = "agents.list";
inline constexpr std::string_view kAgentsCall = "agents.call";
inline constexpr std::string_view kEventsWatch = "events.watch";
inline constexpr std::string_view kHostsList = "hosts.list";
inline constexpr std::string_view kHostsForget = "hosts.forget";
inline constexpr std::string_view kAnswerNotification = "agents.answer";
inline constexpr std::string_view kEventNotification = "events.event";
inline constexpr std::string_view kDroppedNotification = "events.dropped";

// The target set names no agent that can be asked: none matches, none is
// connected, several are connected and none was named, or a named agent has
// gone. The message says which, for the operator.
inline constexpr int64_t kCodeNoTarget = -32000;
// The server is stopping.
inline constexpr int64_t kCodeStopping = -32001;
// A bound of the server was reached (calls in progress, watchers).
inline constexpr int64_t kCodeBusy = -32002;

// Which agents a call goes to. An id names exactly that agent; a host is a
// host name or a glob ("web-*", "db?"), matched without regard to ASCII
// letter case. With nothing set the call goes to the only agent connected.
struct TargetSet {
  std::vector<int64_t> IDs;        // "ids"
  std::vector<std::string> Hosts;  // "hosts"
  bool All = false;                // "all": every agent
};

// Filters the server applies to process.scan answers before sending them on.
struct ScanFilter {
  // "listening": keep processes with a socket in LISTEN on this local port.
  std::optional<uint32_t> ListeningPort;
  // "remote": keep processes with a connection to this peer, "ADDR" or
  // "ADDR:PORT" ("[v6]:PORT"); empty keeps all.
  std::string Remote;
};

// Params of agents.call.
struct CallParams {
  TargetSet Targets;   // "targets"
  std::string Method;  // "method": "ping", "system.os_info" or "process.scan"
  // "params": the request's params as compact JSON text (a ScanRequest for
  // process.scan), absent for none.
  std::optional<std::string> Params;
  int64_t TimeoutMs = 60000;  // "timeout_ms": one deadline for the whole call
  ScanFilter Filter;          // "filter"
};

// The outcome for one targeted agent: exactly one of the result, the error,
// the time-out and the disconnection is set.
struct Answer {
  int64_t ID = 0;    // "id"
  std::string Host;  // "host"
  // "result": the agent's result as compact JSON text, re-encoded by the
  // server from the decoded value.
  std::optional<std::string> Result;
  // "error": {"code": N, "message": "..."} as the agent answered it.
  std::optional<int64_t> ErrorCode;
  std::string ErrorMessage;
  bool TimedOut = false;                    // "timed_out": true
  std::optional<std::string> Disconnected;  // "disconnected": why
  // "name_mismatch": true when the host name the agent reported is not among
  // its TLS certificate's names; written only when set.
  bool NameMismatch = false;
};

// The result of agents.call.
struct Summary {
  int64_t Targeted = 0;      // "targeted"
  int64_t Answered = 0;      // "answered"
  int64_t Errors = 0;        // "errors"
  int64_t TimedOut = 0;      // "timed_out"
  int64_t Disconnected = 0;  // "disconnected"
};

// The last heartbeat of an agent.
struct HeartbeatRecord {
  int64_t ReceivedAt = 0;  // "received_at": seconds since the epoch, server's clock
  std::string ClientID;    // "client_id"
  int64_t Timestamp = 0;   // "timestamp": as the agent sent it
};

// One agent as agents.list (and `agents --json`) shows it.
struct AgentRecord {
  int64_t ID = 0;          // "id"
  std::string Hostname;    // "hostname"
  std::string OS;          // "os"
  std::string Arch;        // "arch"
  int64_t CPUs = 0;        // "cpus"
  std::string RemoteAddr;  // "remote_addr"
  std::string Subject;     // "subject": its TLS certificate's; written only when set
  // "cert_names": the names its certificate is for (its subjectAltName DNS
  // entries, then its common name); written only when it showed one.
  std::vector<std::string> CertNames;
  bool NameMismatch = false;                     // "name_mismatch": written only when set
  int64_t ConnectedAt = 0;                       // "connected_at": seconds since the epoch
  std::optional<HeartbeatRecord> LastHeartbeat;  // "last_heartbeat", null before the first
  // "stale": nothing has come from it for three heartbeat intervals (15 s);
  // written only when set.
  bool Stale = false;
};

// What the server is and holds now.
struct ServerInfo {
  std::string Version;    // "version"
  std::string Listen;     // "listen": the address agents dial, with its port
  bool TLS = false;       // "tls"
  int64_t Agents = 0;     // "agents": connected and identified
  int64_t MaxAgents = 0;  // "max_agents"
  // "storage": "ok", or "degraded: WHY" when the fleet's database cannot be
  // used (live service goes on without it); written only when the server
  // keeps one.
  std::string Storage;
};

// One host the server knows, connected or not, as hosts.list (and `hosts
// --json`) shows it. An agent connected with a machine id another connected
// agent has too (a cloned machine) is one record each, both marked.
struct HostRecord {
  std::string Host;              // "host": its host name, as last reported
  std::string State;             // "state": "connected", "stale" or "gone"
  int64_t LastSeen = 0;          // "last_seen": seconds since the epoch
  int64_t ID = 0;                // "id": the agent's while connected; null (0) when not
  bool SharedMachineID = false;  // "shared_machine_id": written only when set
  // Its facts, flat; each null when it never gave them.
  bool HasFacts = false;
  std::string MachineID;      // "machine_id"
  std::string OSID;           // "os_id"
  std::string OSVersionID;    // "os_version_id"
  std::string OSPrettyName;   // "os_pretty_name"
  std::string KernelRelease;  // "kernel_release"
  int64_t BootTime = 0;       // "boot_time"
  std::string AgentVersion;   // "agent_version"
};

// Params of hosts.list.
struct HostsParams {
  std::string State;  // "state": only the hosts in this state; "" for all
};

// Params of hosts.forget.
struct ForgetParams {
  std::vector<std::string> Hosts;  // "hosts": host names or machine ids
};

// Params of events.watch.
struct WatchParams {
  bool Heartbeats = false;  // "heartbeats": heartbeats are events too
  // "since": first replay the events after this sequence number that the
  // history still holds (a Dropped counts those it no longer holds); absent:
  // only what happens from now on.
  std::optional<uint64_t> Since;
};

// One event. Kind is "connected", "disconnected", "refused" (a connection
// that never became an agent: no id; without a remote_addr, a summary of
// the refusals of the last second, in its detail) or "heartbeat".
struct Event {
  uint64_t Seq = 0;        // "seq": 1, 2, ... in the order of the events
  int64_t At = 0;          // "at": milliseconds since the epoch
  std::string Kind;        // "kind"
  int64_t ID = 0;          // "id": 0 for "refused"
  std::string Host;        // "host": "" while unknown
  std::string RemoteAddr;  // "remote_addr"
  // "detail": why it disconnected or was refused ("" when it closed
  // cleanly), or what was wrong with a heartbeat.
  std::string Detail;
  // "connected" only: what it said of itself.
  std::string OS;    // "os"
  std::string Arch;  // "arch"
  int64_t CPUs = 0;  // "cpus"
  // "heartbeat" only.
  std::string ClientID;   // "client_id"
  int64_t Timestamp = 0;  // "timestamp"
};

// Params of events.dropped: events this watcher missed.
struct Dropped {
  uint64_t Count = 0;  // "count"
};

void Encode(json::Writer& w, const TargetSet& r);
void Encode(json::Writer& w, const ScanFilter& r);
void Encode(json::Writer& w, const CallParams& r);
void Encode(json::Writer& w, const Answer& r);
void Encode(json::Writer& w, const Summary& r);
void Encode(json::Writer& w, const HeartbeatRecord& r);
void Encode(json::Writer& w, const AgentRecord& r);
void Encode(json::Writer& w, const ServerInfo& r);
void Encode(json::Writer& w, const HostRecord& r);
void Encode(json::Writer& w, const HostsParams& r);
void Encode(json::Writer& w, const ForgetParams& r);
void Encode(json::Writer& w, const WatchParams& r);
void Encode(json::Writer& w, const Event& r);
void Encode(json::Writer& w, const Dropped& r);

// Each decodes one JSON text (params or result) into a fresh record. Keys
// match exactly or in any letter case; unknown keys are ignored; a missing
// key or a null leaves a field at its default. Fails with the JSON reader's
// message for malformed text or a value of the wrong kind; Answer also when
// it carries none or more than one outcome.
Result<TargetSet> ParseTargetSet(std::string_view text);
Result<CallParams> ParseCallParams(std::string_view text);
Result<Answer> ParseAnswer(std::string_view text);
// Who an answer that ParseAnswer refuses is for: its "id" and "host" as far
// as they can be read (0 and "" where they cannot).
Answer ParseAnswerAgent(std::string_view text);
Result<Summary> ParseSummary(std::string_view text);
Result<std::vector<AgentRecord>> ParseAgentList(std::string_view text);
Result<ServerInfo> ParseServerInfo(std::string_view text);
Result<HostsParams> ParseHostsParams(std::string_view text);
Result<ForgetParams> ParseForgetParams(std::string_view text);
Result<std::vector<HostRecord>> ParseHostList(std::string_view text);
// The result of hosts.forget: the host names removed.
Result<std::vector<std::string>> ParseForgotten(std::string_view text);
Result<WatchParams> ParseWatchParams(std::string_view text);
Result<Event> ParseEvent(std::string_view text);
Result<Dropped> ParseDropped(std::string_view text);

// The result of agents.list: {"agents":[...]}.
std::string EncodeAgentList(const std::vector<AgentRecord>& agents);
// The result of hosts.list: {"hosts":[...]}.
std::string EncodeHostList(const std::vector<HostRecord>& hosts);
// The result of hosts.forget: {"forgotten":[...]}.
std::string EncodeForgotten(const std::vector<std::string>& hosts);

// Compact JSON text of any record above.
template <typename T>
std::string ToJSON(const T& r) {
  json::Writer w;
  Encode(w, r);
  return w.Take();
}

}  // namespace opsagent::control
