// Everything the server parses from an agent, on arbitrary bytes: the stream
// of one connection handed to the push frame parser in pieces, with the
// server's bounds; each frame classified; responses read as replies to its
// requests; heartbeat params and the results of system.os_info and
// process.scan decoded into records. Properties:
//   - the parser yields the frames, and stops with the failure, that the
//     blocking reader gives on the same bytes read another way;
//   - a reply is refused exactly where the agent's own reader refuses the
//     response, with the same words;
//   - every record decoded is written back as valid UTF-8 JSON that decodes
//     to the same record, except that a figure too large for its type reads
//     as infinity, which JSON cannot hold: writing such a record fails, and
//     only such a record;
//   - the answers the server gives (a -32601 error to a request, an error
//     object passed on) are JSON;
//   - a result the strict readers take (as the server checks what agents
//     answer its operators' calls) reads the same with the lenient ones, and
//     what a record is written as, the strict readers take.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "pkg/json/raw.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/message.h"
#include "pkg/utf8/utf8.h"

namespace {

using namespace opsagent;
using fuzz::Check;

// What the server allows one agent's frames.
const rpc::FrameLimits kServerLimits{.MaxHeaderLines = 100};

// The frames of a stream and why reading stopped ("EOF" at its end).
struct Outcome {
  std::vector<std::string> frames;
  std::string stop;
};

// The parser, fed pieces of 1 to `most` bytes (their sizes varied by a small
// generator), or the whole stream at once when `most` is 0.
Outcome Parse(std::string_view stream, size_t most) {
  rpc::FrameParser parser(kServerLimits);
  Outcome out;
  uint32_t state = static_cast<uint32_t>(most) * 2654435761u + 1;
  while (!stream.empty()) {
    size_t size = stream.size();
    if (most != 0) {
      state = state * 1103515245u + 12345u;
      size = std::min<size_t>(size, 1 + (state >> 16) % most);
    }
    std::string_view in = stream.substr(0, size);
    stream.remove_prefix(size);
    for (;;) {
      auto [event, err] = parser.Feed(&in);
      if (err) {
        out.stop = err.Message();
        return out;
      }
      if (event == rpc::FrameParser::Event::kNeedMore) break;
      if (event == rpc::FrameParser::Event::kHeader) {
        Check(parser.Buffered() == 0 && parser.BodyLength() > 0 &&
                  parser.BodyLength() <= kServerLimits.MaxBody,
              "a header holds no body byte and announces a body within bounds");
        continue;
      }
      out.frames.push_back(parser.TakeFrame());
      Check(parser.Idle(), "the parser is idle after a frame");
    }
  }
  out.stop = "EOF";
  return out;
}

// The blocking reader, as a socket would feed it.
Outcome Read(std::string_view stream) {
  rpc::StringSource source(stream, rpc::kBufferSize);
  rpc::FrameReader reader(&source, kServerLimits);
  Outcome out;
  for (;;) {
    auto [body, err] = reader.ReadFrame();
    if (err) {
      out.stop = err.Is(rpc::ErrEndOfStream()) ? "EOF" : err.Message();
      return out;
    }
    out.frames.push_back(std::move(body));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0, width = 0; i < s.size(); i += width) {
    if (!utf8::Valid(s, i, width)) return false;
  }
  return true;
}

bool Finite(const protocol::HeartbeatRequest&) { return true; }
bool Finite(const protocol::OSInfoResponse&) { return true; }
bool Finite(const protocol::ScanResponse& r) {
  if (!r.Processes) return true;
  for (const protocol::ProcessInfo& p : *r.Processes) {
    if (!std::isfinite(p.CPUPercent) || !std::isfinite(p.MemoryPercent)) return false;
  }
  return true;
}

template <typename T>
void CheckRecord(std::string_view text, Result<T> (*parse)(std::string_view)) {
  auto [record, err] = parse(text);
  if (err) {
    Check(err.Message().rfind("json: ", 0) == 0, "a record fails with the reader's words");
    return;
  }
  auto [written, werr] = json::Marshal(record);
  if (werr) {
    Check(!Finite(record), "writing fails only on a figure that is not finite");
    return;
  }
  Check(ValidUTF8(written), "a record is written as valid UTF-8");
  Check(!json::ParseAll(written).Err, "a record is written as JSON");
  auto [back, berr] = parse(written);
  Check(!berr, "a written record decodes");
  Check(back == record, "a written record decodes to itself");
}

// A result read strictly reads the same leniently; and CheckRecord's
// properties hold for the strict reader too.
template <typename T>
void CheckStrict(std::string_view text, Result<T> (*strict)(std::string_view),
                 Result<T> (*lenient)(std::string_view)) {
  CheckRecord(text, strict);
  auto [record, err] = strict(text);
  if (err) return;
  auto [same, lerr] = lenient(text);
  Check(!lerr && same == record, "what the strict reader reads, the lenient one reads the same");
}

void CheckRequest(json::RawValue value, const std::shared_ptr<const std::string>& body) {
  auto [req, err] = rpc::ReadRequest(value, body);
  if (err) return;
  CheckRecord(req.Params ? req.Params->Text() : "null", protocol::ParseHeartbeatRequest);
  if (req.IsNotification) return;
  // The server serves no methods.
  auto [answer, aerr] =
      rpc::EncodeError(req.ID, rpc::RPCError{-32601, "method not found: " + req.Method, {}});
  Check(!aerr && !json::ParseAll(answer).Err, "a request is answered with JSON");
}

void CheckReply(json::RawValue value, const std::string& body) {
  auto [reply, err] = rpc::ReadReply(value);
  Check(err.Message() == rpc::ReadMessage(body).Err.Message(),
        "a reply is refused where the agent's reader refuses the response");
  if (err) return;
  if (reply.Error) {
    json::Writer w;
    rpc::Encode(w, *reply.Error);
    Check(!w.Err() && !json::ParseAll(w.Take()).Err, "an error object is passed on as JSON");
  }
  Check(!json::ParseAll(reply.Result).Err, "a result is one JSON value");
  CheckRecord(reply.Result, protocol::ParseOSInfoResponse);
  CheckRecord(reply.Result, protocol::ParseScanResponse);
  CheckStrict(reply.Result, protocol::ParseOSInfoResponseStrict, protocol::ParseOSInfoResponse);
  CheckStrict(reply.Result, protocol::ParseScanResponseStrict, protocol::ParseScanResponse);
}

void CheckFrame(std::string frame) {
  auto body = std::make_shared<const std::string>(std::move(frame));
  auto [value, err] = json::ParseRaw(*body);
  if (err) return;
  auto [type, cerr] = rpc::Classify(value);
  if (cerr) return;
  if (type == rpc::MessageType::kRequest) {
    CheckRequest(value, body);
  } else {
    CheckReply(value, *body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the largest piece the parser is handed.
  size_t most = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome parsed = Parse(stream, most);
  Outcome read = Read(stream);
  Check(parsed.frames == read.frames && parsed.stop == read.stop,
        "the parser and the reader agree");
  // A connection ends at the first bad message; going on covers more.
  for (std::string& frame : parsed.frames) CheckFrame(std::move(frame));
  return 0;
}
