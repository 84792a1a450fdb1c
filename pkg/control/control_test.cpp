/*
 * Tests reading and writing the control records as JSON. Each sample wire text must parse and
 * encode back to the same bytes. Parsing must accept keys in another case, ignore unknown keys and
 * fill in defaults. Wrong value types, and answers with no outcome or several, must be refused
 * with exact messages. Each round trip is a function pointer in the case table: a template
 * instance for records written by ToJSON, or a hand-written adapter for lists that have their own
 * encoders.
 */
#include "pkg/control/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::control {
namespace {

// Each record's exact wire text, and that the text reads back to a record
// that writes the same text again.
struct WireCase {
  // Shown by SCOPED_TRACE so that a failure names its case.
  std::string Name;
  // Both the input and the expected output, so it must already be in the exact key order and
  // compact spacing the encoders write.
  std::string Text;
  // Reads `text` and writes what it read.
  Result<std::string> (*RoundTrip)(std::string_view);
};

// Parse is a template argument, so each instance is a plain function that fits WireCase's pointer;
// ToJSON must accept the parsed T.
template <typename T, Result<T> (*Parse)(std::string_view)>
Result<std::string> RoundTrip(std::string_view text) {
  auto [r, err] = Parse(text);
  // On a parse failure the error goes back unchanged with empty text, so the test can print the
  // parser's own message.
  if (err) return {std::string(), err};
  return {ToJSON(r), Error()};
}

// Agent lists, host lists and forgotten lists are written by their own Encode functions, not
// ToJSON, so each gets an adapter of the same shape.
Result<std::string> AgentListRoundTrip(std::string_view text) {
  auto [r, err] = ParseAgentList(text);
  if (err) return {std::string(), err};
  return {EncodeAgentList(r), Error()};
}

Result<std::string> HostListRoundTrip(std::string_view text) {
  auto [r, err] = ParseHostList(text);
  if (err) return {std::string(), err};
  return {EncodeHostList(r), Error()};
}

Result<std::string> ForgottenRoundTrip(std::string_view text) {
  auto [r, err] = ParseForgotten(text);
  if (err) return {std::string(), err};
  return {EncodeForgotten(r), Error()};
}

// Exact equality also fixes what the encoders omit and what they write. A missing params stays
// missing; an agent without subject or cert_names keeps them out but writes last_heartbeat as
// null. A gone host writes each unknown field as null.
TEST(ControlRecordsTest, WireTextsReadBackUnchanged) {
  const std::vector<WireCase> cases = {
      {"targets", R"({"ids":[3,12],"hosts":["web-*","DB1"],"all":false})",
       RoundTrip<TargetSet, ParseTargetSet>},
      {"call_scan",
       R"({"targets":{"ids":[],"hosts":[],"all":true},"method":"process.scan",)"
       R"("params":{"rule":{"pids":[1]}},"timeout_ms":5000,)"
       R"("filter":{"listening":5432,"remote":"10.0.0.1:443"}})",
       RoundTrip<CallParams, ParseCallParams>},
      {"call_ping_no_params",
       R"({"targets":{"ids":[1],"hosts":[],"all":false},"method":"ping","timeout_ms":60000,)"
       R"("filter":{}})",
       RoundTrip<CallParams, ParseCallParams>},
      {"answer_result", R"({"id":1,"host":"web1","result":"pong"})",
       RoundTrip<Answer, ParseAnswer>},
      {"answer_error",
       R"({"id":2,"host":"web2","error":{"code":-32601,"message":"method not found: x"}})",
       RoundTrip<Answer, ParseAnswer>},
      {"answer_timed_out", R"({"id":3,"host":"db","name_mismatch":true,"timed_out":true})",
       RoundTrip<Answer, ParseAnswer>},
      {"answer_disconnected", R"({"id":4,"host":"","disconnected":"connection reset by peer"})",
       RoundTrip<Answer, ParseAnswer>},
      {"summary", R"({"targeted":10,"answered":7,"errors":1,"timed_out":1,"disconnected":1})",
       RoundTrip<Summary, ParseSummary>},
      {"agents",
       R"({"agents":[{"id":1,"hostname":"web1","os":"linux","arch":"arm64","cpus":4,)"
       R"("remote_addr":"127.0.0.1:40412","subject":"CN=web1","cert_names":["web1"],)"
       R"("connected_at":1700000000,"last_heartbeat":{"received_at":1700000005,)"
       R"("client_id":"cli-client-1","timestamp":1700000004}},)"
       R"({"id":2,"hostname":"x","os":"","arch":"","cpus":0,"remote_addr":"[::1]:5",)"
       R"("name_mismatch":true,"connected_at":1,"last_heartbeat":null,"stale":true}]})",
       AgentListRoundTrip},
      {"server_info",
       R"({"version":"1.0.0","listen":"127.0.0.1:7071","tls":true,"agents":2,"max_agents":1000})",
       RoundTrip<ServerInfo, ParseServerInfo>},
      {"hosts",
       R"({"hosts":[{"host":"web1","state":"connected","last_seen":1700000000,"id":3,)"
       R"("shared_machine_id":true,"machine_id":"0123456789abcdef0123456789abcdef",)"
       R"("os_id":"debian","os_version_id":"12","os_pretty_name":"Debian GNU/Linux 12",)"
       R"("kernel_release":"6.1.0","boot_time":1699990000,"agent_version":"1.0.0"},)"
       R"({"host":"web5","state":"gone","last_seen":1,"id":null,"machine_id":null,)"
       R"("os_id":null,"os_version_id":null,"os_pretty_name":null,"kernel_release":null,)"
       R"("boot_time":null,"agent_version":null}]})",
       HostListRoundTrip},
      {"hosts_params", R"({"state":"stale"})", RoundTrip<HostsParams, ParseHostsParams>},
      {"forget_params", R"({"hosts":["web5","0123"]})", RoundTrip<ForgetParams, ParseForgetParams>},
      {"forgotten", R"({"forgotten":["web5"]})", ForgottenRoundTrip},
      {"server_info_storage",
       R"({"version":"1.0.0","listen":"127.0.0.1:7071","tls":false,"agents":0,"max_agents":1,)"
       R"("storage":"degraded: storage /x/fleet.db: disk I/O error"})",
       RoundTrip<ServerInfo, ParseServerInfo>},
      {"watch_since", R"({"heartbeats":true,"since":42})",
       RoundTrip<WatchParams, ParseWatchParams>},
      {"watch_now", R"({"heartbeats":false})", RoundTrip<WatchParams, ParseWatchParams>},
      {"event_connected",
       R"({"seq":1,"at":1700000000123,"kind":"connected","id":1,"host":"web1",)"
       R"("remote_addr":"127.0.0.1:1","detail":"","os":"linux","arch":"amd64","cpus":2})",
       RoundTrip<Event, ParseEvent>},
      {"event_heartbeat",
       R"({"seq":2,"at":5,"kind":"heartbeat","id":1,"host":"web1","remote_addr":"a",)"
       R"("detail":"","client_id":"cli-client-1","timestamp":4})",
       RoundTrip<Event, ParseEvent>},
      {"event_refused",
       R"({"seq":3,"at":6,"kind":"refused","id":0,"host":"","remote_addr":"10.0.0.9:1",)"
       R"("detail":"tls handshake: bad certificate"})",
       RoundTrip<Event, ParseEvent>},
      {"dropped", R"({"count":17})", RoundTrip<Dropped, ParseDropped>},
  };
  // ASSERT_FALSE returns from the whole test, so the first case that fails to parse hides every
  // case after it.
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [text, err] = c.RoundTrip(c.Text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(text, c.Text);
  }
}

TEST(ControlRecordsTest, ReadsLooselyAndDefaultsWhatIsMissing) {
  // The keys "METHOD", "Targets" and "IDs" differ only in case from the record's keys and still
  // match; "extra" is skipped.
  auto [p, err] = ParseCallParams(R"({"METHOD":"ping","Targets":{"IDs":[7]},"extra":1})");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(p.Method, "ping");
  EXPECT_EQ(p.Targets.IDs, std::vector<int64_t>{7});
  EXPECT_FALSE(p.Params);
  // A missing timeout_ms falls back to 60000.
  EXPECT_EQ(p.TimeoutMs, 60000);
  EXPECT_FALSE(p.Filter.ListeningPort);

  // Params keep their JSON meaning in compact form; null means none.
  auto [q, qerr] = ParseCallParams(R"({"method":"process.scan","params":{ "rule" : { } }})");
  ASSERT_FALSE(qerr);
  // Whitespace is removed but the value is kept as JSON text; value_or("?") makes a missing Params
  // fail the comparison instead of being dereferenced.
  EXPECT_EQ(q.Params.value_or("?"), R"({"rule":{}})");
  // A null params reads the same as one left out.
  auto [n, nerr] = ParseCallParams(R"({"method":"ping","params":null})");
  ASSERT_FALSE(nerr);
  EXPECT_FALSE(n.Params);
}

TEST(ControlRecordsTest, RefusesWrongKindsAndAmbiguousAnswers) {
  struct Bad {
    std::string Text;
    std::string Message;
  };
  // Each message names the record and field as Record.field and the wanted type, and a number
  // appears as written. 4294967296 is one more than the largest uint32.
  const std::vector<Bad> calls = {
      {R"({"method":5})",
       "json: cannot decode number 5 into field CallParams.method of type string"},
      {R"({"targets":{"ids":["1"]}})",
       "json: cannot decode string into field TargetSet.ids of type int64"},
      {R"({"filter":{"listening":4294967296}})",
       "json: cannot decode number 4294967296 into field ScanFilter.listening of type uint32"},
  };
  for (const Bad& b : calls) {
    auto [p, err] = ParseCallParams(b.Text);
    ASSERT_TRUE(err) << b.Text;
    EXPECT_EQ(err.Message(), b.Message);
  }
  // An answer with no result, error, timed_out or disconnected has zero outcomes.
  auto [none, nerr] = ParseAnswer(R"({"id":1,"host":"a"})");
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Message(), "answer for agent 1 has 0 outcomes, not one");
  // name_mismatch is not counted as an outcome (answer_timed_out has it and passes), but result
  // and timed_out together make two.
  auto [two, terr] = ParseAnswer(R"({"id":2,"host":"a","result":1,"timed_out":true})");
  ASSERT_TRUE(terr);
  EXPECT_EQ(terr.Message(), "answer for agent 2 has 2 outcomes, not one");
  // Truncated input only has to fail; its message is not checked.
  EXPECT_TRUE(ParseSummary("{").Err);
}

}  // namespace
}  // namespace opsagent::control
