#include "pkg/protocol/records.h"

#include <gtest/gtest.h>

#include <cmath>

namespace opsagent::protocol {
namespace {

TEST(RecordsTest, WrittenWithKeysInFieldOrder) {
  EXPECT_EQ(json::Marshal(HeartbeatRequest{1700000000, "cli-client-1", 0}).Value,
            R"({"timestamp":1700000000,"client_id":"cli-client-1","load":0})");
  EXPECT_EQ(json::Marshal(OSInfoResponse{"", "linux", "arm64", 4}).Value,
            R"({"hostname":"","os":"linux","arch":"arm64","cpus":4})");

  ProcessInfo p;
  p.PID = 42;
  p.Name = "a<b>&c";
  p.Cmdline = "x\xff";
  p.CPUPercent = 12.5;
  p.MemoryPercent = 0.1f;
  p.Status = "sleep";
  p.CreateTime = 1700000000000;
  EXPECT_EQ(
      json::Marshal(p).Value,
      R"({"pid":42,"name":"a\u003cb\u003e\u0026c","cmdline":"x\ufffd","cpu_percent":12.5,)"
      R"("memory_percent":0.1,"status":"sleep","create_time":1700000000000,"connections":null})");

  p.Connections.emplace().push_back(
      ConnectionInfo{3, 2, 1, Addr{"10.0.0.1", 22}, Addr{"0.0.0.0", 0}, "LISTEN"});
  ScanResponse resp;
  EXPECT_EQ(json::Marshal(resp).Value, R"({"processes":null})");
  resp.Processes.emplace().push_back(p);
  EXPECT_EQ(
      json::Marshal(resp).Value,
      R"({"processes":[{"pid":42,"name":"a\u003cb\u003e\u0026c","cmdline":"x\ufffd",)"
      R"("cpu_percent":12.5,"memory_percent":0.1,"status":"sleep","create_time":1700000000000,)"
      R"("connections":[{"fd":3,"family":2,"type":1,"localaddr":{"ip":"10.0.0.1","port":22},)"
      R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"}]}]})");
}

TEST(RecordsTest, NonFiniteFigureFailsTheWholeResponse) {
  ScanResponse resp;
  ProcessInfo p;
  p.MemoryPercent = std::nanf("");
  resp.Processes.emplace().push_back(p);
  auto [text, err] = json::Marshal(resp);
  EXPECT_TRUE(err);
  EXPECT_EQ(text, "");
}

TEST(RecordsTest, ScanRequestReading) {
  struct Case {
    const char* In;
    std::vector<int32_t> Pids;
    size_t Rules;
  } ok[] = {
      {"null", {}, 0},
      {"{}", {}, 0},
      {R"({"rule":null})", {}, 0},
      {R"({"RULE":{"PIDS":[1,2]}})", {1, 2}, 0},
      {R"({"rule":{"pids":[7],"cmd_line_rules":[{"process_name":"Nginx","arg_keyword":"-c"}]},"x":1})",
       {7},
       1},
  };
  for (const Case& c : ok) {
    auto [req, err] = ParseScanRequest(c.In);
    ASSERT_FALSE(err) << c.In << ": " << err.Message();
    EXPECT_EQ(req.Rule.PIDs, c.Pids) << c.In;
    EXPECT_EQ(req.Rule.Processes.size(), c.Rules) << c.In;
  }
  auto [req, err] = ParseScanRequest(
      R"({"rule":{"cmd_line_rules":[{"Process_Name":"Nginx","arg_keyword":"-c"}]}})");
  ASSERT_FALSE(err);
  EXPECT_EQ(req.Rule.Processes[0].ProcessName, "Nginx");
  EXPECT_EQ(req.Rule.Processes[0].ArgKeyword, "-c");

  struct Bad {
    const char* In;
    const char* Want;
  } bad[] = {
      {"[]", "json: cannot decode array into value of type ScanRequest"},
      {R"({"rule":{"pids":"1"}})",
       "json: cannot decode string into field ScanRule.pids of type []int32"},
      {R"({"rule":{"pids":[2147483648]}})",
       "json: cannot decode number 2147483648 into field ScanRule.pids of type int32"},
      {R"({"rule":{"pids":[1.0]}})",
       "json: cannot decode number 1.0 into field ScanRule.pids of type int32"},
      {R"({"rule":[]})", "json: cannot decode array into field ScanRequest.rule of type ScanRule"},
      {R"({"rule":{"cmd_line_rules":[{"arg_keyword":1}]}})",
       "json: cannot decode number 1 into field ProcessRule.arg_keyword of type string"},
  };
  for (const Bad& b : bad) {
    auto [r, e] = ParseScanRequest(b.In);
    ASSERT_TRUE(e) << b.In;
    EXPECT_EQ(e.Message(), b.Want);
  }
}

}  // namespace
}  // namespace opsagent::protocol
