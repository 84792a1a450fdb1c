/*
 * Decodes the JSON records that agents send into the protocol structs (heartbeats, os_info results
 * and process.scan results) and encodes process.scan params. Fields of plain types go straight to
 * json::Field. Doubles, floats, addresses and the optional lists are wrapped in small structs that
 * hold references into the record; their DecodeValue overloads are found by the decoder through
 * argument-dependent lookup, so decoding fills the record in place. Each Parse function goes
 * through ParseRecord, which parses the whole text first and returns a default record together
 * with the error on any failure.
 */
#include "cli/console/records.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "pkg/json/decode.h"
#include "pkg/json/raw.h"

namespace opsagent::console {
namespace {

using protocol::Addr;
using protocol::ConnectionInfo;
using protocol::ProcessInfo;

// Targets that the JSON decoder reaches through argument-dependent lookup:
// each names where a decoded value goes.
struct Float64 {
  double& Out;
};
struct Float32 {
  float& Out;
};
struct AddrField {
  Addr& Out;
};
struct Connections {
  std::optional<std::vector<ConnectionInfo>>& Out;
};
struct Processes {
  std::optional<std::vector<ProcessInfo>>& Out;
};

// A null leaves `out` as it was. Any kind other than a number fails with a type error that names
// `type`.
Error DecodeDouble(json::RawValue v, const json::Path& at, double& out, const char* type) {
  if (v.IsNull()) return Error();
  if (v.GetKind() != json::Value::Kind::kNumber) return json::TypeError(v, at, type);
  // The decoder checked the syntax; a magnitude too large reads as infinity.
  out = std::strtod(std::string(v.NumberText()).c_str(), nullptr);
  return Error();
}

Error DecodeValue(json::RawValue v, const json::Path& at, Float64& f) {
  return DecodeDouble(v, at, f.Out, "float64");
}

Error DecodeValue(json::RawValue v, const json::Path& at, Float32& f) {
  // The local starts as the current value, so a null, which leaves `d` untouched, writes the same
  // float back; for example, 12.5 stays 12.5.
  double d = f.Out;
  Error err = DecodeDouble(v, at, d, "float32");
  // The value is narrowed back to float whether or not decoding failed.
  f.Out = static_cast<float>(d);
  return err;
}

Error DecodeValue(json::RawValue v, const json::Path& at, AddrField& a) {
  return json::DecodeObject(v, at, "Addr",
                            {json::Field("ip", a.Out.IP), json::Field("port", a.Out.Port)});
}

Error DecodeConnection(json::RawValue v, const json::Path& at, ConnectionInfo& c) {
  // The Addr fields are wrapped so that the object decoder reaches the AddrField overload; the
  // wrappers refer into `c`, so it is filled in place.
  AddrField local{c.Laddr}, remote{c.Raddr};
  return json::DecodeObject(v, at, "ConnectionInfo",
                            {json::Field("fd", c.FD), json::Field("family", c.Family),
                             json::Field("type", c.Type), json::Field("localaddr", local),
                             json::Field("remoteaddr", remote), json::Field("status", c.Status)});
}

// Declared ahead because the Processes overload below names it, while its own body needs the
// Float64, Float32 and Connections overloads above.
Error DecodeProcess(json::RawValue v, const json::Path& at, ProcessInfo& p);

// A list whose null or absence leaves it absent.
template <typename T, typename DecodeItem>
Error DecodeList(json::RawValue v, const json::Path& at, const char* type,
                 std::optional<std::vector<T>>& out, DecodeItem decodeItem) {
  if (v.IsNull()) return Error();
  if (v.GetKind() != json::Value::Kind::kArray) return json::TypeError(v, at, type);
  // The vector is sized from the array's count, and each element decodes into its own slot. `out`
  // is assigned only once every item succeeds, so an error leaves it unchanged. An empty array
  // gives an engaged empty vector, unlike null, which leaves the list absent.
  std::vector<T> items(v.size());
  json::RawItems elements(v);
  json::RawValue e;
  for (size_t i = 0; i < items.size() && elements.Next(e); ++i) {
    // The first element that fails ends the decode with that element's error.
    if (Error err = decodeItem(e, at, items[i])) return err;
  }
  out = std::move(items);
  return Error();
}

Error DecodeValue(json::RawValue v, const json::Path& at, Connections& c) {
  return DecodeList(v, at, "[]ConnectionInfo", c.Out, DecodeConnection);
}

Error DecodeValue(json::RawValue v, const json::Path& at, Processes& p) {
  return DecodeList(v, at, "[]ProcessInfo", p.Out, DecodeProcess);
}

Error DecodeProcess(json::RawValue v, const json::Path& at, ProcessInfo& p) {
  // Each wrapper refers into `p`, so decoding these fields writes straight into the record.
  Float64 cpu{p.CPUPercent};
  Float32 mem{p.MemoryPercent};
  Connections conns{p.Connections};
  return json::DecodeObject(
      v, at, "ProcessInfo",
      {json::Field("pid", p.PID), json::Field("name", p.Name), json::Field("cmdline", p.Cmdline),
       json::Field("cpu_percent", cpu), json::Field("memory_percent", mem),
       json::Field("status", p.Status), json::Field("create_time", p.CreateTime),
       json::Field("connections", conns)});
}

// Parses `text` and decodes it with `decode`; the record stays empty on failure.
template <typename T, typename DecodeFunc>
Result<T> ParseRecord(std::string_view text, DecodeFunc decode) {
  // Parse errors and decode errors both discard any partial result: the caller gets a default T.
  auto [value, err] = json::ParseRawAll(text);
  if (err) return {T(), err};
  T out;
  if (Error derr = decode(value, out)) return {T(), derr};
  return {std::move(out), Error()};
}

}  // namespace

Result<protocol::HeartbeatRequest> ParseHeartbeat(std::string_view text) {
  return ParseRecord<protocol::HeartbeatRequest>(text, [](json::RawValue v,
                                                          protocol::HeartbeatRequest& r) {
    return json::DecodeObject(v, json::Path{}, "HeartbeatRequest",
                              {json::Field("timestamp", r.Timestamp),
                               json::Field("client_id", r.ClientID), json::Field("load", r.Load)});
  });
}

Result<protocol::OSInfoResponse> ParseOSInfo(std::string_view text) {
  return ParseRecord<protocol::OSInfoResponse>(
      text, [](json::RawValue v, protocol::OSInfoResponse& r) {
        return json::DecodeObject(v, json::Path{}, "OSInfoResponse",
                                  {json::Field("hostname", r.Hostname), json::Field("os", r.OS),
                                   json::Field("arch", r.Arch), json::Field("cpus", r.CPUs)});
      });
}

Result<protocol::ScanResponse> ParseScanResponse(std::string_view text) {
  // The wrapper makes a null or missing "processes" key leave the list absent rather than empty.
  return ParseRecord<protocol::ScanResponse>(text, [](json::RawValue v, protocol::ScanResponse& r) {
    Processes procs{r.Processes};
    return json::DecodeObject(v, json::Path{}, "ScanResponse", {json::Field("processes", procs)});
  });
}

std::string EncodeScanRequest(const protocol::ScanRequest& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("rule");
  w.BeginObject();
  // "rule" is always written, so an empty request encodes as {"rule":{}}; "pids" and
  // "cmd_line_rules" appear only when non-empty.
  if (!r.Rule.PIDs.empty()) {
    w.Key("pids");
    json::Encode(w, r.Rule.PIDs);
  }
  if (!r.Rule.Processes.empty()) {
    w.Key("cmd_line_rules");
    w.BeginArray();
    for (const protocol::ProcessRule& rule : r.Rule.Processes) {
      w.BeginObject();
      w.Key("process_name");
      // "process_name" is written even when empty; only "arg_keyword" is left out when empty.
      w.String(rule.ProcessName);
      if (!rule.ArgKeyword.empty()) {
        w.Key("arg_keyword");
        w.String(rule.ArgKeyword);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace opsagent::console
