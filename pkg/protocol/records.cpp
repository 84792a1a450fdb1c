#include "pkg/protocol/records.h"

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

Result<ScanRequest> ParseScanRequest(const json::RawMessage& params) {
  ScanRequest req;
  auto [value, err] = json::ParseRawAll(params.Text());
  if (err) return {ScanRequest(), err};
  if (Error derr = DecodeValue(value, json::Path{}, req)) return {ScanRequest(), derr};
  return {std::move(req), Error()};
}

}  // namespace opsagent::protocol
