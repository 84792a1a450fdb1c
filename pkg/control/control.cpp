/*
 * Converts the control protocol's records to and from compact JSON. Every Parse function runs
 * through ParseRecord, which parses the whole text and then hands the raw value to a lambda that
 * calls json::DecodeObject with a list of key-to-field bindings. Fields that need special handling
 * (null meaning absent, nested objects, lists of records) are bound through small wrapper structs
 * whose DecodeValue overloads below the decoder picks up. Each Encode overload writes a record as
 * one object, keys in a fixed order, leaving out optional keys that are unset. ToJSON and the
 * Encode...List helpers build on these overloads.
 */
#include "pkg/control/control.h"

#include <utility>

#include "pkg/json/decode.h"

namespace opsagent::control {
namespace {

// Targets that the JSON decoder reaches through argument-dependent lookup:
// each names where a decoded value goes and how.
struct OptionalText {
  // Each wrapper holds only a reference to a field of the record being decoded, so it must not
  // outlive the call that decodes that record.
  std::optional<std::string>& Out;
};
// Any JSON value, kept as its compact text; null leaves it absent.
struct JSONText {
  std::optional<std::string>& Out;
};
// The value is decoded into a local and stored only on success, so a null or a failing value
// leaves Out as it was.
struct OptionalUint32 {
  std::optional<uint32_t>& Out;
};
struct OptionalUint64 {
  std::optional<uint64_t>& Out;
};
// Sends the "targets" object to DecodeTargets, the same decoder ParseTargetSet uses.
struct TargetsField {
  TargetSet& Out;
};
struct FilterField {
  ScanFilter& Out;
};
// Code is filled only after the whole "error" object decodes, so a malformed error gives an Answer
// with no ErrorCode.
struct ErrorField {
  std::optional<int64_t>& Code;
  std::string& Message;
};
// The record is built in a local and moved in only on success; null keeps the optional empty,
// meaning no heartbeat yet.
struct HeartbeatField {
  std::optional<HeartbeatRecord>& Out;
};
struct AgentsField {
  std::vector<AgentRecord>& Out;
};

// Null returns without touching Out, so the field keeps its default rather than being reset.
Error DecodeValue(json::RawValue v, const json::Path& at, OptionalText& t) {
  if (v.IsNull()) return Error();
  std::string s;
  if (Error err = json::DecodeValue(v, at, s)) return err;
  t.Out = std::move(s);
  return Error();
}

// Cannot fail, because the value was already parsed; what is stored is the compacted form of its
// raw text, not the original bytes.
Error DecodeValue(json::RawValue v, const json::Path&, JSONText& t) {
  if (v.IsNull()) return Error();
  t.Out = json::RawMessage(std::string(v.Text())).Compact();
  return Error();
}

Error DecodeValue(json::RawValue v, const json::Path& at, OptionalUint32& n) {
  if (v.IsNull()) return Error();
  uint32_t x = 0;
  if (Error err = json::DecodeValue(v, at, x)) return err;
  n.Out = x;
  return Error();
}

Error DecodeValue(json::RawValue v, const json::Path& at, OptionalUint64& n) {
  if (v.IsNull()) return Error();
  uint64_t x = 0;
  if (Error err = json::DecodeValue(v, at, x)) return err;
  n.Out = x;
  return Error();
}

Error DecodeTargets(json::RawValue v, const json::Path& at, TargetSet& t) {
  return json::DecodeObject(
      v, at, "TargetSet",
      {json::Field("ids", t.IDs), json::Field("hosts", t.Hosts), json::Field("all", t.All)});
}

// The overload for TargetsField simply forwards to DecodeTargets.
Error DecodeValue(json::RawValue v, const json::Path& at, TargetsField& t) {
  return DecodeTargets(v, at, t.Out);
}

// The port goes through OptionalUint32, so a missing or null "listening" leaves ListeningPort
// empty, while a present 0 still sets it.
Error DecodeValue(json::RawValue v, const json::Path& at, FilterField& f) {
  OptionalUint32 port{f.Out.ListeningPort};
  return json::DecodeObject(v, at, "ScanFilter",
                            {json::Field("listening", port), json::Field("remote", f.Out.Remote)});
}

// Null means the answer carries no error; the code is decoded into a local because Code is
// optional.
Error DecodeValue(json::RawValue v, const json::Path& at, ErrorField& e) {
  if (v.IsNull()) return Error();
  int64_t code = 0;
  if (Error err = json::DecodeObject(
          v, at, "Error", {json::Field("code", code), json::Field("message", e.Message)})) {
    return err;
  }
  e.Code = code;
  return Error();
}

Error DecodeValue(json::RawValue v, const json::Path& at, HeartbeatField& h) {
  if (v.IsNull()) return Error();
  HeartbeatRecord r;
  if (Error err = json::DecodeObject(
          v, at, "HeartbeatRecord",
          {json::Field("received_at", r.ReceivedAt), json::Field("client_id", r.ClientID),
           json::Field("timestamp", r.Timestamp)})) {
    return err;
  }
  h.Out = std::move(r);
  return Error();
}

// "last_heartbeat" goes through HeartbeatField, so the null that Encode writes before the first
// heartbeat reads back as an empty optional.
Error DecodeAgent(json::RawValue v, const json::Path& at, AgentRecord& a) {
  HeartbeatField hb{a.LastHeartbeat};
  return json::DecodeObject(
      v, at, "AgentRecord",
      {json::Field("id", a.ID), json::Field("hostname", a.Hostname), json::Field("os", a.OS),
       json::Field("arch", a.Arch), json::Field("cpus", a.CPUs),
       json::Field("remote_addr", a.RemoteAddr), json::Field("subject", a.Subject),
       json::Field("cert_names", a.CertNames), json::Field("name_mismatch", a.NameMismatch),
       json::Field("connected_at", a.ConnectedAt), json::Field("last_heartbeat", hb),
       json::Field("stale", a.Stale)});
}

// Null clears the list; anything other than an array is a type error naming "[]AgentRecord".
Error DecodeValue(json::RawValue v, const json::Path& at, AgentsField& list) {
  if (v.IsNull()) {
    list.Out.clear();
    return Error();
  }
  if (v.GetKind() != json::Value::Kind::kArray) return json::TypeError(v, at, "[]AgentRecord");
  // The new list is assigned only after every element decodes, so a failure leaves Out unchanged.
  // Elements share the array's path, so an error does not name the index.
  std::vector<AgentRecord> agents;
  agents.reserve(v.size());
  json::RawItems items(v);
  for (json::RawValue e; items.Next(e);) {
    AgentRecord a;
    if (Error err = DecodeAgent(e, at, a)) return err;
    agents.push_back(std::move(a));
  }
  list.Out = std::move(agents);
  return Error();
}

struct HostsField {
  std::vector<HostRecord>& Out;
};

// HasFacts is derived rather than read. With every fact empty or zero, which is how Encode's nulls
// decode, it is false. A record with only "boot_time": 5 gets true. It is set even when decoding
// fails.
Error DecodeHost(json::RawValue v, const json::Path& at, HostRecord& h) {
  Error err = json::DecodeObject(
      v, at, "HostRecord",
      {json::Field("host", h.Host), json::Field("state", h.State),
       json::Field("last_seen", h.LastSeen), json::Field("id", h.ID),
       json::Field("shared_machine_id", h.SharedMachineID), json::Field("machine_id", h.MachineID),
       json::Field("os_id", h.OSID), json::Field("os_version_id", h.OSVersionID),
       json::Field("os_pretty_name", h.OSPrettyName),
       json::Field("kernel_release", h.KernelRelease), json::Field("boot_time", h.BootTime),
       json::Field("agent_version", h.AgentVersion)});
  h.HasFacts = !h.MachineID.empty() || !h.OSID.empty() || !h.OSVersionID.empty() ||
               !h.OSPrettyName.empty() || !h.KernelRelease.empty() || h.BootTime != 0 ||
               !h.AgentVersion.empty();
  return err;
}

// Unlike the agents list, this clears first and appends as it goes, so a failing element leaves
// the earlier ones in Out. ParseRecord discards them anyway.
Error DecodeValue(json::RawValue v, const json::Path& at, HostsField& list) {
  list.Out.clear();
  if (v.IsNull()) return Error();
  if (v.GetKind() != json::Value::Kind::kArray) return json::TypeError(v, at, "[]HostRecord");
  json::RawItems items(v);
  for (json::RawValue e; items.Next(e);) {
    HostRecord h;
    if (Error err = DecodeHost(e, at, h)) return err;
    list.Out.push_back(std::move(h));
  }
  return Error();
}

// Parses `text` and decodes it with `decode`; the record stays empty on
// failure.
template <typename T, typename DecodeFunc>
Result<T> ParseRecord(std::string_view text, DecodeFunc decode) {
  // On any failure ParseRecord returns a default-constructed T, so callers never see a partly
  // decoded record.
  auto [value, err] = json::ParseRawAll(text);
  if (err) return {T(), err};
  T out;
  if (Error derr = decode(value, out)) return {T(), derr};
  return {std::move(out), Error()};
}

void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

// Every key is always written: "all" appears even when false, and empty lists appear as [].
void Encode(json::Writer& w, const TargetSet& r) {
  w.BeginObject();
  w.Key("ids");
  w.BeginArray();
  for (int64_t id : r.IDs) w.Int(id);
  w.EndArray();
  w.Key("hosts");
  WriteStrings(w, r.Hosts);
  w.Key("all");
  w.Bool(r.All);
  w.EndObject();
}

// Both keys are left out when unset, so an empty filter encodes as {}. FilterField reads that back
// to the same empty filter.
void Encode(json::Writer& w, const ScanFilter& r) {
  w.BeginObject();
  if (r.ListeningPort) {
    w.Key("listening");
    w.Uint(*r.ListeningPort);
  }
  if (!r.Remote.empty()) {
    w.Key("remote");
    w.String(r.Remote);
  }
  w.EndObject();
}

// Params go out raw, unquoted, so they must already be valid JSON text. ParseCallParams stores
// them as compact text, which makes the round trip hold.
void Encode(json::Writer& w, const CallParams& r) {
  w.BeginObject();
  w.Key("targets");
  Encode(w, r.Targets);
  w.Key("method");
  w.String(r.Method);
  if (r.Params) {
    w.Key("params");
    w.Raw(*r.Params);
  }
  w.Key("timeout_ms");
  w.Int(r.TimeoutMs);
  w.Key("filter");
  Encode(w, r.Filter);
  w.EndObject();
}

// At most one outcome is written, checked in the order result, error, timed_out, disconnected. A
// record with several set loses the later ones in JSON.
void Encode(json::Writer& w, const Answer& r) {
  w.BeginObject();
  w.Key("id");
  w.Int(r.ID);
  w.Key("host");
  w.String(r.Host);
  if (r.NameMismatch) {
    w.Key("name_mismatch");
    w.Bool(true);
  }
  if (r.Result) {
    w.Key("result");
    w.Raw(*r.Result);
  } else if (r.ErrorCode) {
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(*r.ErrorCode);
    w.Key("message");
    w.String(r.ErrorMessage);
    w.EndObject();
  } else if (r.TimedOut) {
    w.Key("timed_out");
    w.Bool(true);
  } else if (r.Disconnected) {
    w.Key("disconnected");
    w.String(*r.Disconnected);
  }
  w.EndObject();
}

// All five counts are always written, including zeros.
void Encode(json::Writer& w, const Summary& r) {
  w.BeginObject();
  w.Key("targeted");
  w.Int(r.Targeted);
  w.Key("answered");
  w.Int(r.Answered);
  w.Key("errors");
  w.Int(r.Errors);
  w.Key("timed_out");
  w.Int(r.TimedOut);
  w.Key("disconnected");
  w.Int(r.Disconnected);
  w.EndObject();
}

void Encode(json::Writer& w, const HeartbeatRecord& r) {
  w.BeginObject();
  w.Key("received_at");
  w.Int(r.ReceivedAt);
  w.Key("client_id");
  w.String(r.ClientID);
  w.Key("timestamp");
  w.Int(r.Timestamp);
  w.EndObject();
}

// "subject", "cert_names", "name_mismatch" and "stale" are left out when empty or false.
// "last_heartbeat" is always present and is null before the first heartbeat.
void Encode(json::Writer& w, const AgentRecord& r) {
  w.BeginObject();
  w.Key("id");
  w.Int(r.ID);
  w.Key("hostname");
  w.String(r.Hostname);
  w.Key("os");
  w.String(r.OS);
  w.Key("arch");
  w.String(r.Arch);
  w.Key("cpus");
  w.Int(r.CPUs);
  w.Key("remote_addr");
  w.String(r.RemoteAddr);
  if (!r.Subject.empty()) {
    w.Key("subject");
    w.String(r.Subject);
  }
  if (!r.CertNames.empty()) {
    w.Key("cert_names");
    WriteStrings(w, r.CertNames);
  }
  if (r.NameMismatch) {
    w.Key("name_mismatch");
    w.Bool(true);
  }
  w.Key("connected_at");
  w.Int(r.ConnectedAt);
  w.Key("last_heartbeat");
  if (r.LastHeartbeat) {
    Encode(w, *r.LastHeartbeat);
  } else {
    w.Null();
  }
  if (r.Stale) {
    w.Key("stale");
    w.Bool(true);
  }
  w.EndObject();
}

// "storage" is left out when empty, matching a server that keeps no database.
void Encode(json::Writer& w, const ServerInfo& r) {
  w.BeginObject();
  w.Key("version");
  w.String(r.Version);
  w.Key("listen");
  w.String(r.Listen);
  w.Key("tls");
  w.Bool(r.TLS);
  w.Key("agents");
  w.Int(r.Agents);
  w.Key("max_agents");
  w.Int(r.MaxAgents);
  if (!r.Storage.empty()) {
    w.Key("storage");
    w.String(r.Storage);
  }
  w.EndObject();
}

// An ID of 0 is written as null. Every fact is null unless HasFacts is set; when it is set, each
// fact is written as is. For example, HasFacts with an empty OSID writes "os_id": "".
void Encode(json::Writer& w, const HostRecord& r) {
  w.BeginObject();
  w.Key("host");
  w.String(r.Host);
  w.Key("state");
  w.String(r.State);
  w.Key("last_seen");
  w.Int(r.LastSeen);
  w.Key("id");
  if (r.ID != 0) {
    w.Int(r.ID);
  } else {
    w.Null();
  }
  if (r.SharedMachineID) {
    w.Key("shared_machine_id");
    w.Bool(true);
  }
  // Writes a string fact or null; used for every fact except boot_time, which is an integer and is
  // handled inline below.
  auto text = [&w, &r](const char* key, const std::string& value) {
    w.Key(key);
    if (r.HasFacts) {
      w.String(value);
    } else {
      w.Null();
    }
  };
  text("machine_id", r.MachineID);
  text("os_id", r.OSID);
  text("os_version_id", r.OSVersionID);
  text("os_pretty_name", r.OSPrettyName);
  text("kernel_release", r.KernelRelease);
  w.Key("boot_time");
  if (r.HasFacts) {
    w.Int(r.BootTime);
  } else {
    w.Null();
  }
  text("agent_version", r.AgentVersion);
  w.EndObject();
}

// An empty State writes {}, which asks for hosts in every state.
void Encode(json::Writer& w, const HostsParams& r) {
  w.BeginObject();
  if (!r.State.empty()) {
    w.Key("state");
    w.String(r.State);
  }
  w.EndObject();
}

void Encode(json::Writer& w, const ForgetParams& r) {
  w.BeginObject();
  w.Key("hosts");
  WriteStrings(w, r.Hosts);
  w.EndObject();
}

// "since" is left out when absent, which is not the same as 0: absent means only new events.
void Encode(json::Writer& w, const WatchParams& r) {
  w.BeginObject();
  w.Key("heartbeats");
  w.Bool(r.Heartbeats);
  if (r.Since) {
    w.Key("since");
    w.Uint(*r.Since);
  }
  w.EndObject();
}

// The extra keys depend on Kind: "connected" adds os, arch and cpus, and "heartbeat" adds
// client_id and timestamp. ParseEvent accepts all keys whatever the kind.
void Encode(json::Writer& w, const Event& r) {
  w.BeginObject();
  w.Key("seq");
  w.Uint(r.Seq);
  w.Key("at");
  w.Int(r.At);
  w.Key("kind");
  w.String(r.Kind);
  w.Key("id");
  w.Int(r.ID);
  w.Key("host");
  w.String(r.Host);
  w.Key("remote_addr");
  w.String(r.RemoteAddr);
  w.Key("detail");
  w.String(r.Detail);
  if (r.Kind == "connected") {
    w.Key("os");
    w.String(r.OS);
    w.Key("arch");
    w.String(r.Arch);
    w.Key("cpus");
    w.Int(r.CPUs);
  } else if (r.Kind == "heartbeat") {
    w.Key("client_id");
    w.String(r.ClientID);
    w.Key("timestamp");
    w.Int(r.Timestamp);
  }
  w.EndObject();
}

void Encode(json::Writer& w, const Dropped& r) {
  w.BeginObject();
  w.Key("count");
  w.Uint(r.Count);
  w.EndObject();
}

// Each of these three builds one result object around a list, in the writer's compact form.
std::string EncodeHostList(const std::vector<HostRecord>& hosts) {
  json::Writer w;
  w.BeginObject();
  w.Key("hosts");
  w.BeginArray();
  for (const HostRecord& h : hosts) Encode(w, h);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string EncodeForgotten(const std::vector<std::string>& hosts) {
  json::Writer w;
  w.BeginObject();
  w.Key("forgotten");
  WriteStrings(w, hosts);
  w.EndObject();
  return w.Take();
}

std::string EncodeAgentList(const std::vector<AgentRecord>& agents) {
  json::Writer w;
  w.BeginObject();
  w.Key("agents");
  w.BeginArray();
  for (const AgentRecord& a : agents) Encode(w, a);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Result<TargetSet> ParseTargetSet(std::string_view text) {
  return ParseRecord<TargetSet>(
      text, [](json::RawValue v, TargetSet& r) { return DecodeTargets(v, json::Path{}, r); });
}

// The wrappers bind to r's fields before DecodeObject runs and live until it returns, which is how
// they can write into r.
Result<CallParams> ParseCallParams(std::string_view text) {
  return ParseRecord<CallParams>(text, [](json::RawValue v, CallParams& r) {
    TargetsField targets{r.Targets};
    JSONText params{r.Params};
    FilterField filter{r.Filter};
    return json::DecodeObject(
        v, json::Path{}, "CallParams",
        {json::Field("targets", targets), json::Field("method", r.Method),
         json::Field("params", params), json::Field("timeout_ms", r.TimeoutMs),
         json::Field("filter", filter)});
  });
}

Result<Answer> ParseAnswer(std::string_view text) {
  auto [a, err] = ParseRecord<Answer>(text, [](json::RawValue v, Answer& r) {
    JSONText result{r.Result};
    ErrorField error{r.ErrorCode, r.ErrorMessage};
    OptionalText disconnected{r.Disconnected};
    return json::DecodeObject(
        v, json::Path{}, "Answer",
        {json::Field("id", r.ID), json::Field("host", r.Host),
         json::Field("name_mismatch", r.NameMismatch), json::Field("result", result),
         json::Field("error", error), json::Field("timed_out", r.TimedOut),
         json::Field("disconnected", disconnected)});
  });
  if (err) return {Answer(), err};
  // The outcomes are counted after decoding. For example, a "result" together with "timed_out":
  // true counts 2 and is refused with a message naming the agent's id.
  int outcomes =
      (a.Result ? 1 : 0) + (a.ErrorCode ? 1 : 0) + (a.TimedOut ? 1 : 0) + (a.Disconnected ? 1 : 0);
  if (outcomes != 1) {
    return {Answer(), Error::New("answer for agent " + std::to_string(a.ID) + " has " +
                                 std::to_string(outcomes) + " outcomes, not one")};
  }
  return {std::move(a), Error()};
}

Answer ParseAnswerAgent(std::string_view text) {
  Answer a;
  auto [v, err] = json::ParseRawAll(text);
  // Text that does not parse yields ID 0 and Host "".
  if (err) return a;
  // Each on its own: one that does not read leaves the other.
  int64_t id = 0;
  std::string host;
  // A default Error tests false, so the id is stored only when its own decode succeeded.
  if (!json::DecodeObject(v, json::Path{}, "Answer", {json::Field("id", id)})) a.ID = id;
  if (!json::DecodeObject(v, json::Path{}, "Answer", {json::Field("host", host)})) {
    a.Host = std::move(host);
  }
  return a;
}

Result<Summary> ParseSummary(std::string_view text) {
  return ParseRecord<Summary>(text, [](json::RawValue v, Summary& r) {
    return json::DecodeObject(
        v, json::Path{}, "Summary",
        {json::Field("targeted", r.Targeted), json::Field("answered", r.Answered),
         json::Field("errors", r.Errors), json::Field("timed_out", r.TimedOut),
         json::Field("disconnected", r.Disconnected)});
  });
}

// A missing "agents" key leaves the vector empty rather than failing.
Result<std::vector<AgentRecord>> ParseAgentList(std::string_view text) {
  return ParseRecord<std::vector<AgentRecord>>(
      text, [](json::RawValue v, std::vector<AgentRecord>& r) {
        AgentsField agents{r};
        return json::DecodeObject(v, json::Path{}, "AgentList", {json::Field("agents", agents)});
      });
}

Result<ServerInfo> ParseServerInfo(std::string_view text) {
  return ParseRecord<ServerInfo>(text, [](json::RawValue v, ServerInfo& r) {
    return json::DecodeObject(
        v, json::Path{}, "ServerInfo",
        {json::Field("version", r.Version), json::Field("listen", r.Listen),
         json::Field("tls", r.TLS), json::Field("agents", r.Agents),
         json::Field("max_agents", r.MaxAgents), json::Field("storage", r.Storage)});
  });
}

Result<HostsParams> ParseHostsParams(std::string_view text) {
  return ParseRecord<HostsParams>(text, [](json::RawValue v, HostsParams& r) {
    return json::DecodeObject(v, json::Path{}, "HostsParams", {json::Field("state", r.State)});
  });
}

Result<ForgetParams> ParseForgetParams(std::string_view text) {
  return ParseRecord<ForgetParams>(text, [](json::RawValue v, ForgetParams& r) {
    return json::DecodeObject(v, json::Path{}, "ForgetParams", {json::Field("hosts", r.Hosts)});
  });
}

Result<std::vector<HostRecord>> ParseHostList(std::string_view text) {
  return ParseRecord<std::vector<HostRecord>>(
      text, [](json::RawValue v, std::vector<HostRecord>& r) {
        HostsField f{r};
        return json::DecodeObject(v, json::Path{}, "HostList", {json::Field("hosts", f)});
      });
}

// "forgotten" decodes directly into the result vector, with no wrapper.
Result<std::vector<std::string>> ParseForgotten(std::string_view text) {
  return ParseRecord<std::vector<std::string>>(
      text, [](json::RawValue v, std::vector<std::string>& r) {
        return json::DecodeObject(v, json::Path{}, "Forgotten", {json::Field("forgotten", r)});
      });
}

// "since" goes through OptionalUint64, so an absent or null value stays absent instead of becoming
// 0.
Result<WatchParams> ParseWatchParams(std::string_view text) {
  return ParseRecord<WatchParams>(text, [](json::RawValue v, WatchParams& r) {
    OptionalUint64 since{r.Since};
    return json::DecodeObject(
        v, json::Path{}, "WatchParams",
        {json::Field("heartbeats", r.Heartbeats), json::Field("since", since)});
  });
}

Result<Event> ParseEvent(std::string_view text) {
  return ParseRecord<Event>(text, [](json::RawValue v, Event& r) {
    return json::DecodeObject(
        v, json::Path{}, "Event",
        {json::Field("seq", r.Seq), json::Field("at", r.At), json::Field("kind", r.Kind),
         json::Field("id", r.ID), json::Field("host", r.Host),
         json::Field("remote_addr", r.RemoteAddr), json::Field("detail", r.Detail),
         json::Field("os", r.OS), json::Field("arch", r.Arch), json::Field("cpus", r.CPUs),
         json::Field("client_id", r.ClientID), json::Field("timestamp", r.Timestamp)});
  });
}

// The count decodes as uint64_t, so a negative count fails to decode.
Result<Dropped> ParseDropped(std::string_view text) {
  return ParseRecord<Dropped>(text, [](json::RawValue v, Dropped& r) {
    return json::DecodeObject(v, json::Path{}, "Dropped", {json::Field("count", r.Count)});
  });
}

}  // namespace opsagent::control
