/*
 * Table-driven checks of request.h. They cover PrepareRequest's refusals and rewritten params, and
 * MakeAnswer's answers for good results, for results of the wrong shape, for agent errors and for
 * disconnections. They also cover ApplyFilter keeping processes by listening port and by remote
 * peer. Params and Answered build the inputs; Answered wraps a raw result text in a successful
 * reply with ID 1.
 */
#include "server/core/request.h"

#include <gtest/gtest.h>

namespace opsagent::server {
namespace {

control::CallParams Params(std::string method, std::optional<std::string> params = std::nullopt) {
  control::CallParams p;
  p.Method = std::move(method);
  p.Params = std::move(params);
  return p;
}

// A reply with no error, so MakeAnswer always gets as far as Reencode with this text.
Result<rpc::Reply> Answered(std::string result) {
  rpc::Reply r;
  r.ID = 1;
  r.Result = std::move(result);
  return {std::move(r), Error()};
}

TEST(PrepareRequestTest, Table) {
  const struct {
    control::CallParams Params;
    std::string Error;                   // "" when it is fine
    std::optional<std::string> ToAgent;  // the params the agent gets
  } cases[] = {
      {Params("ping"), "", std::nullopt},
      {Params("system.os_info"), "", std::nullopt},
      {Params("process.scan"), "", std::nullopt},
      // Scan params are decoded and written anew by the one writer.
      {Params("process.scan",
              R"({"rule":{"pids":[1,2],"cmd_line_rules":[{"process_name":"web"}]},"x":1})"),
       "", R"({"rule":{"pids":[1,2],"cmd_line_rules":[{"process_name":"web"}]}})"},
      {Params("process.scan", R"({"rule":{"pids":"one"}})"),
       "params: json: cannot decode string into field ScanRule.pids of type []int32", std::nullopt},
      {Params("system.reboot"),
       "unknown method \"system.reboot\": ping, system.os_info or process.scan", std::nullopt},
  };
  // ToAgent is compared only when the request passes, because a refused request has no params to
  // compare.
  for (const auto& c : cases) {
    auto [req, err] = PrepareRequest(c.Params);
    EXPECT_EQ(err.Message(), c.Error) << c.Params.Method;
    if (!err) {
      EXPECT_EQ(req.Params, c.ToAgent) << c.Params.Method;
    }
  }
  control::CallParams filtered = Params("ping");
  filtered.Filter.ListeningPort = 80;
  EXPECT_EQ(PrepareRequest(filtered).Err.Message(), "a filter applies to process.scan only");
  // 4294967295 is the largest uint32_t, so the range check is exercised across the whole width of
  // the field.
  for (uint32_t port : {0u, 65536u, 70000u, 4294967295u}) {
    control::CallParams p = Params("process.scan");
    p.Filter.ListeningPort = port;
    EXPECT_EQ(PrepareRequest(p).Err.Message(),
              "filter listening " + std::to_string(port) + ": a port is from 1 to 65535");
  }
  // The two ends of the range, 1 and 65535, are accepted.
  for (uint32_t port : {1u, 65535u}) {
    control::CallParams p = Params("process.scan");
    p.Filter.ListeningPort = port;
    EXPECT_FALSE(PrepareRequest(p).Err) << port;
  }
  // In order these are refused for an empty port, a missing ']', text after ']', an empty address
  // and a port above 65535.
  for (const char* bad : {"10.0.0.1:", "[::1", "[::1]x", ":80", "10.0.0.1:99999"}) {
    control::CallParams p = Params("process.scan");
    p.Filter.Remote = bad;
    EXPECT_TRUE(PrepareRequest(p).Err.Message().starts_with("filter remote ")) << bad;
  }
}

TEST(MakeAnswerTest, ResultsAreWrittenAnewFromWhatTheyMean) {
  const std::string process =
      R"({"pid":1,"name":"a\u003c\ud800","cmdline":"","cpu_percent":0,"memory_percent":0,)"
      R"("status":"sleep","create_time":0,"connections":null,"extra":{}})";
  // In the os_info cases, unknown keys such as "extra" are dropped, and a key spelled "HOSTNAME"
  // fills hostname, with an empty name kept as "".
  const struct {
    const char* Method;
    std::string Result;
    std::string JSON;  // the answer as the control client gets it
  } cases[] = {
      {"ping", R"( "pong" )", R"({"id":3,"host":"web1","result":"pong"})"},
      {"system.os_info", R"({"hostname":"web1","os":"linux","arch":"arm64","cpus":4,"extra":[1]})",
       R"({"id":3,"host":"web1","result":{"hostname":"web1","os":"linux","arch":"arm64","cpus":4}})"},
      // A host whose name cannot be read: the agent says "".
      {"system.os_info", R"({"HOSTNAME":"","os":"linux","arch":"arm64","cpus":1})",
       R"({"id":3,"host":"web1","result":{"hostname":"","os":"linux","arch":"arm64","cpus":1}})"},
      {"process.scan", R"({"processes":null})",
       R"({"id":3,"host":"web1","result":{"processes":null}})"},
      {"process.scan", R"({"processes":[)" + process + "]}",
       "{\"id\":3,\"host\":\"web1\",\"result\":{\"processes\":[{\"pid\":1,\"name\":\"a\\u003c"
       "\xef\xbf\xbd\",\"cmdline\":\"\",\"cpu_percent\":0,\"memory_percent\":0,\"status\":"
       "\"sleep\",\"create_time\":0,\"connections\":null}]}}"},
  };
  // The answer is compared as the control client's JSON, so id 3 and host "web1" come from
  // MakeAnswer's arguments, not from the reply's ID of 1.
  for (const auto& c : cases) {
    Request req{c.Method, std::nullopt, {}};
    EXPECT_EQ(control::ToJSON(MakeAnswer(req, 3, "web1", Answered(c.Result))), c.JSON)
        << c.Method << " " << c.Result;
  }
}

// A result of another shape than its method returns is that agent's error,
// never an answer: the summary does not count it answered.
TEST(MakeAnswerTest, ResultsOfAnotherShapeAreTheAgentsError) {
  // The 100-character string is clipped to kQuotedResult, 64 characters: the opening quote, 60 x's
  // and "...". "PONG" fails because the comparison is exact, and ["pong"] fails because only a
  // string value is accepted.
  const struct {
    const char* Method;
    std::string Result;
    std::string Message;
  } cases[] = {
      {"ping", "null", R"(unexpected result: null, not "pong")"},
      {"ping", R"({"x":1})", R"(unexpected result: {"x":1}, not "pong")"},
      {"ping", R"("PONG")", R"(unexpected result: "PONG", not "pong")"},
      {"ping", "42", R"(unexpected result: 42, not "pong")"},
      {"ping", R"(["pong"])", R"(unexpected result: ["pong"], not "pong")"},
      {"ping", "\"" + std::string(100, 'x') + "\"",
       "unexpected result: \"" + std::string(60, 'x') + "..., not \"pong\""},
      {"system.os_info", "null",
       "unexpected result: json: cannot decode null into value of type OSInfoResponse"},
      {"system.os_info", R"({"x":1})",
       "unexpected result: json: no value for field OSInfoResponse.hostname"},
      {"system.os_info", R"("pong")",
       "unexpected result: json: cannot decode string into value of type OSInfoResponse"},
      {"system.os_info", R"({"hostname":"h","os":"linux","arch":"arm64","cpus":"4"})",
       "unexpected result: json: cannot decode string into field OSInfoResponse.cpus of type "
       "int64"},
      {"system.os_info", R"({"hostname":"h","os":"linux","arch":"arm64","cpus":-1})",
       "unexpected result: cpus is -1 (an agent has 1 CPU or more)"},
      {"system.os_info", R"({"hostname":"h","os":"linux","arch":null,"cpus":2})",
       "unexpected result: json: no value for field OSInfoResponse.arch"},
      {"process.scan", "null",
       "unexpected result: json: cannot decode null into value of type ScanResponse"},
      {"process.scan", R"({"x":1})",
       "unexpected result: json: no value for field ScanResponse.processes"},
      {"process.scan", "7",
       "unexpected result: json: cannot decode number 7 into value of type ScanResponse"},
      {"process.scan", R"({"processes":[{"pid":"x"}]})",
       "unexpected result: json: cannot decode string into field ProcessInfo.pid of type int32"},
      {"process.scan", R"({"processes":[{"pid":1}]})",
       "unexpected result: json: no value for field ProcessInfo.name"},
  };
  // Every case must end with no result and code -32603, so a result of the wrong shape is never
  // counted as an answer.
  for (const auto& c : cases) {
    Request req{c.Method, std::nullopt, {}};
    control::Answer a = MakeAnswer(req, 3, "web1", Answered(c.Result));
    EXPECT_EQ(a.Result, std::nullopt) << c.Method << " " << c.Result;
    EXPECT_EQ(a.ErrorCode, -32603) << c.Method << " " << c.Result;
    EXPECT_EQ(a.ErrorMessage, c.Message) << c.Method << " " << c.Result;
  }
}

TEST(MakeAnswerTest, ErrorsAndDisconnectionsAreAnswersToo) {
  Request req{"ping", std::nullopt, {}};
  rpc::Reply r;
  r.ID = 1;
  // An error reply keeps its own code and message, and MakeAnswer does not check it against the
  // method's shape.
  r.Error = rpc::RPCError{-32601, "method not found: ping", {}};
  EXPECT_EQ(control::ToJSON(MakeAnswer(req, 2, "db", {r, Error()})),
            R"({"id":2,"host":"db","error":{"code":-32601,"message":"method not found: ping"}})");
  // A failed Result gives only "disconnected"; the empty Reply beside it is never read.
  EXPECT_EQ(control::ToJSON(
                MakeAnswer(req, 2, "db", {rpc::Reply(), Error::New("read: connection reset")})),
            R"({"id":2,"host":"db","disconnected":"read: connection reset"})");
}

TEST(ApplyFilterTest, ListeningPortAndRemotePeer) {
  // The local address is always the same; only the status, the local port and the remote peer vary
  // between connections.
  auto conn = [](std::string status, uint32_t lport, std::string rip, uint32_t rport) {
    protocol::ConnectionInfo c;
    c.Status = std::move(status);
    c.Laddr = {"192.0.2.2", lport};
    c.Raddr = {std::move(rip), rport};
    return c;
  };
  auto scan = [&] {
    protocol::ScanResponse s;
    s.Processes.emplace();
    protocol::ProcessInfo web, db, idle;
    web.PID = 1;
    // web listens on 8080. db has two established connections, where 5432 and 6379 are remote
    // ports. idle has no connection list, so any filter drops it.
    web.Connections = {{conn("LISTEN", 8080, "0.0.0.0", 0)}};
    db.PID = 2;
    db.Connections = {{conn("ESTABLISHED", 40000, "10.0.0.5", 5432)},
                      {conn("ESTABLISHED", 40001, "::1", 6379)}};
    idle.PID = 3;
    s.Processes->assign({web, db, idle});
    return s;
  };
  auto pids = [](const protocol::ScanResponse& s) {
    std::vector<int32_t> out;
    for (const auto& p : *s.Processes) out.push_back(p.PID);
    return out;
  };
  const struct {
    std::optional<uint32_t> Port;
    std::string Remote;
    std::vector<int32_t> Kept;
  } cases[] = {
      {std::nullopt, "", {1, 2, 3}},
      {8080, "", {1}},
      {5432, "", {}},
      {std::nullopt, "10.0.0.5", {2}},
      {std::nullopt, "10.0.0.5:5432", {2}},
      {std::nullopt, "10.0.0.5:1", {}},
      {std::nullopt, "[0:0::1]:6379", {2}},
      {std::nullopt, "::1", {2}},
  };
  // Port 5432 keeps nothing because Listens looks only at the local ports of LISTEN sockets.
  // "[0:0::1]:6379" keeps db because both sides are canonicalized to ::1.
  for (const auto& c : cases) {
    protocol::ScanResponse s = scan();
    ApplyFilter({c.Port, c.Remote}, s);
    EXPECT_EQ(pids(s), c.Kept) << c.Remote;
  }
}

}  // namespace
}  // namespace opsagent::server
