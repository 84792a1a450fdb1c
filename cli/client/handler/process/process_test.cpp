/*
 * Tests process.scan's params decoding, selection, failure order and answer shape against fake
 * processes. ScanTest swaps the global GetProcesses and GetLocalIP function values for counting
 * fakes in SetUp and restores them in TearDown. Every test therefore sees the same five processes,
 * rebuilt by factories at each listing. Each FakeProcess appends "pid:question" to the fixture's
 * shared call log, so a test can check which questions the scan asks and in what order. The last
 * test instead runs generated procfs trees through both the per-process handles and ListProcesses
 * and expects identical JSON.
 */
#include "cli/client/handler/process/process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "cli/client/handler/handler.h"
#include "pkg/procfs/test_tree.h"
#include "pkg/rpc/conn.h"
#include "pkg/rpc/router/router.h"
#include "pkg/testing/peer.h"

namespace opsagent::handler::process {
namespace {

// A process whose answers are set by the test; every question is recorded.
class FakeProcess final : public ProcessInterface {
 public:
  FakeProcess(int32_t id, std::vector<std::string>* log) : pid(id), calls(log) {}

  // Every question records itself through log before answering; only Exe and Connections can fail,
  // with the errors set in Gives.
  Result<double> CPUPercent() override { return {log("CPUPercent", Gives.CPU), Error()}; }
  Result<std::string> Cmdline() override { return {log("Cmdline", Gives.Cmdline), Error()}; }
  Result<std::vector<procfs::ProcessSocket>> Connections() override {
    return {log("Connections", Gives.Sockets), Gives.SocketErr};
  }
  Result<int64_t> CreateTime() override { return {log("CreateTime", Gives.CreateTime), Error()}; }
  Result<std::string> Exe() override { return {log("Exe", Gives.Exe), Gives.ExeErr}; }
  int32_t GetPid() override { return log("GetPid", pid); }
  Result<float> MemoryPercent() override { return {log("MemoryPercent", Gives.Memory), Error()}; }
  Result<std::string> Name() override { return {log("Name", Gives.Name), Error()}; }
  Result<std::vector<std::string>> Status() override {
    return {log("Status", Gives.Status), Error()};
  }

  // What each question answers.
  struct Answers {
    std::string Name, Cmdline, Exe;
    Error ExeErr;
    double CPU = 0;
    float Memory = 0;
    // One empty state by default; the scan joins states with commas, as the pid 8 case shows with
    // "a,b".
    std::vector<std::string> Status{""};
    int64_t CreateTime = 0;
    std::vector<procfs::ProcessSocket> Sockets;
    Error SocketErr;
  };
  Answers Gives;

 private:
  template <typename T>
  T log(const char* op, T v) {
    calls->push_back(std::to_string(pid) + ":" + op);
    return v;
  }
  int32_t pid;
  std::vector<std::string>* calls;
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads these two global function values, so saving them here and restoring them
    // in TearDown keeps one test's fakes from reaching the next.
    savedProcesses = GetProcesses;
    savedIp = GetLocalIP;
    GetLocalIP = [this]() -> Result<std::string> {
      ++ipCalls;
      // On failure the address is empty and ipErr is returned; ipCalls lets a test check that the
      // scan asked once, or never when the params failed.
      return {ipErr ? "" : "10.1.2.3", ipErr};
    };
    GetProcesses = [this]() -> Result<ProcessList> {
      ++listCalls;
      if (listErr) return {ProcessList(), listErr};
      ProcessList list;
      // Each listing builds fresh FakeProcess objects from the factories, so answers set on one
      // scan's processes do not carry over to the next.
      for (auto& make : procs) list.push_back(make());
      return {std::move(list), Error()};
    };
    // Five processes that cover naming: 1 and 42 have names, 77 has only an executable path, 88
    // has only a command line whose path holds a blank and whose Exe fails, and 99 has nothing at
    // all.
    Add(1, "systemd", "/sbin/init splash");
    Add(42, "nginx", "nginx: master process /usr/sbin/nginx -c /etc/nginx.conf");
    Add(77, "", "", "/usr/sbin/daemon");
    Add(88, "", "/opt/my app/run --x", "", Error::New("readlink: permission denied"));
    Add(99, "", "");
  }
  void TearDown() override {
    GetProcesses = savedProcesses;
    GetLocalIP = savedIp;
  }

  void Add(int32_t pid, std::string name, std::string cmdline, std::string exe = "",
           Error exeErr = Error::New("readlink: no such file or directory"),
           std::function<void(FakeProcess&)> more = nullptr) {
    // The factory captures copies of the arguments, and through this it reaches the fixture's
    // calls log, which outlives every process it makes.
    procs.push_back([=, this] {
      auto p = std::make_unique<FakeProcess>(pid, &calls);
      p->Gives.Name = name;
      p->Gives.Cmdline = cmdline;
      p->Gives.Exe = exe;
      // A given executable path makes Exe succeed; with an empty path Exe fails with exeErr, so
      // passing Error() gives an empty path and no failure.
      p->Gives.ExeErr = exe.empty() ? exeErr : Error();
      if (more) more(*p);
      return p;
    });
  }

  // Runs HandleScan with these params (nullopt: no params member).
  Result<json::Any> Handle(std::optional<std::string> params) {
    // A real connection over a paired peer, since HandleScan takes one; it is closed before the
    // result is handed back.
    testing::PairedPeer peer;
    auto conn =
        rpc::NewRPCConn(sync::StopToken::Root(), peer.TakeConnEnd(), rpc::router::NewRouter());
    rpc::RPCRequest req;
    req.Method = "process.scan";
    req.Params = std::move(params);
    req.ID = rpc::RPCID::Number(1);
    auto res = HandleScan(sync::StopToken::Root(), *conn, req);
    (void)conn->Close();
    return res;
  }

  // Decodes the params and scans, as HandleScan does, without a connection.
  Result<protocol::ScanResponse> DecodeAndScan(const std::string& params) {
    // A decode failure is reported but the test goes on, and Scan then runs on the empty request
    // that DecodeScanParams returned.
    auto [req, err] = DecodeScanParams(params);
    EXPECT_FALSE(err) << params << ": " << err.Message();
    return Scan(req);
  }

  std::vector<int32_t> SelectedPids(const std::string& params) {
    auto [result, err] = DecodeAndScan(params);
    EXPECT_FALSE(err) << params << ": " << err.Message();
    std::string text = json::Marshal(json::Any(std::move(result))).Value;
    std::vector<int32_t> pids;
    // Finds each "pid": key in the marshalled answer; the six characters of the key are skipped,
    // and stoi reads the number that follows.
    for (size_t at = text.find("\"pid\":"); at != std::string::npos;
         at = text.find("\"pid\":", at + 1)) {
      pids.push_back(std::stoi(text.substr(at + 6)));
    }
    // When no process is selected, the answer must encode as a null processes member rather than
    // an empty array.
    if (pids.empty()) {
      EXPECT_EQ(text, R"({"processes":null})");
    }
    return pids;
  }

  std::vector<std::function<std::unique_ptr<FakeProcess>()>> procs;
  std::vector<std::string> calls;
  int ipCalls = 0, listCalls = 0;
  Error ipErr, listErr;
  std::function<Result<ProcessList>()> savedProcesses;
  std::function<Result<std::string>()> savedIp;
};

TEST(DecodeScanParamsTest, ReadsTheRequestOrFailsWithInvalidParams) {
  struct Case {
    std::optional<std::string> Params;
    std::string Message;  // "" when the params decode
    std::vector<int32_t> Pids;
    size_t Rules;
  } cases[] = {
      {std::nullopt, "params is required", {}, 0},
      {"[1]", "json: cannot decode array into value of type ScanRequest", {}, 0},
      {R"({"rule":{"pids":"1"}})",
       "json: cannot decode string into field ScanRule.pids of type []int32",
       {},
       0},
      {"null", "", {}, 0},
      {"{}", "", {}, 0},
      {R"({"rule":{"pids":[1,42],"cmd_line_rules":[{"process_name":"x"},{}]}})", "", {1, 42}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Params.value_or("(absent)"));
    auto [req, err] = DecodeScanParams(c.Params);
    if (c.Message.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      const rpc::RPCError* rpcErr = rpc::AsRPCError(err);
      ASSERT_NE(rpcErr, nullptr);
      EXPECT_EQ(rpcErr->Code, -32602);
      EXPECT_EQ(rpcErr->Message, c.Message);
      EXPECT_FALSE(rpcErr->Data.has_value());
    }
    // Even when decoding fails, the returned request must be empty, with no PIDs and no rules.
    EXPECT_EQ(req.Rule.PIDs, c.Pids);
    EXPECT_EQ(req.Rule.Processes.size(), c.Rules);
  }
}

// Decode errors must stop the scan before any lookup. Otherwise the host address is asked before
// the listing, so an address failure hides a listing failure, as the "{}" case with both failing
// shows.
TEST_F(ScanTest, FailuresComeInTheirOrder) {
  struct Case {
    std::optional<std::string> Params;
    bool IPFails, ListFails;
    int64_t Code;
    std::string Message;
    int IPCalls, ListCalls;
  } cases[] = {
      {std::nullopt, true, true, -32602, "params is required", 0, 0},
      {"[1]", true, true, -32602, "json: cannot decode array into value of type ScanRequest", 0, 0},
      {R"({"rule":{"pids":"1"}})", false, false, -32602,
       "json: cannot decode string into field ScanRule.pids of type []int32", 0, 0},
      {"{}", true, true, -32603, "failed to get local IP: route ip+net: netlinkrib: denied", 1, 0},
      {"null", false, true, -32603,
       "failed to get processes: open /nope: no such file or directory", 1, 1},
  };
  for (const Case& c : cases) {
    ipCalls = listCalls = 0;
    ipErr = c.IPFails ? Error::New("route ip+net: netlinkrib: denied") : Error();
    listErr = c.ListFails ? Error::New("open /nope: no such file or directory") : Error();
    auto [result, err] = Handle(c.Params);
    EXPECT_FALSE(result.has_value());
    const rpc::RPCError* rpcErr = rpc::AsRPCError(err);
    ASSERT_NE(rpcErr, nullptr) << c.Message;
    EXPECT_EQ(rpcErr->Code, c.Code);
    EXPECT_EQ(rpcErr->Message, c.Message);
    EXPECT_FALSE(rpcErr->Data.has_value());
    EXPECT_EQ(ipCalls, c.IPCalls) << c.Message;
    EXPECT_EQ(listCalls, c.ListCalls) << c.Message;
  }
}

// A process is expected to be selected when its PID is listed or when any one rule matches, and
// both the name and the keyword of that rule must hold. Names compare case-insensitively and by
// part ("ngi"), while keywords compare as given ("-C" misses "-c"). Results follow listing order
// without duplicates, empty params select nothing, and an empty rule selects everything.
TEST_F(ScanTest, SelectionByPidAndRules) {
  struct Case {
    std::string Params;
    std::vector<int32_t> Want;
  } cases[] = {
      {"null", {}},
      {"{}", {}},
      {R"({"rule":{"pids":[42]}})", {42}},
      {R"({"rule":{"pids":[12345]}})", {}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"NGINX"}]}})", {42}},
      {R"({"rule":{"cmd_line_rules":[{"arg_keyword":"-C"}]}})", {}},
      {R"({"rule":{"cmd_line_rules":[{"arg_keyword":"-c"}]}})", {42}},
      {R"({"rule":{"cmd_line_rules":[{}]}})", {1, 42, 77, 88, 99}},
      {R"({"rule":{"pids":[1],"cmd_line_rules":[{"process_name":"nginx"}]}})", {1, 42}},
      {R"({"rule":{"pids":[42,42],"cmd_line_rules":[{"process_name":"ngi"}]}})", {42}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"nginx","arg_keyword":"zzz"},{"process_name":"SYSTEMD"}]}})",
       {1}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"daemon"}]}})", {77}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"my"}]}})", {88}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"app"}]}})", {}},
  };
  // The last cases expect the name to fall back to the executable path (77) and then to the first
  // white-space field of the command line ("/opt/my" for 88), so "app", which lies past the blank,
  // finds nothing.
  for (const Case& c : cases) EXPECT_EQ(SelectedPids(c.Params), c.Want) << c.Params;
}

// With only pid 77 requested, every process is still asked its PID, name and command line, and Exe
// only where the name is empty (77, 88, 99). Figures and sockets are asked of 77 alone, in the
// order CPU, memory, status, start time, connections.
TEST_F(ScanTest, CostlyQuestionsOnlyForSelectedProcessesInOrder) {
  auto [result, err] = DecodeAndScan(R"({"rule":{"pids":[77]}})");
  ASSERT_FALSE(err);
  std::vector<std::string> want = {
      "1:GetPid",      "1:Name",           "1:Cmdline",             //
      "42:GetPid",     "42:Name",          "42:Cmdline",            //
      "77:GetPid",     "77:Name",          "77:Cmdline", "77:Exe",  //
      "77:CPUPercent", "77:MemoryPercent", "77:Status",  "77:CreateTime", "77:Connections",
      "88:GetPid",     "88:Name",          "88:Cmdline", "88:Exe",  //
      "99:GetPid",     "99:Name",          "99:Cmdline", "99:Exe"};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(ipCalls, 1);
  EXPECT_EQ(listCalls, 1);
}

TEST_F(ScanTest, ShapesTheAnswerWithTheHostAddressOnEverySocket) {
  procs.clear();
  Add(7, "sshd", "sshd: /usr/sbin/sshd -D", "", Error(), [](FakeProcess& p) {
    p.Gives.CPU = 0.5;
    p.Gives.Memory = 0.1f;
    p.Gives.Status = {"sleep"};
    p.Gives.CreateTime = 1700000000000;
    p.Gives.Sockets = {
        {3, 2, 1, {"0.0.0.0", 22}, {"0.0.0.0", 0}, "LISTEN"},
        {4, 10, 1, {"::", 22}, {"::", 0}, "LISTEN"},
        {5, 1, 1, {"/run/x.sock", 0}, {"", 0}, "NONE"},
    };
  });
  Add(8, "idle<&>", "", "", Error(), [](FakeProcess& p) {
    p.Gives.Status = {"a", "b"};
    p.Gives.SocketErr = Error::New("open /proc/8/net/tcp: permission denied");
  });
  auto [result, err] = Handle(R"({"rule":{"pids":[7,8]}})");
  ASSERT_FALSE(err);
  EXPECT_EQ(
      json::Marshal(result).Value,
      R"({"processes":[{"pid":7,"name":"sshd","cmdline":"sshd: /usr/sbin/sshd -D",)"
      R"("cpu_percent":0.5,"memory_percent":0.1,"status":"sleep","create_time":1700000000000,)"
      R"("connections":[)"
      R"({"fd":3,"family":2,"type":1,"localaddr":{"ip":"10.1.2.3","port":22},"remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"},)"
      R"({"fd":4,"family":10,"type":1,"localaddr":{"ip":"10.1.2.3","port":22},"remoteaddr":{"ip":"::","port":0},"status":"LISTEN"},)"
      R"({"fd":5,"family":1,"type":1,"localaddr":{"ip":"10.1.2.3","port":0},"remoteaddr":{"ip":"","port":0},"status":"NONE"}]},)"
      R"({"pid":8,"name":"idle\u003c\u0026\u003e","cmdline":"","cpu_percent":0,"memory_percent":0,)"
      R"("status":"a,b","create_time":0,"connections":null}]})");
}

// The whole answer to a full scan of generated trees, through handles that
// read afresh at every call and through the agent's listing for one scan.
TEST(ScanPathTest, FullScanAnswersAsThePerProcessPath) {
  // Without a fixture, this test saves and restores the function values itself; GetLocalIP answers
  // the same address for every seed.
  auto savedProcesses = GetProcesses;
  auto savedIP = GetLocalIP;
  GetLocalIP = []() -> Result<std::string> { return {"10.1.2.3", Error()}; };
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    procfs::testing::TestTree tree(seed);
    procfs::FS fs(tree.MakeConfig());
    // The lambda reads the global GetProcesses when called, so the same request runs through
    // whichever listing was installed just before.
    auto fullScan = [] {
      testing::PairedPeer peer;
      auto conn =
          rpc::NewRPCConn(sync::StopToken::Root(), peer.TakeConnEnd(), rpc::router::NewRouter());
      rpc::RPCRequest req;
      req.Method = "process.scan";
      req.Params = R"({"rule":{"cmd_line_rules":[{}]}})";
      req.ID = rpc::RPCID::Number(1);
      auto [result, err] = HandleScan(sync::StopToken::Root(), *conn, req);
      (void)conn->Close();
      EXPECT_FALSE(err) << err.Message();
      return json::Marshal(result).Value;
    };
    // The per-process path: each handle is wrapped as a RealProcess, and the listing carries
    // whatever error Processes reported.
    GetProcesses = [&fs]() -> Result<ProcessList> {
      auto [handles, err] = procfs::Processes(fs);
      ProcessList list;
      for (procfs::ProcessHandle& h : handles) list.push_back(std::make_unique<RealProcess>(h));
      return {std::move(list), err};
    };
    std::string perProcess = fullScan();
    GetProcesses = [&fs] { return ListProcesses(fs); };
    std::string scanPath = fullScan();
    EXPECT_EQ(scanPath, perProcess) << seed;
    // Each generated tree must yield at least one socket of family 1, so the comparison covers
    // that case too.
    EXPECT_NE(perProcess.find(R"("family":1)"), std::string::npos) << seed;
  }
  GetProcesses = savedProcesses;
  GetLocalIP = savedIP;
}

}  // namespace
}  // namespace opsagent::handler::process
