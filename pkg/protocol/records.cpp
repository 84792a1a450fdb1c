#include "pkg/protocol/records.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace opsagent::protocol {

void Encode(json::Writer& w, const HeartbeatRequest& r) {
  w.BeginObject();
  w.Key("timestamp");
  w.Int(r.Timestamp);
  w.Key("client_id");
  w.String(r.ClientID);
  w.Key("load");
  w.Int(r.Load);
  w.EndObject();
}

void Encode(json::Writer& w, const OSInfoResponse& r) {
  w.BeginObject();
  w.Key("hostname");
  w.String(r.Hostname);
  w.Key("os");
  w.String(r.OS);
  w.Key("arch");
  w.String(r.Arch);
  w.Key("cpus");
  w.Int(r.CPUs);
  w.EndObject();
}

void Encode(json::Writer& w, const FactsResponse& r) {
  w.BeginObject();
  w.Key("machine_id");
  w.String(r.MachineID);
  w.Key("os_id");
  w.String(r.OSID);
  w.Key("os_version_id");
  w.String(r.OSVersionID);
  w.Key("os_pretty_name");
  w.String(r.OSPrettyName);
  w.Key("kernel_release");
  w.String(r.KernelRelease);
  w.Key("boot_time");
  w.Int(r.BootTime);
  w.Key("agent_version");
  w.String(r.AgentVersion);
  w.EndObject();
}

void Encode(json::Writer& w, const Addr& r) {
  w.BeginObject();
  w.Key("ip");
  w.String(r.IP);
  w.Key("port");
  w.Uint(r.Port);
  w.EndObject();
}

void Encode(json::Writer& w, const ConnectionInfo& r) {
  w.BeginObject();
  w.Key("fd");
  w.Uint(r.FD);
  w.Key("family");
  w.Uint(r.Family);
  w.Key("type");
  w.Uint(r.Type);
  w.Key("localaddr");
  Encode(w, r.Laddr);
  w.Key("remoteaddr");
  Encode(w, r.Raddr);
  w.Key("status");
  w.String(r.Status);
  w.EndObject();
}

void Encode(json::Writer& w, const ProcessInfo& r) {
  w.BeginObject();
  w.Key("pid");
  w.Int(r.PID);
  w.Key("name");
  w.String(r.Name);
  w.Key("cmdline");
  w.String(r.Cmdline);
  w.Key("cpu_percent");
  w.Double(r.CPUPercent);
  w.Key("memory_percent");
  w.Float(r.MemoryPercent);
  w.Key("status");
  w.String(r.Status);
  w.Key("create_time");
  w.Int(r.CreateTime);
  w.Key("connections");
  json::Encode(w, r.Connections);
  w.EndObject();
}

void Encode(json::Writer& w, const ScanResponse& r) {
  w.BeginObject();
  w.Key("processes");
  json::Encode(w, r.Processes);
  w.EndObject();
}

void Encode(json::Writer& w, const ProcessRule& r) {
  w.BeginObject();
  w.Key("process_name");
  w.String(r.ProcessName);
  if (!r.ArgKeyword.empty()) {
    w.Key("arg_keyword");
    w.String(r.ArgKeyword);
  }
  w.EndObject();
}

void Encode(json::Writer& w, const ScanRule& r) {
  w.BeginObject();
  if (!r.PIDs.empty()) {
    w.Key("pids");
    json::Encode(w, r.PIDs);
  }
  if (!r.Processes.empty()) {
    w.Key("cmd_line_rules");
    json::Encode(w, r.Processes);
  }
  w.EndObject();
}

void Encode(json::Writer& w, const ScanRequest& r) {
  w.BeginObject();
  w.Key("rule");
  Encode(w, r.Rule);
  w.EndObject();
}

Error DecodeValue(json::RawValue v, const json::Path& at, ProcessRule& out) {
  return json::DecodeObject(
      v, at, ProcessRule::kJsonTypeName,
      {json::Field("process_name", out.ProcessName), json::Field("arg_keyword", out.ArgKeyword)});
}

Error DecodeValue(json::RawValue v, const json::Path& at, ScanRule& out) {
  return json::DecodeObject(
      v, at, ScanRule::kJsonTypeName,
      {json::Field("pids", out.PIDs), json::Field("cmd_line_rules", out.Processes)});
}

Error DecodeValue(json::RawValue v, const json::Path& at, ScanRequest& out) {
  return json::DecodeObject(v, at, ScanRequest::kJsonTypeName, {json::Field("rule", out.Rule)});
}

namespace {

// Targets that the JSON decoder reaches through argument-dependent lookup:
// each names where a decoded value goes.
struct Float64 {
  double& Out;
};
struct Float32 {
  float& Out;
};
// A list whose null or absence leaves it absent.
template <typename T>
struct OptionalList {
  std::optional<std::vector<T>>& Out;
};

// Reads a number at the field's own precision, rounding once, so that the
// fewest digits that a writer gives a value read back to that value.
template <typename F>
Error DecodeFloat(json::RawValue v, const json::Path& at, F& out, const char* type) {
  if (v.IsNull()) return Error();
  if (v.GetKind() != json::Value::Kind::kNumber) return json::TypeError(v, at, type);
  // The decoder checked the syntax; a magnitude too large reads as infinity.
  std::string text(v.NumberText());
  if constexpr (std::is_same_v<F, float>) {
    out = std::strtof(text.c_str(), nullptr);
  } else {
    out = std::strtod(text.c_str(), nullptr);
  }
  return Error();
}

Error DecodeValue(json::RawValue v, const json::Path& at, Float64& f) {
  return DecodeFloat(v, at, f.Out, "float64");
}

Error DecodeValue(json::RawValue v, const json::Path& at, Float32& f) {
  return DecodeFloat(v, at, f.Out, "float32");
}

template <typename T>
Error DecodeValue(json::RawValue v, const json::Path& at, OptionalList<T>& list) {
  if (v.IsNull()) return Error();
  std::vector<T> items;
  if (Error err = json::DecodeValue(v, at, items)) return err;
  list.Out = std::move(items);
  return Error();
}

// Parses `text` and decodes it; the record stays empty on failure.
template <typename T>
Result<T> ParseRecord(std::string_view text) {
  auto [value, err] = json::ParseRawAll(text);
  if (err) return {T(), err};
  T out;
  if (Error derr = DecodeValue(value, json::Path{}, out)) return {T(), derr};
  return {std::move(out), Error()};
}

}  // namespace

Error DecodeValue(json::RawValue v, const json::Path& at, HeartbeatRequest& out) {
  return json::DecodeObject(
      v, at, HeartbeatRequest::kJsonTypeName,
      {json::Field("timestamp", out.Timestamp), json::Field("client_id", out.ClientID),
       json::Field("load", out.Load)});
}

Error DecodeValue(json::RawValue v, const json::Path& at, OSInfoResponse& out) {
  return json::DecodeObject(v, at, OSInfoResponse::kJsonTypeName,
                            {json::Field("hostname", out.Hostname), json::Field("os", out.OS),
                             json::Field("arch", out.Arch), json::Field("cpus", out.CPUs)});
}

Error DecodeValue(json::RawValue v, const json::Path& at, FactsResponse& out) {
  return json::DecodeObject(
      v, at, FactsResponse::kJsonTypeName,
      {json::Field("machine_id", out.MachineID), json::Field("os_id", out.OSID),
       json::Field("os_version_id", out.OSVersionID),
       json::Field("os_pretty_name", out.OSPrettyName),
       json::Field("kernel_release", out.KernelRelease), json::Field("boot_time", out.BootTime),
       json::Field("agent_version", out.AgentVersion)});
}

Error DecodeValue(json::RawValue v, const json::Path& at, Addr& out) {
  return json::DecodeObject(v, at, Addr::kJsonTypeName,
                            {json::Field("ip", out.IP), json::Field("port", out.Port)});
}

Error DecodeValue(json::RawValue v, const json::Path& at, ConnectionInfo& out) {
  return json::DecodeObject(
      v, at, ConnectionInfo::kJsonTypeName,
      {json::Field("fd", out.FD), json::Field("family", out.Family), json::Field("type", out.Type),
       json::Field("localaddr", out.Laddr), json::Field("remoteaddr", out.Raddr),
       json::Field("status", out.Status)});
}

Error DecodeValue(json::RawValue v, const json::Path& at, ProcessInfo& out) {
  Float64 cpu{out.CPUPercent};
  Float32 mem{out.MemoryPercent};
  OptionalList<ConnectionInfo> conns{out.Connections};
  return json::DecodeObject(
      v, at, ProcessInfo::kJsonTypeName,
      {json::Field("pid", out.PID), json::Field("name", out.Name),
       json::Field("cmdline", out.Cmdline), json::Field("cpu_percent", cpu),
       json::Field("memory_percent", mem), json::Field("status", out.Status),
       json::Field("create_time", out.CreateTime), json::Field("connections", conns)});
}

Error DecodeValue(json::RawValue v, const json::Path& at, ScanResponse& out) {
  OptionalList<ProcessInfo> procs{out.Processes};
  return json::DecodeObject(v, at, ScanResponse::kJsonTypeName, {json::Field("processes", procs)});
}

Result<ScanRequest> ParseScanRequest(const json::RawMessage& params) {
  return ParseRecord<ScanRequest>(params.Text());
}

Result<HeartbeatRequest> ParseHeartbeatRequest(std::string_view text) {
  return ParseRecord<HeartbeatRequest>(text);
}

Result<OSInfoResponse> ParseOSInfoResponse(std::string_view text) {
  return ParseRecord<OSInfoResponse>(text);
}

Result<FactsResponse> ParseFactsResponse(std::string_view text) {
  return ParseRecord<FactsResponse>(text);
}

Result<ScanResponse> ParseScanResponse(std::string_view text) {
  return ParseRecord<ScanResponse>(text);
}

}  // namespace opsagent::protocol
