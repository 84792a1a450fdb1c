/*
 * Checks that a ScanAnswer encodes to the same JSON text as a ScanResponse holding the same
 * records. The cases are none, one, a few, and thousands spread over several blocks. Records whose
 * figures are not finite must make both encodings fail with the same error message.
 */
#include "cli/client/handler/process/answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace opsagent::handler::process {
namespace {

protocol::ProcessInfo Record(int32_t pid, size_t cmdlineBytes, size_t sockets) {
  protocol::ProcessInfo info;
  info.PID = pid;
  info.Name = "worker<" + std::to_string(pid) + ">";
  info.Cmdline = std::string(cmdlineBytes, 'x');
  info.CPUPercent = pid / 7.0;
  info.MemoryPercent = static_cast<float>(pid) / 3.0f;
  info.Status = "sleep";
  info.CreateTime = 1700000000000 + pid;
  for (size_t i = 0; i < sockets; ++i) {
    // Connections stays absent when `sockets` is 0, so both records with a socket list and records
    // without one are encoded.
    if (!info.Connections) info.Connections.emplace();
    info.Connections->push_back(protocol::ConnectionInfo{
        static_cast<uint32_t>(3 + i), 2, 1, {"10.0.0.1", 80}, {"0.0.0.0", 0}, "LISTEN"});
  }
  return info;
}

// The answer and the ScanResponse of the same records encode alike.
void ExpectSameText(const std::vector<protocol::ProcessInfo>& records) {
  ScanAnswer answer;
  protocol::ScanResponse resp;
  for (const protocol::ProcessInfo& info : records) {
    answer.Add(info);
    if (!resp.Processes) resp.Processes.emplace();
    resp.Processes->push_back(info);
  }
  auto [want, wantErr] = json::Marshal(resp);
  auto [got, gotErr] = json::Marshal(answer);
  ASSERT_FALSE(wantErr);
  ASSERT_FALSE(gotErr) << gotErr.Message();
  EXPECT_EQ(got, want);
}

TEST(ScanAnswerTest, EncodesLikeTheScanResponseOfItsRecords) {
  // No record at all encodes as null, not as an empty array.
  EXPECT_EQ(json::Marshal(ScanAnswer()).Value, R"({"processes":null})");
  ExpectSameText({Record(1, 10, 0)});
  ExpectSameText({Record(1, 10, 2), Record(2, 0, 0), Record(3, 5, 1)});
  // Records over several blocks, one of them larger than a block.
  std::vector<protocol::ProcessInfo> many;
  // The 3000 records fill several 64 KiB blocks; the next record's 200000-byte command line is
  // larger than a block, so it gets a block of its own.
  for (int32_t pid = 1; pid <= 3000; ++pid) many.push_back(Record(pid, pid % 50, pid % 4));
  many.push_back(Record(3001, 200000, 3));
  many.push_back(Record(3002, 1, 1));
  ExpectSameText(many);
}

TEST(ScanAnswerTest, AFigureThatIsNotFiniteFailsTheEncodingWithItsText) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // Two bad figures in one scan: the CPU figure of PID 2 comes first in encoding order, so the
    // answer must report it, not PID 3's negative infinity.
    protocol::ProcessInfo cpu = Record(2, 1, 0), memory = Record(3, 1, 0);
    cpu.CPUPercent = bad;
    memory.MemoryPercent = -std::numeric_limits<float>::infinity();
    protocol::ScanResponse resp;
    resp.Processes = {Record(1, 1, 0), cpu, memory};
    ScanAnswer answer;
    for (const auto& info : *resp.Processes) answer.Add(info);
    auto want = json::Marshal(resp).Err;
    auto got = json::Marshal(answer).Err;
    ASSERT_TRUE(want);
    EXPECT_EQ(got.Message(), want.Message());
  }
  ScanAnswer memoryOnly;
  protocol::ProcessInfo info = Record(1, 1, 0);
  // With only the memory figure bad, that float NaN is the figure reported, widened to double.
  info.MemoryPercent = std::nanf("");
  memoryOnly.Add(info);
  EXPECT_EQ(json::Marshal(memoryOnly).Err.Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace opsagent::handler::process
