// Feeds arbitrary bytes to the frame reader as the stream of one connection,
// and every body it yields to the classifier and the request reader. Beyond
// "no crash, no leak", it checks what the rest of the agent relies on: the
// params are one well-formed value whose compact form reads back to itself,
// a scan can decode them without failing in any other way than with the
// reader's description, and every request can be answered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/json/raw.h"
#include "pkg/json/value.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/message.h"

namespace {

using namespace opsagent;

void CheckRequest(const rpc::RPCRequest& req) {
  if (req.Params) {
    auto [raw, rerr] = json::ParseRawAll(req.Params->Text());
    fuzz::Check(!rerr, "params are one well-formed value");
    std::string compact = req.Params->Compact();
    fuzz::Check(json::RawMessage(compact).Compact() == compact, "compact params read back");
    auto [scan, serr] = protocol::ParseScanRequest(*req.Params);
    fuzz::Check(!serr || serr.Message().rfind("json: cannot decode ", 0) == 0,
                "params fail to decode only with the reader's description");
  }
  fuzz::Check(!req.IsNotification || req.ID == rpc::RPCID(), "a notification has id 0");
  auto [reply, err] = rpc::EncodeResult(req.ID, req.Method);
  fuzz::Check(!err, "every request can be answered");
  fuzz::Check(!json::ParseAll(reply).Err, "the answer is JSON");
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
    fuzz::Check(!body.empty() && body.size() <= stream.size(), "a body lies within the stream");
    // A connection ends at the first bad message; going on covers more.
    auto [msg, merr] = rpc::ReadMessage(std::move(body));
    if (merr) {
      fuzz::Check(!merr.Message().empty(), "a failure says why");
      continue;
    }
    if (msg.Type == rpc::MessageType::kRequest) {
      CheckRequest(msg.Request);
    } else {
      fuzz::Check(!msg.ResponseID.empty(), "a response has an id to log");
    }
  }
  return 0;
}
