/*
 * Tests Session against a fake control server on a unix socket. A thread of the test accepts the
 * connections in order, checks each request's method, writes canned JSON-RPC frames, and waits for
 * the client to close. RunCommand parses a command line, runs it into an in-memory stream, and
 * returns what was printed and the error, while the sinks collect problems, summaries and remarks.
 * A fake clock drives the deadlines, and the shared Interrupt stands in for Ctrl-C. Cases cover
 * one-agent output, remarks, the request's shape, failures, several agents as a table and as JSON,
 * deadlines, interruption, a missing server, and watch.
 */
#include "cli/console/session.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli/console/answer_printer.h"
#include "pkg/control/control.h"
#include "pkg/testing/fake_clock.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/temp_dir.h"
#include "pkg/testing/unix_server.h"
#include "pkg/testing/wait.h"

namespace opsagent::console {
namespace {

using namespace std::chrono_literals;
using testing::kWait;

// One request the fake server expects, and the bodies it answers with.
struct Exchange {
  // Only the method of the request is checked against this; the whole body is kept for tests that
  // compare it.
  std::string Method;
  // Written in order, all after the request is read; a partial list stands in for a server that
  // never finishes.
  std::vector<std::string> Replies;
};

// What a command printed and how it ended.
struct Outcome {
  std::string Out;
  Error Err;
  // Filled from the server thread once the command has ended.
  std::vector<std::string> Requests;  // bodies the server read
};

// A JSON-RPC notification: no id, so the client treats it as a message during a call, not as the
// call's result.
std::string Note(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
}
// Wraps an agent's answer in the agents.answer notification that ask listens for.
std::string Answer(const std::string& answer) { return Note("agents.answer", answer); }
// Each connection makes one request, so replies use id 1; watch's second request on the same
// connection is the exception and uses id 2.
std::string Response(int id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}
// Counts in the summary's own order, with the failure counts defaulting to 0: Summary(5, 2, 1, 1,
// 1) means five targeted, two answered, one error, one timeout and one disconnection.
std::string Summary(int targeted, int answered, int errors = 0, int timedOut = 0,
                    int disconnected = 0) {
  return Response(1, R"({"targeted":)" + std::to_string(targeted) + R"(,"answered":)" +
                         std::to_string(answered) + R"(,"errors":)" + std::to_string(errors) +
                         R"(,"timed_out":)" + std::to_string(timedOut) + R"(,"disconnected":)" +
                         std::to_string(disconnected) + "}");
}

// Loose spacing, field order and an extra field "x": the expected outputs show the known fields in
// a fixed order and "x" dropped, in text and in JSON alike.
const char kOSInfo[] = R"({ "cpus":4, "arch":"arm64","hostname":"web1","os":"linux","x":1 })";
// The name "web<&>" is printed unchanged in tables but with those characters escaped in JSON, and
// create_time is in milliseconds.
const char kScan[] =
    R"({"processes":[{"pid":42,"name":"web<&>","cmdline":"/usr/bin/web","cpu_percent":1.5,)"
    R"("memory_percent":3.4133334,"status":"running","create_time":1700000010000,)"
    R"("connections":[{"fd":3,"family":2,"type":1,"localaddr":{"ip":"10.0.0.2","port":8080},)"
    R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"}]}]})";

// Only id and hostname vary; the other fields are fixed just so the record can be read.
std::string AgentRecord(int id, const std::string& host) {
  return R"({"id":)" + std::to_string(id) + R"(,"hostname":")" + host +
         R"(","os":"linux","arch":"amd64","cpus":1,"remote_addr":"127.0.0.1:1","connected_at":1})";
}

// Comma-joined records inside one agents.list response.
std::string AgentList(const std::vector<std::pair<int, std::string>>& agents) {
  std::string list;
  for (const auto& [id, host] : agents) list += (list.empty() ? "" : ",") + AgentRecord(id, host);
  return Response(1, R"({"agents":[)" + list + "]}");
}

// A fake control server on a unix socket, played by a thread of the test,
// and a session of the console pointed at it with a fake clock.
class SessionTest : public ::testing::Test {
 protected:
  // TZ is set to UTC so the printed times are the same on every machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    settings.Control = {server.Path(), ""};
    // Five seconds gives timeout_ms 5000 in requests and "within 5s" in failure lines.
    settings.Timeout = 5s;
    settings.Client.Clock = clock;
    settings.Client.Cancel = &cancel;
    settings.Client.Recheck = 2ms;
    // Each sink appends to its own vector, so a test can check exactly which lines went where.
    settings.Problem = [this](const std::string& line) { problems.push_back(line); };
    settings.Summary = [this](const std::string& line) { summaries.push_back(line); };
    settings.Remark = [this](const std::string& line) { remarks.push_back(line); };
  }

  // Serves one connection after another, each with its script: each
  // exchange's request, then its replies; then waits for the client to
  // close. The bodies of the requests.
  std::future<std::vector<std::string>> ServeEach(std::vector<std::vector<Exchange>> scripts) {
    // scripts is captured by copy because the thread outlives this call.
    return std::async(std::launch::async, [this, scripts] {
      std::vector<std::string> bodies;
      for (const auto& script : scripts) {
        // One Accept per script, so the session must open its connections in the scripts' order,
        // for example agents.list before agents.call.
        testing::Peer peer(server.Accept(kWait));
        for (const Exchange& e : script) {
          // "(none)" stands in when no body could be read, so the method check below fails and
          // shows it.
          std::string body = peer.ReadBody().value_or("(none)");
          bodies.push_back(body);
          EXPECT_NE(body.find(R"("method":")" + e.Method + "\""), std::string::npos) << body;
          for (const std::string& r : e.Replies) peer.WriteFrame(r);
        }
        // Checks that the session closes each connection itself once its command ends.
        EXPECT_TRUE(peer.WaitClosed());
      }
      return bodies;
    });
  }

  Outcome Run(const std::string& line, std::vector<Exchange> script) {
    auto served = ServeEach({std::move(script)});
    Outcome o = RunCommand(line);
    // Waits for the server thread and collects the bodies it read.
    o.Requests = served.get();
    return o;
  }

  Outcome RunCommand(const std::string& line) {
    // Any splitting error is left for ParseCommand to reveal through its own error.
    auto [words, werr] = SplitWords(line);
    auto [c, err] = ParseCommand(words);
    EXPECT_FALSE(err) << err.Message();
    char* buf = nullptr;
    size_t size = 0;
    // Output goes to a memory stream; buf and size are read only after fclose has settled them.
    std::FILE* out = ::open_memstream(&buf, &size);
    // A new Session with a copy of settings, so changes a test makes between runs take effect.
    Session session(settings);
    Outcome o;
    o.Err = session.Run(c, out);
    std::fclose(out);
    o.Out.assign(buf, size);
    std::free(buf);
    return o;
  }

  testing::TempDir dir;
  testing::UnixServer server{dir.Path() + "/control.sock"};
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  client::Interrupt cancel;
  SessionSettings settings;
  std::vector<std::string> problems;
  std::vector<std::string> summaries;
  std::vector<std::string> remarks;  // every remark that is no answer
};

TEST_F(SessionTest, EachCommandIsOneCallAndPrintsAsForOneAgent) {
  struct Case {
    std::string Line;
    std::vector<Exchange> Script;
    std::string Out;
  };
  // A connected agent with a last heartbeat, which fills the STATE and HEARTBEAT columns of the
  // table.
  const std::string agent =
      R"({"id":1,"hostname":"web1","os":"linux","arch":"arm64","cpus":4,"remote_addr":"127.0.0.1:40412",)"
      R"("connected_at":1699999990,"last_heartbeat":{"received_at":1699999995,"client_id":"c1","timestamp":7}})";
  const std::vector<Case> cases = {
      {"agents",
       {{"agents.list", {Response(1, R"({"agents":[)" + agent + "]}")}}},
       "ID  HOST  STATE      OS           CPUS  ADDRESS          CONNECTED            HEARTBEAT\n"
       " 1  web1  connected  linux/arm64     4  127.0.0.1:40412  2023/11/14 22:13:10  5s ago "
       "(c1)\n"},
      {"agents --json",
       {{"agents.list", {Response(1, R"({"agents":[)" + agent + "]}")}}},
       agent + "\n"},
      // No agent: said as a remark, standard output holds nothing.
      {"agents", {{"agents.list", {Response(1, R"({"agents":[]})")}}}, ""},
      {"agents --json", {{"agents.list", {Response(1, R"({"agents":[]})")}}}, ""},
      {"ping",
       {{"agents.call", {Answer(R"({"id":1,"host":"web1","result":"pong"})"), Summary(1, 1)}}},
       "pong from agent 1 (web1) in 0s\n"},
      // JSON has the shape of several agents' answers for one agent too.
      {"ping 1 --json",
       {{"agents.call", {Answer(R"({"id":1,"host":"web1","result":"pong"})"), Summary(1, 1)}}},
       "{\"id\":1,\"host\":\"web1\",\"result\":\"pong\"}\n"
       "{\"targeted\":1,\"answered\":1,\"errors\":0,\"timed_out\":0,\"disconnected\":0}\n"},
      {"ping web1",
       {{"agents.call",
         {Answer(R"({"id":1,"host":"web1","result":{"b":1, "a":[]}})"), Summary(1, 1)}}},
       "agent 1 (web1) answered {\"a\":[],\"b\":1}\n"},
      {"osinfo",
       {{"agents.call",
         {Answer(R"({"id":1,"host":"web1","result":)" + std::string(kOSInfo) + "}"),
          Summary(1, 1)}}},
       "hostname  web1\nos        linux\narch      arm64\ncpus      4\n"},
      {"osinfo --json",
       {{"agents.call",
         {Answer(R"({"id":1,"host":"web1","result":)" + std::string(kOSInfo) + "}"),
          Summary(1, 1)}}},
       R"({"id":1,"host":"web1","result":{"hostname":"web1","os":"linux","arch":"arm64","cpus":4}})"
       "\n"
       "{\"targeted\":1,\"answered\":1,\"errors\":0,\"timed_out\":0,\"disconnected\":0}\n"},
      {"scan --pid 42",
       {{"agents.call",
         {Answer(R"({"id":1,"host":"web1","result":)" + std::string(kScan) + "}"), Summary(1, 1)}}},
       "PID  NAME    CPU%  MEM%  STATUS   STARTED              SOCKETS\n"
       " 42  web<&>   1.5   3.4  running  2023/11/14 22:13:30        1\n"},
      {"scan --pid 42 --sockets",
       {{"agents.call",
         {Answer(R"({"id":1,"host":"web1","result":)" + std::string(kScan) + "}"), Summary(1, 1)}}},
       "PID  NAME    FD  PROTO  LOCAL          REMOTE     STATE\n"
       " 42  web<&>   3  tcp    10.0.0.2:8080  0.0.0.0:0  LISTEN\n"},
      {"scan --pid 42 --json",
       {{"agents.call",
         {Answer(R"({"id":1,"host":"web1","result":)" + std::string(kScan) + "}"), Summary(1, 1)}}},
       R"({"id":1,"host":"web1","result":)"
       R"({"processes":[{"pid":42,"name":"web\u003c\u0026\u003e","cmdline":"/usr/bin/web",)"
       R"("cpu_percent":1.5,"memory_percent":3.4133334,"status":"running","create_time":1700000010000,)"
       R"("connections":[{"fd":3,"family":2,"type":1,"localaddr":{"ip":"10.0.0.2","port":8080},)"
       R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"}]}]}})"
       "\n"
       "{\"targeted\":1,\"answered\":1,\"errors\":0,\"timed_out\":0,\"disconnected\":0}\n"},
  };
  // Each case runs against its own one-connection server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    Outcome o = Run(c.Line, c.Script);
    EXPECT_FALSE(o.Err) << o.Err.Message();
    EXPECT_EQ(o.Out, c.Out);
    // Exactly one request each, including the agents case that prints nothing.
    EXPECT_EQ(o.Requests.size(), 1u);
  }
  EXPECT_TRUE(problems.empty());
  // Only the text agents case with no agents makes a remark; the JSON case with an empty list
  // prints nothing and remarks nothing.
  EXPECT_EQ(remarks, std::vector<std::string>{"no agent is connected"});
}

// What is no answer is a remark, never output: a scan that matched nothing,
// for one agent and for several.
TEST_F(SessionTest, NothingFoundIsARemarkNotOutput) {
  const std::string none = R"({"processes":[]})";
  struct Case {
    std::string Line;
    std::vector<std::string> Answers;
    std::vector<std::string> Remarks, Summaries;
  };
  const std::string answer1 = R"({"id":1,"host":"web1","result":)" + none + "}";
  const std::string answer2 = R"({"id":2,"host":"web2","result":)" + none + "}";
  // The summary line several agents give even when every one answered.
  const std::string two = "2 targeted: 2 answered, 0 errors, 0 timed out, 0 disconnected";
  const std::vector<Case> cases = {
      {"scan --name nginx", {answer1}, {"no process matched"}, {}},
      {"scan 1 --name nginx --sockets", {answer1}, {"no sockets"}, {}},
      {"scan --all-agents --name nginx", {answer1, answer2}, {"no process matched"}, {two}},
      {"scan --all-agents --all --sockets", {answer1, answer2}, {"no sockets"}, {two}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    remarks.clear();
    summaries.clear();
    std::vector<std::string> replies;
    for (const std::string& a : c.Answers) replies.push_back(Answer(a));
    int n = static_cast<int>(c.Answers.size());
    // The server counts every answer as answered, so no failure is expected.
    replies.push_back(Summary(n, n));
    std::vector<std::vector<Exchange>> scripts = {{{"agents.call", replies}}};
    // Several agents: their names are asked first, for the HOST column.
    if (n > 1) {
      // Inserted first, because its connection comes before the call's.
      scripts.insert(scripts.begin(), {{"agents.list", {AgentList({{1, "web1"}, {2, "web2"}})}}});
    }
    auto served = ServeEach(scripts);
    Outcome o = RunCommand(c.Line);
    served.get();
    EXPECT_FALSE(o.Err) << o.Err.Message();
    // Nothing found means no output at all, even in a table of several agents.
    EXPECT_EQ(o.Out, "");
    EXPECT_EQ(remarks, c.Remarks);
    EXPECT_EQ(summaries, c.Summaries);
  }
  EXPECT_TRUE(problems.empty());
}

TEST_F(SessionTest, TheCallCarriesTargetsMethodParamsAndTimeout) {
  auto served =
      ServeEach({{{"agents.list", {AgentList({{3, "a"}})}}},
                 {{"agents.call", {Answer(R"({"id":3,"host":"a","result":{}})"), Summary(1, 1)}}}});
  // "1234" goes into hosts, not ids, because it follows --host; the bare 3 becomes an id.
  Outcome o = RunCommand("scan 3 --host 1234 --name nginx");
  o.Requests = served.get();
  // The first request fetched the names for the HOST column.
  ASSERT_EQ(o.Requests.size(), 2u);
  // The scan rule carries the process name, timeout_ms is 5000 from the 5 s setting rounded up,
  // and an unset filter goes out as an empty object.
  EXPECT_EQ(o.Requests[1],
            R"({"jsonrpc":"2.0","id":1,"method":"agents.call","params":{"targets":{"ids":[3],)"
            R"("hosts":["1234"],"all":false},"method":"process.scan","params":{"rule":)"
            R"({"cmd_line_rules":[{"process_name":"nginx"}]}},"timeout_ms":5000,"filter":{}}})");
  EXPECT_EQ(o.Out, "");
  EXPECT_EQ(remarks, std::vector<std::string>{"no process matched"});
}

// With one agent, its failure becomes the command's error and nothing reaches the problem sink.
TEST_F(SessionTest, FailuresGiveOneLineForOneAgent) {
  struct Case {
    std::string Line;
    std::vector<std::string> Replies;
    std::string Err;
  };
  const std::vector<Case> cases = {
      {"scan --all",
       {Answer(R"({"id":1,"host":"fake","error":{"code":-32602,"message":"params is required"}})"),
        Summary(1, 0, 1)},
       "agent 1 (fake) answered with error -32602: params is required"},
      {"ping",
       {Answer(R"({"id":1,"host":"fake","timed_out":true})"), Summary(1, 0, 0, 1)},
       "agent 1 (fake) did not answer within 5s"},
      {"ping",
       {Answer(R"({"id":1,"host":"fake","disconnected":""})"), Summary(1, 0, 0, 0, 1)},
       "agent 1 (fake) disconnected before answering"},
      {"osinfo",
       {Answer(R"({"id":1,"host":"fake","disconnected":"read: connection reset by peer"})"),
        Summary(1, 0, 0, 0, 1)},
       "agent 1 (fake) disconnected before answering: read: connection reset by peer"},
      {"scan --all",
       {Answer(R"({"id":1,"host":"f\u202ek","result":{"processes":"none"}})"), Summary(1, 1)},
       "agent 1 (f\\u202ek) sent an unreadable result: json: cannot decode string into field "
       "ScanResponse.processes of type []ProcessInfo"},
      {"ping 7",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no agent 7\u001b[2J"}})"},
       "no agent 7\\x1b[2J"},
      // An answer that cannot be read is its agent's failure, not the server's.
      {"ping",
       {Answer(R"({"id":1,"host":"fake"})"), Summary(1, 1)},
       "agent 1 (fake) sent an unreadable answer: answer for agent 1 has 0 outcomes, not one"},
      {"ping",
       {Response(1, "[]")},
       "the server sent an unreadable summary: json: cannot decode array into value of type "
       "Summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line + " -> " + c.Err);
    // Every case is a single agents.call connection.
    Outcome o = Run(c.Line, {{"agents.call", c.Replies}});
    EXPECT_EQ(o.Err.Message(), c.Err);
    // A failure prints nothing to standard output.
    EXPECT_EQ(o.Out, "");
  }
  EXPECT_TRUE(problems.empty());
}

// Several agents: one table in the order the answers came, HOST first, with
// the id where two agents share a name (in any letter case); each failure on
// a line of its own; the summary; and a failure when not all answered.
TEST_F(SessionTest, SeveralAgentsShareOneTableAndEveryOneIsCounted) {
  // Agent 3 shares agent 1's name in another letter case, so its row reads "WEB-1 (3)". The HOST
  // column is 9 wide, set by "web-1 (1)" and "WEB-1 (3)", even though agent 1 never gets a row.
  const std::string list =
      AgentList({{1, "web-1"}, {2, "web-2"}, {3, "WEB-1"}, {4, "db"}, {5, "db2"}});
  const std::string scan = std::string(kScan);
  auto served =
      ServeEach({{{"agents.list", {list}}},
                 {{"agents.call",
                   {Answer(R"({"id":2,"host":"web-2","result":)" + scan + "}"),
                    Answer(R"({"id":1,"host":"web-1","timed_out":true})"),
                    Answer(R"({"id":3,"host":"WEB-1","result":)" + scan + "}"),
                    Answer(R"({"id":4,"host":"db","error":{"code":-32601,"message":"no"}})"),
                    Answer(R"({"id":5,"host":"db2","disconnected":"read: reset"})"),
                    Summary(5, 2, 1, 1, 1)}}}});
  Outcome o = RunCommand("scan --all-agents --pid 42");
  served.get();
  // Rows follow the order the answers arrived, not the order of the ids.
  EXPECT_EQ(o.Out,
            "HOST       PID  NAME    CPU%  MEM%  STATUS   STARTED              SOCKETS\n"
            "web-2       42  web<&>   1.5   3.4  running  2023/11/14 22:13:30        1\n"
            "WEB-1 (3)   42  web<&>   1.5   3.4  running  2023/11/14 22:13:30        1\n");
  // Each failing agent gives one problem line, in the order the answers came.
  EXPECT_EQ(problems,
            (std::vector<std::string>{"agent 1 (web-1) did not answer within 5s",
                                      "agent 4 (db) answered with error -32601: no",
                                      "agent 5 (db2) disconnected before answering: read: reset"}));
  // The count reads "1 error", singular.
  EXPECT_EQ(summaries, std::vector<std::string>{
                           "5 targeted: 2 answered, 1 error, 1 timed out, 1 disconnected"});
  // Any agent that did not answer makes the command fail once its rows and summary are out.
  EXPECT_TRUE(o.Err.Is(ErrNotAllAnswered()));

  // The sockets of every agent in one table too; all answered: no failure,
  // and the summary all the same.
  problems.clear();
  summaries.clear();
  served =
      ServeEach({{{"agents.list", {AgentList({{1, "a"}, {2, "bb"}})}}},
                 {{"agents.call",
                   {Answer(R"({"id":2,"host":"bb","result":)" + scan + "}"),
                    Answer(R"({"id":1,"host":"a","name_mismatch":true,"result":)" + scan + "}"),
                    Summary(2, 2)}}}});
  o = RunCommand("scan --id 1 --id 2 --all --sockets");
  served.get();
  // An answer marked name_mismatch gets " !" after its host, and one problem line explains the
  // mark.
  EXPECT_EQ(o.Out,
            "HOST  PID  NAME    FD  PROTO  LOCAL          REMOTE     STATE\n"
            "bb     42  web<&>   3  tcp    10.0.0.2:8080  0.0.0.0:0  LISTEN\n"
            "a !    42  web<&>   3  tcp    10.0.0.2:8080  0.0.0.0:0  LISTEN\n");
  EXPECT_EQ(problems,
            std::vector<std::string>{"hosts marked ! are not named in their certificates"});
  EXPECT_EQ(summaries, std::vector<std::string>{
                           "2 targeted: 2 answered, 0 errors, 0 timed out, 0 disconnected"});
  // The mark alone does not fail the command.
  EXPECT_FALSE(o.Err) << o.Err.Message();
}

// One agent's answer that cannot be shown, among twenty that can: the twenty
// are shown, the one is its agent's failure line, counted among the errors
// of the summary, and the command fails as when any agent did not answer.
TEST_F(SessionTest, AnAnswerThatCannotBeShownIsThatAgentsFailureAlone) {
  std::vector<std::pair<int, std::string>> hosts = {{1, "odd"}};
  // Twenty good hosts with ids 2 to 21 and one odd host with id 1.
  for (int i = 2; i <= 21; ++i) hosts.push_back({i, "good-" + std::to_string(i)});
  const struct {
    std::string Line;
    std::string Odd;  // the odd agent's answer
    std::string Good;
    std::string Problem;
  } cases[] = {
      // The result null: the answer has no outcome.
      {"ping --all-agents", R"({"id":1,"host":"odd","result":null})", R"("pong")",
       "agent 1 (odd) sent an unreadable answer: answer for agent 1 has 0 outcomes, not one"},
      // A scan with a field of the wrong kind: the result cannot be read.
      {"scan --all-agents --pid 42",
       R"({"id":1,"host":"odd","result":{"processes":[{"pid":"42"}]}})", kScan,
       "agent 1 (odd) sent an unreadable result: json: cannot decode string into field "
       "ProcessInfo.pid of type int32"},
      // Not even an answer: the agent is not known.
      {"ping --all-agents", R"([1])", R"("pong")",
       "an agent the server did not name sent an unreadable answer: json: cannot decode array "
       "into value of type Answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line + " " + c.Odd);
    problems.clear();
    summaries.clear();
    // As a server that passes any result on would: all 21 counted answered.
    std::vector<std::string> replies = {Answer(c.Odd)};
    for (int i = 2; i <= 21; ++i) {
      replies.push_back(Answer(R"({"id":)" + std::to_string(i) + R"(,"host":"good-)" +
                               std::to_string(i) + R"(","result":)" + c.Good + "}"));
    }
    // The server claims all 21 answered; the printer's own count turns this into 20 answered and 1
    // error.
    replies.push_back(Summary(21, 21));
    auto served = ServeEach({{{"agents.list", {AgentList(hosts)}}}, {{"agents.call", replies}}});
    Outcome o = RunCommand(c.Line);
    served.get();
    EXPECT_TRUE(o.Err.Is(ErrNotAllAnswered())) << o.Err.Message();
    size_t lines = static_cast<size_t>(std::count(o.Out.begin(), o.Out.end(), '\n'));
    EXPECT_EQ(lines, 21u) << o.Out;  // the heading and 20 rows
    for (int i = 2; i <= 21; ++i) {
      // The trailing space makes "good-2" not match inside "good-20".
      EXPECT_NE(o.Out.find("good-" + std::to_string(i) + " "), std::string::npos) << i;
    }
    // The odd agent has no row, only its problem line.
    EXPECT_EQ(o.Out.find("odd"), std::string::npos);
    EXPECT_EQ(problems, std::vector<std::string>{c.Problem});
    EXPECT_EQ(summaries, std::vector<std::string>{
                             "21 targeted: 20 answered, 1 error, 0 timed out, 0 disconnected"});
  }

  // As JSON: the odd one is an error line, and the summary counts it so.
  std::vector<std::string> replies = {Answer(R"({"id":1,"host":"odd","result":null})")};
  for (int i = 2; i <= 3; ++i) {
    replies.push_back(Answer(R"({"id":)" + std::to_string(i) + R"(,"host":"g","result":"pong"})"));
  }
  replies.push_back(Summary(3, 3));
  Outcome j = Run("ping --all-agents --json", {{"agents.call", replies}});
  // In JSON the unreadable answer becomes an error line with code -32603, and the printed summary
  // is recounted to match.
  EXPECT_EQ(j.Out,
            "{\"id\":1,\"host\":\"odd\",\"error\":{\"code\":-32603,\"message\":\"unreadable "
            "answer: answer for agent 1 has 0 outcomes, not one\"}}\n"
            "{\"id\":2,\"host\":\"g\",\"result\":\"pong\"}\n"
            "{\"id\":3,\"host\":\"g\",\"result\":\"pong\"}\n"
            "{\"targeted\":3,\"answered\":2,\"errors\":1,\"timed_out\":0,\"disconnected\":0}\n");
  EXPECT_TRUE(j.Err.Is(ErrNotAllAnswered()));
}

// With --json a script gets what the control socket sends: one line per
// agent (result, error, or a time-out or disconnection marker), then the
// summary.
TEST_F(SessionTest, SeveralAgentsAsJSONOneLineEachThenTheSummary) {
  // Every kind of outcome is printed as a JSON line of its own.
  Outcome o = Run("ping --all-agents --json",
                  {{"agents.call",
                    {Answer(R"({"id":1,"host":"web1","result":"pong"})"),
                     Answer(R"({"id":4,"host":"WEB1","error":{"code":-32601,"message":"x"}})"),
                     Answer(R"({"id":5,"host":"c","timed_out":true})"),
                     Answer(R"({"id":6,"host":"d","disconnected":""})"), Summary(4, 1, 1, 1, 1)}}});
  EXPECT_EQ(o.Out,
            "{\"id\":1,\"host\":\"web1\",\"result\":\"pong\"}\n"
            "{\"id\":4,\"host\":\"WEB1\",\"error\":{\"code\":-32601,\"message\":\"x\"}}\n"
            "{\"id\":5,\"host\":\"c\",\"timed_out\":true}\n"
            "{\"id\":6,\"host\":\"d\",\"disconnected\":\"\"}\n"
            "{\"targeted\":4,\"answered\":1,\"errors\":1,\"timed_out\":1,\"disconnected\":1}\n");
  EXPECT_TRUE(o.Err.Is(ErrNotAllAnswered()));
  // In JSON mode failures are lines of output, so the problem sink stays empty.
  EXPECT_TRUE(problems.empty());

  // A name meant for one agent that two share in letter case: both shown,
  // labelled, as for several.
  summaries.clear();
  Outcome j = Run("ping --host web1 --json",
                  {{"agents.call",
                    {Answer(R"({"id":1,"host":"web1","result":"pong"})"),
                     Answer(R"({"id":4,"host":"WEB1","result":"pong"})"), Summary(2, 2)}}});
  EXPECT_FALSE(j.Err) << j.Err.Message();
  EXPECT_EQ(j.Out,
            "{\"id\":1,\"host\":\"web1\",\"result\":\"pong\"}\n"
            "{\"id\":4,\"host\":\"WEB1\",\"result\":\"pong\"}\n"
            "{\"targeted\":2,\"answered\":2,\"errors\":0,\"timed_out\":0,\"disconnected\":0}\n");
  // In JSON mode, with every agent answered, nothing reaches the summary sink.
  EXPECT_TRUE(summaries.empty());

  // One agent's failure as JSON is its line, and the summary says so on
  // standard output as for several (and on the summary's sink too).
  summaries.clear();
  Outcome one =
      Run("ping 5 --json",
          {{"agents.call",
            {Answer(R"({"id":5,"host":"c","timed_out":true})"), Summary(1, 0, 0, 1, 0)}}});
  EXPECT_TRUE(one.Err.Is(ErrNotAllAnswered()));
  EXPECT_EQ(one.Out,
            "{\"id\":5,\"host\":\"c\",\"timed_out\":true}\n"
            "{\"targeted\":1,\"answered\":0,\"errors\":0,\"timed_out\":1,\"disconnected\":0}\n");
  // A failure in JSON also sends the summary line to its sink.
  EXPECT_EQ(summaries, std::vector<std::string>{
                           "1 targeted: 0 answered, 0 errors, 1 timed out, 0 disconnected"});
  EXPECT_TRUE(problems.empty());

  // The answers must account for every agent the summary counts.
  Outcome short_ =
      Run("ping --all-agents --json",
          {{"agents.call", {Answer(R"({"id":1,"host":"a","result":"pong"})"), Summary(2, 2)}}});
  // Finish rejects a summary that counts more agents than answers arrived.
  EXPECT_EQ(short_.Err.Message(), "the server counted 2 agents asked but sent 1 answers");
}

TEST_F(SessionTest, AServerThatNeverAnswersIsGivenUpAtTheDeadline) {
  auto served = std::async(std::launch::async, [this] {
    testing::Peer peer(server.Accept(kWait));
    EXPECT_TRUE(peer.ReadBody());
    // The agents' time and the server's grace: 5s + 5s.
    clock->Advance(10s - 1ms);
    peer.WriteFrame(Answer(R"({"id":1,"host":"a","timed_out":true})"));
    clock->Advance(1ms);
    // Giving up closes the connection, which the server thread sees.
    return peer.WaitClosed();
  });
  Outcome o = RunCommand("ping");
  EXPECT_EQ(o.Err.Message(), "the server at " + server.Path() + " did not answer within 10s");
  EXPECT_TRUE(served.get());
}

TEST_F(SessionTest, CtrlCEndsTheCallAtOnceAndTheServerSeesItGo) {
  auto served = std::async(std::launch::async, [this] {
    testing::Peer peer(server.Accept(kWait));
    EXPECT_TRUE(peer.ReadBody());
    // Raised only after the request has arrived, so it is the wait for replies that gets
    // interrupted.
    cancel.Raise();
    return peer.WaitClosed();
  });
  Outcome o = RunCommand("scan --all");
  // Interruption is the command's error, unlike in watch.
  EXPECT_TRUE(o.Err.Is(client::ErrInterrupted()));
  EXPECT_TRUE(served.get());
  EXPECT_EQ(o.Out, "");
}

TEST_F(SessionTest, AServerThatGoesAwayMidCallOrIsNotThere) {
  auto served = std::async(std::launch::async, [this] {
    testing::Peer peer(server.Accept(kWait));
    EXPECT_TRUE(peer.ReadBody());
    // One answer and then a close, with no summary ever sent.
    peer.WriteFrame(Answer(R"({"id":1,"host":"a","result":"pong"})"));
    peer.Close();
  });
  EXPECT_EQ(RunCommand("ping").Err.Message(), "the server closed the connection");
  served.get();
  // No socket file at this path, so dialling itself fails.
  settings.Control = {dir.Path() + "/none.sock", ""};
  EXPECT_EQ(RunCommand("agents").Err.Message(),
            "no server at " + dir.Path() + "/none.sock: connect: no such file or directory");
}

TEST_F(SessionTest, WatchPrintsEventsUntilCtrlC) {
  auto served = std::async(std::launch::async, [this] {
    testing::Peer peer(server.Accept(kWait));
    // The info request comes first, with id 1 and no params.
    EXPECT_EQ(peer.ReadBody(), R"({"jsonrpc":"2.0","id":1,"method":"server.info"})");
    peer.WriteFrame(Response(1, R"({"version":"1.0.0","listen":"127.0.0.1:7071","agents":2})"));
    // The watch request follows on the same connection with id 2 and asks for heartbeats.
    EXPECT_EQ(peer.ReadBody(),
              R"({"jsonrpc":"2.0","id":2,"method":"events.watch","params":{"heartbeats":true}})");
    peer.WriteFrame(Note("events.event",
                         R"({"seq":1,"at":1700000000123,"kind":"connected","id":3,"host":"web3",)"
                         R"("remote_addr":"127.0.0.1:5","os":"linux","arch":"amd64","cpus":1})"));
    peer.WriteFrame(Note("events.event",
                         R"({"seq":2,"at":1700000001000,"kind":"heartbeat","id":3,"host":"web3",)"
                         R"("client_id":"cli-client-1","timestamp":1797310280})"));
    // Becomes a remark, not an output line.
    peer.WriteFrame(Note("events.dropped", R"({"count":17})"));
    peer.WriteFrame(
        Note("events.event",
             R"({"seq":20,"at":1700000002000,"kind":"refused","remote_addr":"10.0.0.9:1",)"
             R"("detail":"identification took longer than 10s"})"));
    peer.WriteFrame(
        Note("events.event",
             R"({"seq":21,"at":1700000003000,"kind":"disconnected","id":3,"host":"web3",)"
             R"("detail":"line endings must be \r\n"})"));
    peer.WriteFrame(Note("events.event",
                         R"({"seq":22,"at":1700000004000,"kind":"disconnected","id":4,"host":"",)"
                         R"("remote_addr":"127.0.0.1:6"})"));
    peer.WriteFrame(Note("events.event", R"({"seq":23,"at":1700000005000,"kind":"stop"})"));
    return peer.WaitClosed();
  });
  // Watch never reports a problem; a null std::function would throw if it were called.
  settings.Problem = nullptr;
  Command c = ParseCommand({"watch"}).Value;
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buf, &size);
  Session session(settings);
  // Watch blocks until interrupted, so it runs on its own thread while this one watches the
  // output.
  auto watching = std::async(std::launch::async, [&] { return session.Run(c, out); });
  // The last event is a line of its own kind; then Ctrl-C.
  ASSERT_TRUE(testing::WaitUntil([&] {
    // Flushing updates buf and size of the memory stream before they are read.
    std::fflush(out);
    return std::string(buf, size).find("agent 0 stop") != std::string::npos;
  }));
  // Stands in for Ctrl-C once the last event has been printed.
  cancel.Raise();
  ASSERT_EQ(watching.wait_for(kWait), std::future_status::ready);
  // An interrupt ends watch without an error.
  EXPECT_FALSE(watching.get());
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  // Times are printed in UTC because SetUp set TZ, and with second precision though the events
  // carry milliseconds.
  EXPECT_EQ(text,
            "2023/11/14 22:13:20 agent 3 (web3) connected from 127.0.0.1:5: linux/amd64, 1 CPU\n"
            "2023/11/14 22:13:21 agent 3 (web3) heartbeat from cli-client-1, timestamp 1797310280\n"
            "2023/11/14 22:13:22 connection from 10.0.0.9:1 refused: identification took longer "
            "than 10s\n"
            "2023/11/14 22:13:23 agent 3 (web3) dropped: line endings must be \\x0d\\x0a\n"
            "2023/11/14 22:13:24 agent 4 (127.0.0.1:6) disconnected\n"
            "2023/11/14 22:13:25 agent 0 stop\n");
  // The count of agents comes from server.info, and the dropped events are reported as a remark.
  EXPECT_EQ(remarks, (std::vector<std::string>{"watching 2 connected agent(s); Ctrl-C stops",
                                               "17 events dropped"}));
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace opsagent::console
