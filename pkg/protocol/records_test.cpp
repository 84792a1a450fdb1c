/*
 * Pins down the JSON forms of the protocol records: the exact text json::Marshal writes, how the
 * lenient readers treat nulls, letter case, unknown keys and values of the wrong kind, that every
 * record reads back unchanged, and what the strict readers refuse that the lenient ones accept.
 * Readers return a value and an error, taken apart with structured bindings or through .Value and
 * .Err. Error texts are compared whole, so any change in a message's wording breaks these tests.
 */
#include "pkg/protocol/records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace opsagent::protocol {
namespace {

TEST(RecordsTest, WrittenWithKeysInFieldOrder) {
  EXPECT_EQ(json::Marshal(HeartbeatRequest{1700000000, "cli-client-1", 0}).Value,
            R"({"timestamp":1700000000,"client_id":"cli-client-1","load":0})");
  EXPECT_EQ(json::Marshal(OSInfoResponse{"", "linux", "arm64", 4}).Value,
            R"({"hostname":"","os":"linux","arch":"arm64","cpus":4})");
  EXPECT_EQ(json::Marshal(FactsResponse{}).Value,
            R"({"machine_id":"","os_id":"","os_version_id":"","os_pretty_name":"",)"
            R"("kernel_release":"","boot_time":0,"agent_version":""})");
  EXPECT_EQ(
      json::Marshal(FactsResponse{"4f1c0a9e8d7b6c5a4f3e2d1c0b9a8f7e", "debian", "12",
                                  "Debian <12> \"x\" \xff", "6.1.0-18-amd64", 1700000000, "1.0.0"})
          .Value,
      R"({"machine_id":"4f1c0a9e8d7b6c5a4f3e2d1c0b9a8f7e","os_id":"debian",)"
      R"("os_version_id":"12","os_pretty_name":"Debian \u003c12\u003e \"x\" \ufffd",)"
      R"("kernel_release":"6.1.0-18-amd64","boot_time":1700000000,"agent_version":"1.0.0"})");

  ProcessInfo p;
  p.PID = 42;
  p.Name = "a<b>&c";
  p.Cmdline = "x\xff";
  p.CPUPercent = 12.5;
  // Written as 0.1, the shortest text that reads back as the same float; widened to double first,
  // it would print with many more digits.
  p.MemoryPercent = 0.1f;
  p.Status = "sleep";
  p.CreateTime = 1700000000000;
  EXPECT_EQ(
      json::Marshal(p).Value,
      R"({"pid":42,"name":"a\u003cb\u003e\u0026c","cmdline":"x\ufffd","cpu_percent":12.5,)"
      R"("memory_percent":0.1,"status":"sleep","create_time":1700000000000,"connections":null})");

  // emplace makes the absent list present, so connections is written as a list; left absent it is
  // written as null, as in the expectation above.
  p.Connections.emplace().push_back(
      ConnectionInfo{3, 2, 1, Addr{"10.0.0.1", 22}, Addr{"0.0.0.0", 0}, "LISTEN"});
  ScanResponse resp;
  // Still absent, so null rather than [].
  EXPECT_EQ(json::Marshal(resp).Value, R"({"processes":null})");
  resp.Processes.emplace().push_back(p);
  EXPECT_EQ(
      json::Marshal(resp).Value,
      R"({"processes":[{"pid":42,"name":"a\u003cb\u003e\u0026c","cmdline":"x\ufffd",)"
      R"("cpu_percent":12.5,"memory_percent":0.1,"status":"sleep","create_time":1700000000000,)"
      R"("connections":[{"fd":3,"family":2,"type":1,"localaddr":{"ip":"10.0.0.1","port":22},)"
      R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"}]}]})");
}

// A NaN has no JSON form, so Marshal fails and the text is empty rather than cut short: one bad
// figure in one process loses the whole response.
TEST(RecordsTest, NonFiniteFigureFailsTheWholeResponse) {
  ScanResponse resp;
  ProcessInfo p;
  p.MemoryPercent = std::nanf("");
  resp.Processes.emplace().push_back(p);
  auto [text, err] = json::Marshal(resp);
  EXPECT_TRUE(err);
  EXPECT_EQ(text, "");
}

// null, {} and a null rule all give the empty request; keys match in any case when no exact key is
// present (RULE, PIDS), and the unknown key x is skipped.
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

  // Each fault names the record and key where it happened and the wanted type in the reader's
  // notation; 2147483648 is one above INT32_MAX, and 1.0 fails although its value is whole.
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

// The writer leaves out empty pids, cmd_line_rules and arg_keyword but writes process_name even
// when it is "", and an empty request still writes rule as {}.
TEST(RecordsTest, ScanRequestLeavesOutWhatIsEmpty) {
  struct Case {
    ScanRequest In;
    const char* Want;
  } cases[] = {
      {{}, R"({"rule":{}})"},
      {{ScanRule{{1, 42}, {}}}, R"({"rule":{"pids":[1,42]}})"},
      {{ScanRule{{}, {{"nginx", ""}}}},
       R"({"rule":{"cmd_line_rules":[{"process_name":"nginx"}]}})"},
      {{ScanRule{{7}, {{"", "--port"}, {"a<b", "x"}}}},
       R"({"rule":{"pids":[7],"cmd_line_rules":[{"process_name":"","arg_keyword":"--port"},)"
       R"({"process_name":"a\u003cb","arg_keyword":"x"}]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::Marshal(c.In).Value, c.Want);
}

// The message names the type of the field it meant to fill, float64 for cpu_percent and int64 for
// boot_time and load; -1 fails for the unsigned fd, and text after the value fails the whole read.
TEST(RecordsTest, AgentRecordsOfTheWrongShapeFailWithTheReadersWords) {
  EXPECT_EQ(ParseScanResponse(R"({"processes":[{"pid":"1"}]})").Err.Message(),
            "json: cannot decode string into field ProcessInfo.pid of type int32");
  EXPECT_EQ(ParseScanResponse(R"({"processes":{}})").Err.Message(),
            "json: cannot decode object into field ScanResponse.processes of type []ProcessInfo");
  EXPECT_EQ(ParseScanResponse(R"({"processes":[{"connections":[{"fd":-1}]}]})").Err.Message(),
            "json: cannot decode number -1 into field ConnectionInfo.fd of type uint32");
  EXPECT_EQ(ParseScanResponse(R"({"processes":[{"cpu_percent":"1"}]})").Err.Message(),
            "json: cannot decode string into field ProcessInfo.cpu_percent of type float64");
  EXPECT_EQ(
      ParseScanResponse(R"({"processes":[{"connections":[{"localaddr":[]}]}]})").Err.Message(),
      "json: cannot decode array into field ConnectionInfo.localaddr of type Addr");
  EXPECT_EQ(ParseOSInfoResponse("[]").Err.Message(),
            "json: cannot decode array into value of type OSInfoResponse");
  EXPECT_EQ(ParseFactsResponse(R"({"boot_time":"1"})").Err.Message(),
            "json: cannot decode string into field FactsResponse.boot_time of type int64");
  EXPECT_EQ(ParseFactsResponse(R"({"os_id":12})").Err.Message(),
            "json: cannot decode number 12 into field FactsResponse.os_id of type string");
  EXPECT_EQ(ParseHeartbeatRequest(R"({"load":1.5})").Err.Message(),
            "json: cannot decode number 1.5 into field HeartbeatRequest.load of type int64");
  EXPECT_TRUE(ParseOSInfoResponse(R"({"cpus":1} x)").Err);
  auto [hb, err] = ParseHeartbeatRequest(R"({"timestamp":5,"CLIENT_ID":"c","extra":[]})");
  EXPECT_FALSE(err);
  EXPECT_EQ(hb.ClientID, "c");
  EXPECT_EQ(hb.Timestamp, 5);
}

TEST(RecordsTest, AgentRecordsReadNullsAndLetterCase) {
  EXPECT_EQ(ParseScanResponse("null").Value, ScanResponse());
  EXPECT_EQ(ParseScanResponse(R"({"processes":null})").Value, ScanResponse());
  // A present but empty list reads as an empty vector, distinct from the absent list that null
  // gives.
  EXPECT_EQ(ParseScanResponse(R"({"Processes":[]})").Value.Processes, std::vector<ProcessInfo>());
  // PID and pid both appear and pid wins although PID comes first; 1e400 overflows double and
  // reads as infinity; null name and connections leave those fields empty.
  auto [scan, err] = ParseScanResponse(
      R"({"processes":[{"PID":3,"pid":4,"cpu_percent":1e400,"memory_percent":0.1,)"
      R"("name":null,"connections":null}]})");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(scan.Processes->size(), 1u);
  const ProcessInfo& p = (*scan.Processes)[0];
  EXPECT_EQ(p.PID, 4);  // the exact key wins
  EXPECT_EQ(p.CPUPercent, HUGE_VAL);
  EXPECT_EQ(p.MemoryPercent, 0.1f);
  EXPECT_EQ(p.Connections, std::nullopt);
  EXPECT_EQ(ParseOSInfoResponse(R"({"HOSTNAME":"h","os":null,"cpus":2})").Value,
            (OSInfoResponse{"h", "", "", 2}));
}

// What each writer writes, its reader reads back as the same record.
template <typename T>
void ExpectRoundTrip(const std::vector<T>& records, Result<T> (*parse)(std::string_view)) {
  // Besides the == check, which tells an absent list from an empty one, the record read back is
  // written again and must give the same text.
  for (const T& r : records) {
    auto [text, err] = json::Marshal(r);
    ASSERT_FALSE(err) << err.Message();
    auto [back, perr] = parse(text);
    ASSERT_FALSE(perr) << text << ": " << perr.Message();
    EXPECT_EQ(back, r) << text;
    EXPECT_EQ(json::Marshal(back).Value, text);
  }
}

TEST(RecordsTest, EveryRecordReadsBackAsWritten) {
  ExpectRoundTrip<HeartbeatRequest>(
      {{}, {1700000000, "cli-client-1", 0}, {INT64_MIN, "é <&> \"\\ \x1b \u2028", INT64_MAX}},
      ParseHeartbeatRequest);
  ExpectRoundTrip<OSInfoResponse>({{}, {"web-1", "linux", "arm64", 4}, {"\t", "", "x", INT64_MIN}},
                                  ParseOSInfoResponse);
  ExpectRoundTrip<FactsResponse>(
      {{},
       {"4f1c0a9e8d7b6c5a4f3e2d1c0b9a8f7e", "debian", "12", "Debian GNU/Linux 12 (bookworm)",
        "6.1.0-18-amd64", 1700000000, "1.0.0"},
       {"", "é <&>", "\"", "\u2028 \x1b", "\t", INT64_MIN, ""}},
      ParseFactsResponse);
  // ParseScanRequest takes a json::RawMessage, so a captureless lambda adapts it to the function
  // pointer ExpectRoundTrip takes; the keys the writer leaves out read back as empty, so leaving
  // them out loses nothing.
  ExpectRoundTrip<ScanRequest>(
      {{},
       {ScanRule{{INT32_MIN, 0, INT32_MAX}, {}}},
       {ScanRule{{}, {{"", ""}, {"Nginx", ""}, {"", "-c"}, {"ä", "\"x\""}}}}},
      [](std::string_view text) { return ParseScanRequest(std::string(text)); });

  ProcessInfo bare;
  // Uses UINT32_MAX as fd and as port, beside an IPv6 address and empty strings.
  ProcessInfo full{
      42,
      "web<&>",
      "/bin/web -c 'x y'",
      12.5,
      0.1f,
      "sleep",
      1700000000000,
      std::vector<ConnectionInfo>{{3, 2, 1, {"10.0.0.1", 22}, {"0.0.0.0", 0}, "LISTEN"},
                                  {UINT32_MAX, 10, 2, {"::1", UINT32_MAX}, {"", 0}, ""}}};
  ProcessInfo figures = bare;
  // 5e-324 is the smallest positive double, a subnormal.
  figures.CPUPercent = 5e-324;
  figures.MemoryPercent = FLT_MIN / 4;  // subnormal
  figures.Connections.emplace();        // present and empty: []
  ProcessInfo rounding = bare;
  // Written as 7.038531e-26, which read at double precision and then rounded
  // to single lands on the next float.
  rounding.MemoryPercent = std::bit_cast<float>(uint32_t{0x15ae43fd});
  ProcessInfo large = bare;
  // The most negative finite double and FLT_MAX, so neither end of either floating type turns into
  // infinity on the way back.
  large.CPUPercent = -1.7976931348623157e308;
  large.MemoryPercent = FLT_MAX;
  large.CreateTime = INT64_MIN;
  // No list, an empty list and five processes; null and [] must each read back as written.
  const std::vector<ScanResponse> scans = {
      {},
      {std::vector<ProcessInfo>{}},
      {std::vector<ProcessInfo>{bare, full, figures, rounding, large}}};
  ExpectRoundTrip<ScanResponse>(scans, ParseScanResponse);
  // Written records have every key: the strict readers read them the same.
  ExpectRoundTrip<ScanResponse>(scans, ParseScanResponseStrict);
  ExpectRoundTrip<OSInfoResponse>({{}, {"web-1", "linux", "arm64", 4}}, ParseOSInfoResponseStrict);
}

// Read strictly, a result must be what the agent writes: every record an
// object with every key given a value of its kind; only the lists may be
// null. What the lenient readers let pass, they do not.
TEST(RecordsTest, StrictReadersWantEveryKeyOfEveryRecord) {
  // conn is one complete connection record; process wraps a complete process record around the
  // given connections text, so each row differs from a valid result in one place.
  const std::string conn = R"({"fd":3,"family":2,"type":1,"localaddr":{"ip":"10.0.0.1","port":22},)"
                           R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"})";
  auto process = [&](const std::string& conns) {
    return R"({"pid":1,"name":"init","cmdline":"","cpu_percent":0,"memory_percent":0,)"
           R"("status":"sleep","create_time":0,"connections":)" +
           conns + "}";
  };
  // Strictly read, every key must be present and not null except the two lists, so "name":null
  // counts as no value and a missing key is found even three records deep, as with Addr.port;
  // capital and unknown keys still pass.
  const struct {
    std::string Scan;
    std::string Err;  // "" when it reads
  } scans[] = {
      {R"({"processes":null})", ""},
      {R"({"PROCESSES":[],"extra":{"x":1}})", ""},
      {R"({"processes":[)" + process("null") + "," + process("[" + conn + "]") + "]}", ""},
      {"null", "json: cannot decode null into value of type ScanResponse"},
      {R"({"x":1})", "json: no value for field ScanResponse.processes"},
      {R"({"processes":[null]})",
       "json: cannot decode null into field ScanResponse.processes of type ProcessInfo"},
      {R"({"processes":[{}]})", "json: no value for field ProcessInfo.pid"},
      {R"({"processes":[{"pid":1,"name":null,"cmdline":"","cpu_percent":0,"memory_percent":0,)"
       R"("status":"sleep","create_time":0,"connections":null}]})",
       "json: no value for field ProcessInfo.name"},
      {R"({"processes":[)" + process(R"([{"fd":3}])") + "]}",
       "json: no value for field ConnectionInfo.family"},
      {R"({"processes":[)" +
           process(R"([{"fd":3,"family":2,"type":1,"localaddr":{"ip":"x"},)"
                   R"("remoteaddr":{"ip":"y","port":1},"status":""}])") +
           "]}",
       "json: no value for field Addr.port"},
      {R"({"processes":[)" + process(R"("none")") + "]}",
       "json: cannot decode string into field ProcessInfo.connections of type []ConnectionInfo"},
  };
  for (const auto& c : scans) {
    EXPECT_EQ(ParseScanResponseStrict(c.Scan).Err.Message(), c.Err) << c.Scan;
    // Rows that fail only for a missing key or a top-level null must pass the lenient reader,
    // which is the gap between the two; rows with a value of the wrong kind are not checked there.
    if (c.Err.find("no value") != std::string::npos || c.Scan == "null") {
      EXPECT_FALSE(ParseScanResponse(c.Scan).Err) << c.Scan;  // the lenient reader lets it be
    }
  }
  EXPECT_EQ(
      ParseOSInfoResponseStrict(R"({"hostname":"h","os":"linux","arch":"amd64"})").Err.Message(),
      "json: no value for field OSInfoResponse.cpus");
  EXPECT_EQ(ParseOSInfoResponseStrict(R"("pong")").Err.Message(),
            "json: cannot decode string into value of type OSInfoResponse");
  // Keys in other cases and an unknown key pass the strict reader too.
  EXPECT_EQ(
      ParseOSInfoResponseStrict(R"({"Hostname":"","OS":"linux","arch":"x","cpus":1,"y":[]})").Value,
      (OSInfoResponse{"", "linux", "x", 1}));
}

}  // namespace
}  // namespace opsagent::protocol
