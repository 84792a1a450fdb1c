// The records carried in params and results, with their JSON forms, read
// and written on both ends of the connection. Each is written with its
// members in field order, by json::Encode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/decode.h"
#include "pkg/json/raw.h"
#include "pkg/json/writer.h"

namespace opsagent::protocol {

// Params of the system.heartbeat notification.
struct HeartbeatRequest {
  static constexpr const char* kJsonTypeName = "HeartbeatRequest";
  int64_t Timestamp = 0;  // "timestamp": whole seconds since the Unix epoch
  std::string ClientID;   // "client_id"
  int64_t Load = 0;       // "load": always 0
  friend bool operator==(const HeartbeatRequest&, const HeartbeatRequest&) = default;
};

// Result of system.os_info.
struct OSInfoResponse {
  static constexpr const char* kJsonTypeName = "OSInfoResponse";
  std::string Hostname;  // "hostname"
  std::string OS;        // "os"
  std::string Arch;      // "arch"
  int64_t CPUs = 0;      // "cpus"
  friend bool operator==(const OSInfoResponse&, const OSInfoResponse&) = default;
};

// Result of system.facts: what identifies the host and what it runs. Texts
// are "" and boot_time is 0 when the agent cannot read them.
struct FactsResponse {
  static constexpr const char* kJsonTypeName = "FactsResponse";
  std::string MachineID;      // "machine_id": 32 small hexadecimal digits
  std::string OSID;           // "os_id": os-release's ID
  std::string OSVersionID;    // "os_version_id": os-release's VERSION_ID
  std::string OSPrettyName;   // "os_pretty_name": os-release's PRETTY_NAME
  std::string KernelRelease;  // "kernel_release": uname's release
  int64_t BootTime = 0;       // "boot_time": whole seconds since the Unix epoch
  std::string AgentVersion;   // "agent_version"
  friend bool operator==(const FactsResponse&, const FactsResponse&) = default;
};

// One name and argument rule of a scan.
struct ProcessRule {
  static constexpr const char* kJsonTypeName = "ProcessRule";
  std::string ProcessName;  // "process_name"
  std::string ArgKeyword;   // "arg_keyword"
  friend bool operator==(const ProcessRule&, const ProcessRule&) = default;
};

// The selection of a scan.
struct ScanRule {
  static constexpr const char* kJsonTypeName = "ScanRule";
  std::vector<int32_t> PIDs;           // "pids"
  std::vector<ProcessRule> Processes;  // "cmd_line_rules"
  friend bool operator==(const ScanRule&, const ScanRule&) = default;
};

// Params of process.scan.
struct ScanRequest {
  static constexpr const char* kJsonTypeName = "ScanRequest";
  ScanRule Rule;  // "rule"
  friend bool operator==(const ScanRequest&, const ScanRequest&) = default;
};

// One end of a socket.
struct Addr {
  static constexpr const char* kJsonTypeName = "Addr";
  std::string IP;     // "ip"
  uint32_t Port = 0;  // "port"
  friend bool operator==(const Addr&, const Addr&) = default;
};

// One socket of a reported process.
struct ConnectionInfo {
  static constexpr const char* kJsonTypeName = "ConnectionInfo";
  uint32_t FD = 0;      // "fd"
  uint32_t Family = 0;  // "family"
  uint32_t Type = 0;    // "type"
  Addr Laddr;           // "localaddr"
  Addr Raddr;           // "remoteaddr"
  std::string Status;   // "status"
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// One reported process.
struct ProcessInfo {
  static constexpr const char* kJsonTypeName = "ProcessInfo";
  int32_t PID = 0;          // "pid"
  std::string Name;         // "name"
  std::string Cmdline;      // "cmdline"
  double CPUPercent = 0;    // "cpu_percent"
  float MemoryPercent = 0;  // "memory_percent", written at 32-bit precision
  std::string Status;       // "status"
  int64_t CreateTime = 0;   // "create_time": milliseconds since the Unix epoch
  // "connections": absent (null) until the first socket is added.
  std::optional<std::vector<ConnectionInfo>> Connections;
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// Result of process.scan.
struct ScanResponse {
  static constexpr const char* kJsonTypeName = "ScanResponse";
  // "processes": absent (null) until the first process is added.
  std::optional<std::vector<ProcessInfo>> Processes;
  friend bool operator==(const ScanResponse&, const ScanResponse&) = default;
};

void Encode(json::Writer& w, const HeartbeatRequest& r);
void Encode(json::Writer& w, const OSInfoResponse& r);
void Encode(json::Writer& w, const FactsResponse& r);
void Encode(json::Writer& w, const Addr& r);
void Encode(json::Writer& w, const ConnectionInfo& r);
void Encode(json::Writer& w, const ProcessInfo& r);
void Encode(json::Writer& w, const ScanResponse& r);
// The scan params as the server sends them: the keys that a writer leaves out
// when empty are left out ("pids", "cmd_line_rules" and "arg_keyword").
void Encode(json::Writer& w, const ProcessRule& r);
void Encode(json::Writer& w, const ScanRule& r);
void Encode(json::Writer& w, const ScanRequest& r);

// Reading. Keys match exactly or, failing that, in any letter case; unknown
// keys are ignored; a missing key or a null leaves the field empty (a list
// absent); a value of the wrong kind or an integer out of its range fails
// with the JSON reader's description, e.g.
//   json: cannot decode string into field ProcessInfo.pid of type int32
// A number too large for a floating-point field reads as infinity.
Error DecodeValue(json::RawValue v, const json::Path& at, ProcessRule& out);
Error DecodeValue(json::RawValue v, const json::Path& at, ScanRule& out);
Error DecodeValue(json::RawValue v, const json::Path& at, ScanRequest& out);
Error DecodeValue(json::RawValue v, const json::Path& at, HeartbeatRequest& out);
Error DecodeValue(json::RawValue v, const json::Path& at, OSInfoResponse& out);
Error DecodeValue(json::RawValue v, const json::Path& at, FactsResponse& out);
Error DecodeValue(json::RawValue v, const json::Path& at, Addr& out);
Error DecodeValue(json::RawValue v, const json::Path& at, ConnectionInfo& out);
Error DecodeValue(json::RawValue v, const json::Path& at, ProcessInfo& out);
Error DecodeValue(json::RawValue v, const json::Path& at, ScanResponse& out);

// Decodes params text into a fresh ScanRequest, reading only what the
// record holds. The text null gives the empty request. On failure the error's
// text describes the fault.
Result<ScanRequest> ParseScanRequest(const json::RawMessage& params);

// Decode one JSON text, as the server reads what agents send: the params of
// system.heartbeat and the results of system.os_info, system.facts and
// process.scan. The text null gives the empty record; on failure the record
// is empty and the error's text describes the fault.
Result<HeartbeatRequest> ParseHeartbeatRequest(std::string_view text);
Result<OSInfoResponse> ParseOSInfoResponse(std::string_view text);
Result<FactsResponse> ParseFactsResponse(std::string_view text);
Result<ScanResponse> ParseScanResponse(std::string_view text);

// The results read as the agent writes them: each record an object in
// which every key of the record has a value of its kind (null only for the
// lists "processes" and "connections"); unknown keys are ignored and keys
// match in any letter case, as above. A record that is null or lacks a key
// fails, e.g.
//   json: cannot decode null into value of type OSInfoResponse
//   json: no value for field ProcessInfo.name
Result<OSInfoResponse> ParseOSInfoResponseStrict(std::string_view text);
Result<ScanResponse> ParseScanResponseStrict(std::string_view text);

}  // namespace opsagent::protocol
