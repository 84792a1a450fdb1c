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

  Result<double> CPUPercent() override { return {log("CPUPercent", cpu), Error()}; }
  Result<std::string> Cmdline() override { return {log("Cmdline", cmdline), Error()}; }
  Result<std::vector<procfs::ProcessSocket>> Connections() override {
    return {log("Connections", sockets), socketErr};
  }
  Result<int64_t> CreateTime() override { return {log("CreateTime", createTime), Error()}; }
  Result<std::string> Exe() override { return {log("Exe", exe), exeErr}; }
  int32_t GetPid() override { return log("GetPid", pid); }
  Result<float> MemoryPercent() override { return {log("MemoryPercent", memory), Error()}; }
  Result<std::string> Name() override { return {log("Name", name), Error()}; }
  Result<std::vector<std::string>> Status() override { return {log("Status", status), Error()}; }

  std::string name, cmdline, exe;
  Error exeErr;
  double cpu = 0;
  float memory = 0;
  std::vector<std::string> status{""};
  int64_t createTime = 0;
  std::vector<procfs::ProcessSocket> sockets;
  Error socketErr;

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
    savedProcesses = GetProcesses;
    savedIp = GetLocalIP;
    GetLocalIP = [this]() -> Result<std::string> {
      ++ipCalls;
      return {ipErr ? "" : "10.1.2.3", ipErr};
    };
    GetProcesses = [this]() -> Result<ProcessList> {
      ++listCalls;
      if (listErr) return {ProcessList(), listErr};
      ProcessList list;
      for (auto& make : procs) list.push_back(make());
      return {std::move(list), Error()};
    };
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
    procs.push_back([=, this] {
      auto p = std::make_unique<FakeProcess>(pid, &calls);
      p->name = name;
      p->cmdline = cmdline;
      p->exe = exe;
      p->exeErr = exe.empty() ? exeErr : Error();
      if (more) more(*p);
      return p;
    });
  }

  // Runs HandleScan with these params (nullopt: no params member).
  Result<json::Any> Handle(std::optional<std::string> params) {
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
    auto [req, err] = DecodeScanParams(params);
    EXPECT_FALSE(err) << params << ": " << err.Message();
    return Scan(req);
  }

  std::vector<int32_t> SelectedPids(const std::string& params) {
    auto [result, err] = DecodeAndScan(params);
    EXPECT_FALSE(err) << params << ": " << err.Message();
    std::string text = json::Marshal(json::Any(std::move(result))).value;
    std::vector<int32_t> pids;
    for (size_t at = text.find("\"pid\":"); at != std::string::npos;
         at = text.find("\"pid\":", at + 1)) {
      pids.push_back(std::stoi(text.substr(at + 6)));
    }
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
    std::optional<std::string> params;
    std::string message;  // "" when the params decode
    std::vector<int32_t> pids;
    size_t rules;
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
    SCOPED_TRACE(c.params.value_or("(absent)"));
    auto [req, err] = DecodeScanParams(c.params);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      const rpc::RPCError* rpcErr = rpc::AsRPCError(err);
      ASSERT_NE(rpcErr, nullptr);
      EXPECT_EQ(rpcErr->Code, -32602);
      EXPECT_EQ(rpcErr->Message, c.message);
      EXPECT_FALSE(rpcErr->Data.has_value());
    }
    EXPECT_EQ(req.Rule.PIDs, c.pids);
    EXPECT_EQ(req.Rule.Processes.size(), c.rules);
  }
}

TEST_F(ScanTest, FailuresComeInTheirOrder) {
  struct Case {
    std::optional<std::string> params;
    bool ipFails, listFails;
    int64_t code;
    std::string message;
    int ipCalls, listCalls;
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
    ipErr = c.ipFails ? Error::New("route ip+net: netlinkrib: denied") : Error();
    listErr = c.listFails ? Error::New("open /nope: no such file or directory") : Error();
    auto [result, err] = Handle(c.params);
    EXPECT_FALSE(result.has_value());
    const rpc::RPCError* rpcErr = rpc::AsRPCError(err);
    ASSERT_NE(rpcErr, nullptr) << c.message;
    EXPECT_EQ(rpcErr->Code, c.code);
    EXPECT_EQ(rpcErr->Message, c.message);
    EXPECT_FALSE(rpcErr->Data.has_value());
    EXPECT_EQ(ipCalls, c.ipCalls) << c.message;
    EXPECT_EQ(listCalls, c.listCalls) << c.message;
  }
}

TEST_F(ScanTest, SelectionByPidAndRules) {
  struct Case {
    std::string params;
    std::vector<int32_t> want;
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
  for (const Case& c : cases) EXPECT_EQ(SelectedPids(c.params), c.want) << c.params;
}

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
    p.cpu = 0.5;
    p.memory = 0.1f;
    p.status = {"sleep"};
    p.createTime = 1700000000000;
    p.sockets = {
        {3, 2, 1, {"0.0.0.0", 22}, {"0.0.0.0", 0}, "LISTEN"},
        {4, 10, 1, {"::", 22}, {"::", 0}, "LISTEN"},
        {5, 1, 1, {"/run/x.sock", 0}, {"", 0}, "NONE"},
    };
  });
  Add(8, "idle<&>", "", "", Error(), [](FakeProcess& p) {
    p.status = {"a", "b"};
    p.socketErr = Error::New("open /proc/8/net/tcp: permission denied");
  });
  auto [result, err] = Handle(R"({"rule":{"pids":[7,8]}})");
  ASSERT_FALSE(err);
  EXPECT_EQ(
      json::Marshal(result).value,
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
  auto savedProcesses = GetProcesses;
  auto savedIP = GetLocalIP;
  GetLocalIP = []() -> Result<std::string> { return {"10.1.2.3", Error()}; };
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    procfs::testing::TestTree tree(seed);
    procfs::FS fs(tree.MakeConfig());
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
      return json::Marshal(result).value;
    };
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
    EXPECT_NE(perProcess.find(R"("family":1)"), std::string::npos) << seed;
  }
  GetProcesses = savedProcesses;
  GetLocalIP = savedIP;
}

}  // namespace
}  // namespace opsagent::handler::process
