// Feeds arbitrary bytes to the frame reader as the stream of one connection,
// and every body it yields to the classifier and the request reader. Beyond
// "no crash, no leak", it checks what the rest of the agent relies on:
// params text is canonical compact JSON, and every request can be answered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/message.h"

namespace {

using namespace opsagent;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckRequest(const rpc::RPCRequest& req) {
  if (req.Params) {
    // Reading the params text back and writing it again changes nothing.
    auto [value, err] = json::ParseAll(*req.Params);
    Check(!err);
    json::Writer w;
    json::Encode(w, value);
    Check(w.text() == *req.Params);
  }
  Check(!req.IsNotification || req.ID == rpc::RPCID());
  auto [reply, err] = rpc::EncodeResult(req.ID, req.Method);
  Check(!err);
  Check(!json::ParseAll(reply).err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the most each read yields, so frames arrive cut up
  // in many ways.
  size_t maxRead = data[0] == 0 ? rpc::kBufferSize : data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  rpc::StringSource source(stream, maxRead);
  rpc::FrameReader reader(&source);
  for (;;) {
    auto [body, err] = reader.ReadFrame();
    if (err) break;
    Check(!body.empty() && body.size() <= stream.size());
    // A connection ends at the first bad message; going on covers more.
    auto [msg, merr] = rpc::ReadMessage(body);
    if (merr) {
      Check(!merr.Message().empty());
      continue;
    }
    if (msg.type == rpc::MessageType::kRequest) {
      CheckRequest(msg.request);
    } else {
      Check(!msg.responseID.empty());
    }
  }
  return 0;
}
