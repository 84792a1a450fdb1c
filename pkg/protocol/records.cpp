/*
 * Converts protocol records to and from JSON. Encoders write each record's keys in a fixed order
 * and leave out empty rule fields. Requests and facts decode directly through json::DecodeObject.
 * OS info, scan results and their nested records go through DecodeRecord, which reads either
 * leniently, leaving missing or null fields empty, or strictly, failing on any field that was not
 * given. Noted wrappers track strictness by setting one bit per field in a Given mask, and
 * DecodeFields checks the mask after decoding. The DecodeValue overloads always read leniently;
 * only the Strict parse functions read strictly.
 */
#include "pkg/protocol/records.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace opsagent::protocol {

// These keys are the ones DecodeValue reads back below, so a heartbeat encoded here decodes to the
// same fields.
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
  // Nested addresses are written as objects under localaddr and remoteaddr, the keys the
  // connection decoder reads.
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
  // The CPU share is written as a double and the memory share as a float, matching the float64 and
  // float32 readers used when decoding.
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
  // arg_keyword is left out when empty, so an empty keyword and a missing one read back alike.
  if (!r.ArgKeyword.empty()) {
    w.Key("arg_keyword");
    w.String(r.ArgKeyword);
  }
  w.EndObject();
}

void Encode(json::Writer& w, const ScanRule& r) {
  w.BeginObject();
  // Empty pid and rule lists are left out, so a rule with neither encodes as {}.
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

// Requests are read through DecodeObject alone, without the given-field tracking used for results.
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
  // This is a reference, so the wrapper writes straight into the record's field and must not
  // outlive it.
  double& Out;
};
struct Float32 {
  float& Out;
};
// Reads a number at the field's own precision, rounding once, so that the
// fewest digits that a writer gives a value read back to that value.
template <typename F>
Error DecodeFloat(json::RawValue v, const json::Path& at, F& out, const char* type) {
  // null leaves out unchanged and is not an error.
  if (v.IsNull()) return Error();
  if (v.GetKind() != json::Value::Kind::kNumber) return json::TypeError(v, at, type);
  // The decoder checked the syntax; a magnitude too large reads as infinity.
  std::string text(v.NumberText());
  // Parsing straight to float avoids rounding first to double and then again to float.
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

// Parses `text` and decodes it; the record stays empty on failure.
template <typename T>
Result<T> ParseRecord(std::string_view text) {
  // The whole text must be one JSON value.
  auto [value, err] = json::ParseRawAll(text);
  if (err) return {T(), err};
  T out;
  // On a decoding error, a default record is returned instead of the partly filled one.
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

namespace {

// How a result is read: as any writer may have left it (a missing key or a
// null leaves the field empty), or as the agent writes it (strictly).
enum class Reading { kLenient, kStrict };

// The fields of one record that were given: bit i for the i-th field.
struct Given {
  // Holds at most 32 fields; bit 1 << i belongs to the i-th Field passed to DecodeFields.
  uint32_t Bits = 0;
};

// A field's target that notes whether it was given: with a value other
// than null, or for a list that may be null, with any value.
template <typename T>
struct Noted {
  T& Out;
  Given& Seen;
  uint32_t Bit;
  // Set for lists, where null is a valid value that strict reading accepts as given.
  bool NullCounts = false;
};

template <typename T>
Error DecodeValue(json::RawValue v, const json::Path& at, Noted<T>& n) {
  if (n.NullCounts || !v.IsNull()) n.Seen.Bits |= n.Bit;
  using json::DecodeValue;
  return DecodeValue(v, at, n.Out);
}

// A record inside a record, and a list of them that null leaves absent,
// read the same way as the record around them.
template <typename R>
struct Record {
  R& Out;
  // The outer reading is passed down, so a strictly read connection also needs both ip and port in
  // each address.
  Reading How;
};
template <typename R>
struct RecordList {
  std::optional<std::vector<R>>& Out;
  Reading How;
};

Error DecodeRecord(json::RawValue v, const json::Path& at, Addr& out, Reading how);
Error DecodeRecord(json::RawValue v, const json::Path& at, ConnectionInfo& out, Reading how);
Error DecodeRecord(json::RawValue v, const json::Path& at, ProcessInfo& out, Reading how);

template <typename R>
Error DecodeValue(json::RawValue v, const json::Path& at, Record<R>& r) {
  return DecodeRecord(v, at, r.Out, r.How);
}

template <typename R>
Error DecodeValue(json::RawValue v, const json::Path& at, RecordList<R>& list) {
  // null leaves Out as it was, without a value for a fresh record, and is not an error.
  if (v.IsNull()) return Error();
  if (v.GetKind() != json::Value::Kind::kArray) {
    return json::TypeError(v, at, json::TypeName<std::vector<R>>());
  }
  std::vector<R> items;
  json::RawItems elements(v);
  for (json::RawValue e; elements.Next(e);) {
    // Each element is decoded into a fresh value-initialized record; the first failing element
    // returns its error before Out is touched.
    R item{};
    if (Error err = DecodeRecord(e, at, item, list.How)) return err;
    items.push_back(std::move(item));
  }
  list.Out = std::move(items);
  return Error();
}

// Decodes `v` into `fields`, whose Noted targets note in `seen`. Read
// strictly, `v` must be an object and every field must have been given.
Error DecodeFields(json::RawValue v, const json::Path& at, std::string_view record, Reading how,
                   const Given& seen, std::initializer_list<json::Field> fields) {
  // Strict reading refuses anything but an object before decoding starts.
  if (how == Reading::kStrict && v.GetKind() != json::Value::Kind::kObject) {
    return json::TypeError(v, at, record);
  }
  if (Error err = json::DecodeObject(v, at, record, fields)) return err;
  if (how == Reading::kLenient) return Error();
  // The walk follows the order of fields, so bit values must double in that order. For example, a
  // strict ConnectionInfo without status has bits 1+2+4+8+16 = 31, the test of bit 32 fails, and
  // the error names ConnectionInfo's type name and status.
  uint32_t bit = 1;
  for (const json::Field& f : fields) {
    if ((seen.Bits & bit) == 0) {
      return Error::New("json: no value for field " + std::string(record) + "." +
                        std::string(f.Key));
    }
    bit <<= 1;
  }
  return Error();
}

Error DecodeRecord(json::RawValue v, const json::Path& at, OSInfoResponse& out, Reading how) {
  Given seen;
  // Bits 1, 2, 4 and 8 follow the order of the fields in the list below.
  Noted<std::string> host{out.Hostname, seen, 1}, os{out.OS, seen, 2}, arch{out.Arch, seen, 4};
  Noted<int64_t> cpus{out.CPUs, seen, 8};
  return DecodeFields(v, at, OSInfoResponse::kJsonTypeName, how, seen,
                      {json::Field("hostname", host), json::Field("os", os),
                       json::Field("arch", arch), json::Field("cpus", cpus)});
}

Error DecodeRecord(json::RawValue v, const json::Path& at, Addr& out, Reading how) {
  Given seen;
  Noted<std::string> ip{out.IP, seen, 1};
  Noted<uint32_t> port{out.Port, seen, 2};
  return DecodeFields(v, at, Addr::kJsonTypeName, how, seen,
                      {json::Field("ip", ip), json::Field("port", port)});
}

Error DecodeRecord(json::RawValue v, const json::Path& at, ConnectionInfo& out, Reading how) {
  Given seen;
  Noted<uint32_t> fd{out.FD, seen, 1}, family{out.Family, seen, 2}, type{out.Type, seen, 4};
  Record<Addr> laddrRecord{out.Laddr, how}, raddrRecord{out.Raddr, how};
  // A null address is not noted, so strict reading rejects it, while lenient reading leaves the
  // address as it was.
  Noted<Record<Addr>> laddr{laddrRecord, seen, 8}, raddr{raddrRecord, seen, 16};
  Noted<std::string> status{out.Status, seen, 32};
  return DecodeFields(v, at, ConnectionInfo::kJsonTypeName, how, seen,
                      {json::Field("fd", fd), json::Field("family", family),
                       json::Field("type", type), json::Field("localaddr", laddr),
                       json::Field("remoteaddr", raddr), json::Field("status", status)});
}

Error DecodeRecord(json::RawValue v, const json::Path& at, ProcessInfo& out, Reading how) {
  Given seen;
  // The wrappers send cpu_percent and memory_percent to the float64 and float32 readers, each
  // parsing at its own field's precision.
  Float64 cpuValue{out.CPUPercent};
  Float32 memValue{out.MemoryPercent};
  RecordList<ConnectionInfo> connsValue{out.Connections, how};
  Noted<int32_t> pid{out.PID, seen, 1};
  Noted<std::string> name{out.Name, seen, 2}, cmdline{out.Cmdline, seen, 4};
  Noted<Float64> cpu{cpuValue, seen, 8};
  Noted<Float32> mem{memValue, seen, 16};
  Noted<std::string> status{out.Status, seen, 32};
  Noted<int64_t> created{out.CreateTime, seen, 64};
  // A null connections list passes strict reading and leaves Connections without a value.
  Noted<RecordList<ConnectionInfo>> conns{connsValue, seen, 128, true};
  return DecodeFields(v, at, ProcessInfo::kJsonTypeName, how, seen,
                      {json::Field("pid", pid), json::Field("name", name),
                       json::Field("cmdline", cmdline), json::Field("cpu_percent", cpu),
                       json::Field("memory_percent", mem), json::Field("status", status),
                       json::Field("create_time", created), json::Field("connections", conns)});
}

Error DecodeRecord(json::RawValue v, const json::Path& at, ScanResponse& out, Reading how) {
  Given seen;
  RecordList<ProcessInfo> procsValue{out.Processes, how};
  // As with connections, a null processes list counts as given and leaves Processes without a
  // value.
  Noted<RecordList<ProcessInfo>> procs{procsValue, seen, 1, true};
  return DecodeFields(v, at, ScanResponse::kJsonTypeName, how, seen,
                      {json::Field("processes", procs)});
}

// Parses `text` and reads it `how`; the record stays empty on failure.
template <typename T>
Result<T> ParseResult(std::string_view text, Reading how) {
  auto [value, err] = json::ParseRawAll(text);
  if (err) return {T(), err};
  T out;
  // On a decoding error, a default record is returned instead of the partly filled one.
  if (Error derr = DecodeRecord(value, json::Path{}, out, how)) return {T(), derr};
  return {std::move(out), Error()};
}

}  // namespace

Error DecodeValue(json::RawValue v, const json::Path& at, OSInfoResponse& out) {
  // Always lenient, so records nested in other decoded JSON never read strictly.
  return DecodeRecord(v, at, out, Reading::kLenient);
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
  return DecodeRecord(v, at, out, Reading::kLenient);
}

Error DecodeValue(json::RawValue v, const json::Path& at, ConnectionInfo& out) {
  return DecodeRecord(v, at, out, Reading::kLenient);
}

Error DecodeValue(json::RawValue v, const json::Path& at, ProcessInfo& out) {
  return DecodeRecord(v, at, out, Reading::kLenient);
}

Error DecodeValue(json::RawValue v, const json::Path& at, ScanResponse& out) {
  return DecodeRecord(v, at, out, Reading::kLenient);
}

// params holds the raw text of the request's parameters, parsed here as a whole.
Result<ScanRequest> ParseScanRequest(const json::RawMessage& params) {
  return ParseRecord<ScanRequest>(params.Text());
}

Result<HeartbeatRequest> ParseHeartbeatRequest(std::string_view text) {
  return ParseRecord<HeartbeatRequest>(text);
}

Result<OSInfoResponse> ParseOSInfoResponse(std::string_view text) {
  return ParseResult<OSInfoResponse>(text, Reading::kLenient);
}

Result<FactsResponse> ParseFactsResponse(std::string_view text) {
  return ParseRecord<FactsResponse>(text);
}

Result<ScanResponse> ParseScanResponse(std::string_view text) {
  return ParseResult<ScanResponse>(text, Reading::kLenient);
}

// Strict at the top, and through Record and RecordList in every nested record too.
Result<OSInfoResponse> ParseOSInfoResponseStrict(std::string_view text) {
  return ParseResult<OSInfoResponse>(text, Reading::kStrict);
}

Result<ScanResponse> ParseScanResponseStrict(std::string_view text) {
  return ParseResult<ScanResponse>(text, Reading::kStrict);
}

}  // namespace opsagent::protocol
