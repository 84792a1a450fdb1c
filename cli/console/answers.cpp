/*
 * Shows the answers to one call. DecodeResult parses a result according to the command kind into
 * re-encoded JSON and text for people. RenderAnswer turns one answer into text or into the agent's
 * failure. AnswerPrinter::Add always holds back the first answer, and prints it only once a second
 * one comes, labelling each with its agent. Finish renders a lone answer on its own, or else
 * returns the summary line as an error when not every agent answered.
 */
#include "cli/console/answers.h"

#include <utility>

#include "cli/console/text.h"
#include "cli/console/view.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::console {
namespace {

// Flushing after each write makes each answer visible as soon as it is printed.
void Print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

template <typename T>
std::string Reencode(const T& value) {
  json::Writer w;
  Encode(w, value);
  return w.Take();
}

// The result decoded: as JSON written anew, and as text for people.
struct Decoded {
  std::string json, text;
};

// OS info and scan go through their own parsers. Any other kind accepts any JSON value and is
// shown re-encoded.
Result<Decoded> DecodeResult(const AnswerFormat& f, const std::string& label,
                             const std::string& result, std::chrono::microseconds took) {
  switch (f.Kind) {
    case CommandKind::kOSInfo: {
      auto [os, err] = protocol::ParseOSInfoResponse(result);
      if (err) return {Decoded(), err};
      return {{Reencode(os), OSInfoText(os)}, Error()};
    }
    case CommandKind::kScan: {
      auto [scan, err] = protocol::ParseScanResponse(result);
      if (err) return {Decoded(), err};
      return {{Reencode(scan), f.Sockets ? SocketsTable(scan, f.Width) : ScanTable(scan, f.Width)},
              Error()};
    }
    default: {
      auto [v, err] = json::ParseAll(result);
      if (err) return {Decoded(), err};
      std::string text = Reencode(v);
      // Only the JSON string "pong" is shown with the time it took. Any other value is shown as
      // "LABEL answered JSON".
      bool pong = v.GetKind() == json::Value::Kind::kString && v.StringValue() == "pong";
      return {{text, pong ? "pong from " + label + " in " + timeutil::FormatDuration(took) + "\n"
                          : label + " answered " + Printable(text) + "\n"},
              Error()};
    }
  }
}

}  // namespace

// The checks run in order: error code, then timeout, then disconnection; only the first that
// applies is reported. An answer with no result decodes as the text null.
RenderedAnswer RenderAnswer(const AnswerFormat& f, const control::Answer& a,
                            std::chrono::microseconds took, bool several) {
  std::string label = AgentLabel(a.ID, a.Host);
  if (a.ErrorCode) {
    return {"", Error::New(label + " answered with error " + std::to_string(*a.ErrorCode) + ": " +
                           Printable(a.ErrorMessage))};
  }
  if (a.TimedOut) {
    return {"",
            Error::New(label + " did not answer within " + timeutil::FormatDuration(f.Timeout))};
  }
  if (a.Disconnected) {
    std::string why = a.Disconnected->empty() ? "" : ": " + Printable(*a.Disconnected);
    return {"", Error::New(label + " disconnected before answering" + why)};
  }
  auto [d, err] = DecodeResult(f, label, a.Result.value_or("null"), took);
  if (err)
    return {"", Error::New(label + " sent an unreadable result: " + Printable(err.Message()))};
  // For several agents in JSON, the whole answer is printed with its result replaced by the
  // re-encoded JSON.
  if (f.JSON && several) {
    control::Answer copy = a;
    copy.Result = d.json;
    return {control::ToJSON(copy) + "\n", Error()};
  }
  if (f.JSON) return {d.json + "\n", Error()};
  // For several agents, a "label:" line heads each agent's text; ping text already names the
  // agent.
  if (several && f.Kind != CommandKind::kPing) return {label + ":\n" + d.text, Error()};
  return {d.text, Error()};
}

std::string SummaryLine(const control::Summary& s) {
  return std::to_string(s.Targeted) + " targeted: " + std::to_string(s.Answered) + " answered, " +
         std::to_string(s.Errors) + (s.Errors == 1 ? " error, " : " errors, ") +
         std::to_string(s.TimedOut) + " timed out, " + std::to_string(s.Disconnected) +
         " disconnected";
}

// Failures go to the `problem` callback and results to `out`, so the two can be kept apart.
void AnswerPrinter::print(const control::Answer& a, std::chrono::microseconds took) {
  RenderedAnswer r = RenderAnswer(format, a, took, true);
  if (r.failure) {
    problem(r.failure.Message());
  } else {
    Print(out, r.text);
  }
}

void AnswerPrinter::Add(control::Answer a, std::chrono::microseconds took) {
  ++count;
  // The first answer is always held back, paired with its time, until a second answer or Finish
  // decides how it is shown.
  if (count == 1) {
    first.emplace(std::move(a), took);
    return;
  }
  if (first) {
    print(first->first, first->second);
    first.reset();
  }
  print(a, took);
}

Error AnswerPrinter::Finish(const control::Summary& s) {
  // A lone answer to a call that targeted at most one agent is rendered without a label, and its
  // failure is the command's error.
  if (first && count == 1 && s.Targeted <= 1) {
    RenderedAnswer r = RenderAnswer(format, first->first, first->second, false);
    first.reset();
    if (r.failure) return r.failure;
    Print(out, r.text);
    return Error();
  }
  if (first) {
    print(first->first, first->second);
    first.reset();
  }
  if (count == 0 && s.Targeted == 0) return Error::New("no agent was asked");
  if (s.Answered == s.Targeted) return Error();
  // The error text is the summary itself, for example "3 targeted: 2 answered, 1 error, 0 timed
  // out, 0 disconnected".
  return Error::New(SummaryLine(s));
}

}  // namespace opsagent::console
