/*
 * Table tests for the agents.call helpers. They cover the methods PrepareRequest accepts, its
 * rewritten scan params and its error messages; MakeAnswer's re-encoded results and its error and
 * disconnection answers as the control client sees them in JSON; and ApplyFilter keeping processes
 * by listening port and remote peer.
 */
#include "cli/console/server/answers.h"

#include <gtest/gtest.h>

namespace opsagent::console::server {
namespace {

// Builds call params with no filter; the params are absent unless given.
control::CallParams Params(std::string method, std::optional<std::string> params = std::nullopt) {
  control::CallParams p;
  p.Method = std::move(method);
  p.Params = std::move(params);
  return p;
}

// A reply with id 1 whose result is the given JSON text, with no transport error.
Result<rpc::Reply> Answered(std::string result) {
  rpc::Reply r;
  r.ID = 1;
  r.Result = std::move(result);
  return {std::move(r), Error()};
}

TEST(PrepareRequestTest, Table) {
  const struct {
    control::CallParams params;
    std::string error;                   // "" when it is fine
    std::optional<std::string> toAgent;  // the params the agent gets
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
  for (const auto& c : cases) {
    auto [req, err] = PrepareRequest(c.params);
    // For accepted cases, the params the agent would get must also match exactly; the scan case
    // shows the unknown field "x" dropped.
    EXPECT_EQ(err.Message(), c.error) << c.params.Method;
    if (!err) {
      EXPECT_EQ(req.Params, c.toAgent) << c.params.Method;
    }
  }
  // A filter on any method other than process.scan is refused; here it is a listening port on
  // ping.
  control::CallParams filtered = Params("ping");
  filtered.Filter.ListeningPort = 80;
  EXPECT_EQ(PrepareRequest(filtered).err.Message(), "a filter applies to process.scan only");
  // Each remote is malformed: an empty port, an unclosed bracket, text after the bracket, no host,
  // or a port above 65535.
  for (const char* bad : {"10.0.0.1:", "[::1", "[::1]x", ":80", "10.0.0.1:99999"}) {
    control::CallParams p = Params("process.scan");
    p.Filter.Remote = bad;
    EXPECT_TRUE(PrepareRequest(p).err.Message().starts_with("filter remote ")) << bad;
  }
}

TEST(MakeAnswerTest, ResultsAreWrittenAnewFromWhatTheyMean) {
  const struct {
    const char* method;
    std::string result;
    std::string json;  // the answer as the control client gets it
  } cases[] = {
      {"ping", R"("pong")", R"({"id":3,"host":"web1","result":"pong"})"},
      {"ping", R"({ "b" : 1 , "a":"\u003c\ud800" })",
       "{\"id\":3,\"host\":\"web1\",\"result\":{\"a\":\"\\u003c\xef\xbf\xbd\",\"b\":1}}"},
      {"system.os_info", R"({"hostname":"web1","os":"linux","arch":"arm64","cpus":4,"extra":[1]})",
       R"({"id":3,"host":"web1","result":{"hostname":"web1","os":"linux","arch":"arm64","cpus":4}})"},
      {"process.scan", R"({"processes":null})",
       R"({"id":3,"host":"web1","result":{"processes":null}})"},
      {"process.scan", R"({"processes":[{"pid":"x"}]})",
       R"({"id":3,"host":"web1","error":{"code":-32603,"message":"unreadable process.scan result: json: cannot decode string into field ProcessInfo.pid of type int32"}})"},
      {"system.os_info", R"("pong")",
       R"({"id":3,"host":"web1","error":{"code":-32603,"message":"unreadable system.os_info result: json: cannot decode string into value of type OSInfoResponse"}})"},
  };
  // Every case is answered for id 3 and host web1, which is why each expected JSON starts with
  // them.
  for (const auto& c : cases) {
    Request req{c.method, std::nullopt, {}};
    EXPECT_EQ(control::ToJSON(MakeAnswer(req, 3, "web1", Answered(c.result))), c.json)
        << c.method << " " << c.result;
  }
}

TEST(MakeAnswerTest, ErrorsAndDisconnectionsAreAnswersToo) {
  Request req{"ping", std::nullopt, {}};
  rpc::Reply r;
  r.ID = 1;
  r.Error = rpc::RPCError{-32601, "method not found: ping", {}};
  // The agent's JSON-RPC error passes through with its code and message; a transport error becomes
  // a disconnected answer carrying that error's text.
  EXPECT_EQ(control::ToJSON(MakeAnswer(req, 2, "db", {r, Error()})),
            R"({"id":2,"host":"db","error":{"code":-32601,"message":"method not found: ping"}})");
  EXPECT_EQ(control::ToJSON(
                MakeAnswer(req, 2, "db", {rpc::Reply(), Error::New("read: connection reset")})),
            R"({"id":2,"host":"db","disconnected":"read: connection reset"})");
}

TEST(ApplyFilterTest, ListeningPortAndRemotePeer) {
  // Builds a connection with a fixed local address and the given status, local port and remote
  // peer.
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
  // Port 5432 keeps nothing, since it is only a remote port. "[0:0::1]:6379" keeping process 2
  // shows that addresses are compared as parsed IPs, not as text.
  const struct {
    std::optional<uint32_t> port;
    std::string remote;
    std::vector<int32_t> kept;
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
  for (const auto& c : cases) {
    // The scan is rebuilt for each case because ApplyFilter changes it in place.
    protocol::ScanResponse s = scan();
    ApplyFilter({c.port, c.remote}, s);
    EXPECT_EQ(pids(s), c.kept) << c.remote;
  }
}

}  // namespace
}  // namespace opsagent::console::server
