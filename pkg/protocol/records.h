// The records carried in params and results, with their JSON forms. Each is
// written with its members in field order, by json::Encode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/decode.h"
#include "pkg/json/raw.h"
#include "pkg/json/writer.h"

namespace opsagent::protocol {

// Params of the system.heartbeat notification.
struct HeartbeatRequest {
  int64_t Timestamp = 0;  // "timestamp": whole seconds since the Unix epoch
  std::string ClientID;   // "client_id"
  int64_t Load = 0;       // "load": always 0
};

// Result of system.os_info.
struct OSInfoResponse {
  std::string Hostname;  // "hostname"
  std::string OS;        // "os"
  std::string Arch;      // "arch"
  int64_t CPUs = 0;      // "cpus"
};

// One name and argument rule of a scan.
struct ProcessRule {
  static constexpr const char* kJsonTypeName = "ProcessRule";
  std::string ProcessName;  // "process_name"
  std::string ArgKeyword;   // "arg_keyword"
};

// The selection of a scan.
struct ScanRule {
  static constexpr const char* kJsonTypeName = "ScanRule";
  std::vector<int32_t> PIDs;           // "pids"
  std::vector<ProcessRule> Processes;  // "cmd_line_rules"
};

// Params of process.scan.
struct ScanRequest {
  static constexpr const char* kJsonTypeName = "ScanRequest";
  ScanRule Rule;  // "rule"
};

// One end of a socket.
struct Addr {
  std::string IP;     // "ip"
  uint32_t Port = 0;  // "port"
};

// One socket of a reported process.
struct ConnectionInfo {
  uint32_t FD = 0;      // "fd"
  uint32_t Family = 0;  // "family"
  uint32_t Type = 0;    // "type"
  Addr Laddr;           // "localaddr"
  Addr Raddr;           // "remoteaddr"
  std::string Status;   // "status"
};

// One reported process.
struct ProcessInfo {
  int32_t PID = 0;          // "pid"
  std::string Name;         // "name"
  std::string Cmdline;      // "cmdline"
  double CPUPercent = 0;    // "cpu_percent"
  float MemoryPercent = 0;  // "memory_percent", written at 32-bit precision
  std::string Status;       // "status"
  int64_t CreateTime = 0;   // "create_time": milliseconds since the Unix epoch
  // "connections": absent (null) until the first socket is added.
  std::optional<std::vector<ConnectionInfo>> Connections;
};

// Result of process.scan.
struct ScanResponse {
  // "processes": absent (null) until the first process is added.
  std::optional<std::vector<ProcessInfo>> Processes;
};

void Encode(json::Writer& w, const HeartbeatRequest& r);
void Encode(json::Writer& w, const OSInfoResponse& r);
void Encode(json::Writer& w, const Addr& r);
void Encode(json::Writer& w, const ConnectionInfo& r);
void Encode(json::Writer& w, const ProcessInfo& r);
void Encode(json::Writer& w, const ScanResponse& r);

Error DecodeValue(json::RawValue v, const json::Path& at, ProcessRule& out);
Error DecodeValue(json::RawValue v, const json::Path& at, ScanRule& out);
Error DecodeValue(json::RawValue v, const json::Path& at, ScanRequest& out);

// Decodes params text into a fresh ScanRequest, reading only what the
// record holds. The text null gives the empty request. On failure the error's
// text describes the fault.
Result<ScanRequest> ParseScanRequest(const json::RawMessage& params);

}  // namespace opsagent::protocol
