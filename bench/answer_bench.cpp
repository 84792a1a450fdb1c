// What the server spends on one agent's answer to a fan-out call: the reply
// as it comes off the wire, read as a message, its result checked and
// written anew, and the notification the caller receives. The result is
// shaped like the swarm's (bench/swarmlib.py): processes of about 440 bytes,
// two sockets each.
//
//   answer_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/control/control.h"
#include "pkg/json/raw.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/message.h"
#include "server/core/request.h"

namespace opsagent::server {
namespace {

std::string Socket(int fd, int lport, const char* rip, int rport, const char* status) {
  return R"({"fd":)" + std::to_string(fd) +
         R"(,"family":2,"type":1,"localaddr":{"ip":"192.0.2.2","port":)" + std::to_string(lport) +
         R"(},"remoteaddr":{"ip":")" + rip + R"(","port":)" + std::to_string(rport) +
         R"(},"status":")" + status + R"("})";
}

// A scan result of at least `size` bytes.
std::string ScanResult(size_t size) {
  std::string out = R"({"processes":[)";
  for (int pid = 1; out.size() < size; ++pid) {
    if (pid > 1) out += ',';
    std::string p = std::to_string(pid);
    out += R"({"pid":)" + p + R"(,"name":"proc-)" + p + R"(","cmdline":"/usr/bin/proc-)" + p +
           " --serve --port " + p +
           R"(","cpu_percent":0.5,"memory_percent":0.12,"status":"sleep","create_time":)" +
           std::to_string(1797310280000 + pid) + R"(,"connections":[)" +
           Socket(3, 8000 + pid % 1000, "0.0.0.0", 0, "LISTEN") + "," +
           Socket(4, 40000 + pid % 20000, "198.51.100.7", 5432, "ESTABLISHED") + "]}";
  }
  return out + "]}";
}

std::string ReplyBody(size_t size) {
  return R"({"jsonrpc":"2.0","id":7,"result":)" + ScanResult(size) + "}";
}

// `body` read as the agent's connection reads a message: checked,
// classified, the reply's members found.
Result<rpc::Reply> ReadAsAReply(const std::string& body) {
  auto [value, err] = json::ParseRaw(body);
  if (err) return {rpc::Reply(), err};
  auto [type, cerr] = rpc::Classify(value);
  if (cerr || type != rpc::MessageType::kResponse) return {rpc::Reply(), Error::New("no reply")};
  return rpc::ReadReply(value);
}

// The reply read, up to the answer the call hands on, and the notification
// written for the caller.
void BM_ScanAnswer(benchmark::State& state) {
  const std::string body = ReplyBody(static_cast<size_t>(state.range(0)));
  Request req{"process.scan", std::nullopt, {}};
  for (auto _ : state) {
    Result<rpc::Reply> reply = ReadAsAReply(body);
    if (reply.Err) {
      state.SkipWithError("the reply does not read");
      break;
    }
    control::Answer a = MakeAnswer(req, 12, "web-12", reply);
    if (!a.Result) {
      state.SkipWithError("no result");
      break;
    }
    auto [note, nerr] = rpc::EncodeNotification(control::kAnswerNotification, json::Any(a));
    benchmark::DoNotOptimize(note);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ScanAnswer)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

// Its parts: the message read, and the result decoded alone.
void BM_ReadReply(benchmark::State& state) {
  const std::string body = ReplyBody(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Result<rpc::Reply> reply = ReadAsAReply(body);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadReply)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

void BM_DecodeScan(benchmark::State& state) {
  const std::string result = ScanResult(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto [scan, err] = protocol::ParseScanResponse(result);
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * result.size()));
}
BENCHMARK(BM_DecodeScan)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace opsagent::server

BENCHMARK_MAIN();
