/*
 * Turns the answers to one call into output. DecodeResult parses a result according to the command
 * kind and yields re-encoded JSON, text for people and table rows. RenderAnswer makes one answer
 * into text or into the agent's failure. AnswerPrinter feeds each answer through add, which holds
 * back the first one unless the format says several. print counts each answer into `shown` and
 * writes a JSON line, a failure to the Problem sink, or rows to a TableStream whose columns come
 * from SeveralColumns. Finish either renders the held lone answer, or checks the answer count
 * against the server's summary and reports the summary.
 */
#include "cli/console/answer_printer.h"

#include <algorithm>
#include <utility>

#include "cli/console/text.h"
#include "cli/console/view.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"
#include "pkg/strutil/strutil.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::console {
namespace {

// Error code written into a JSON answer when its result, or the whole answer, could not be
// decoded.
constexpr int64_t kUnreadableResult = -32603;

// Flushing after each write makes every answer appear as it arrives, not when the buffer fills.
void Print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Uses the Encode overload for T, so output is always written anew from the parsed value and never
// copied from the agent's bytes.
template <typename T>
std::string Reencode(const T& value) {
  json::Writer w;
  Encode(w, value);
  return w.Take();
}

// The result decoded: as JSON written anew, as text for people, and as rows
// of a table of several agents' (without the HOST cell).
struct Decoded {
  std::string JSON, Text;
  std::vector<std::vector<std::string>> Rows;
};

// OS info gives one row of four cells, and any other kind gives one row of answer and time. A scan
// gives ScanRows or SocketRows, which may be empty. Any JSON value is accepted for kinds other
// than OS info and scan.
Result<Decoded> DecodeResult(const AnswerFormat& f, const std::string& label,
                             const std::string& result, std::chrono::microseconds took) {
  switch (f.Kind) {
    case CommandKind::kOSInfo: {
      auto [os, err] = protocol::ParseOSInfoResponse(result);
      if (err) return {Decoded(), err};
      return {{Reencode(os),
               OSInfoText(os),
               {{Printable(os.Hostname), Printable(os.OS), Printable(os.Arch),
                 std::to_string(os.CPUs)}}},
              Error()};
    }
    case CommandKind::kScan: {
      auto [scan, err] = protocol::ParseScanResponse(result);
      if (err) return {Decoded(), err};
      return {{Reencode(scan), f.Sockets ? SocketsTable(scan, f.Width) : ScanTable(scan, f.Width),
               f.Sockets ? SocketRows(scan) : ScanRows(scan)},
              Error()};
    }
    default: {
      auto [v, err] = json::ParseAll(result);
      if (err) return {Decoded(), err};
      std::string text = Reencode(v);
      // Only the JSON string "pong" gets the "pong from LABEL in TIME" form. Any other value is
      // shown as its re-encoded JSON after "LABEL answered".
      bool pong = v.GetKind() == json::Value::Kind::kString && v.StringValue() == "pong";
      std::string time = timeutil::FormatDuration(took);
      return {{text,
               pong ? "pong from " + label + " in " + time + "\n"
                    : label + " answered " + Printable(text) + "\n",
               {{pong ? "pong" : Printable(text), time}}},
              Error()};
    }
  }
}

// The cells of each row must line up with these columns. HOST is put first because addRows puts
// the host cell at the front of every row.
std::vector<Column> SeveralColumns(const AnswerFormat& f) {
  std::vector<Column> columns;
  switch (f.Kind) {
    case CommandKind::kOSInfo:
      columns = {{"HOSTNAME"}, {"OS"}, {"ARCH"}, {"CPUS", false}};
      break;
    case CommandKind::kScan:
      columns = f.Sockets ? SocketColumns() : ScanColumns();
      break;
    default:
      columns = {{"ANSWER", true, true}, {"TIME", false}};
  }
  columns.insert(columns.begin(), Column{"HOST", true, true});
  return columns;
}

}  // namespace

std::string NothingFound(const AnswerFormat& f) {
  return f.Sockets ? "no sockets" : "no process matched";
}

// Each byte goes through strutil::LowerASCII separately, so multi-byte characters are not split or
// joined.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = strutil::LowerASCII(c);
  return out;
}

// The checks run in order: error code, then timeout, then disconnection. An answer that carries
// several of these is reported only by the first.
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
  // An answer that has no result is decoded as the text null.
  auto [d, err] = DecodeResult(f, label, a.Result.value_or("null"), took);
  if (err)
    return {"", Error::New(label + " sent an unreadable result: " + Printable(err.Message()))};
  // For several agents in JSON, the whole answer object is printed, one line per agent, with its
  // result replaced by the re-encoded JSON.
  if (f.JSON && several) {
    control::Answer copy = a;
    copy.Result = d.JSON;
    return {control::ToJSON(copy) + "\n", Error()};
  }
  if (f.JSON) return {d.JSON + "\n", Error()};
  // A scan with no rows returns empty text; Finish turns that into the NothingFound remark.
  if (f.Kind == CommandKind::kScan && d.Rows.empty()) return {"", Error()};
  // A label line heads each agent's text when there are several; ping text already names the
  // agent.
  if (several && f.Kind != CommandKind::kPing) return {label + ":\n" + d.Text, Error()};
  return {d.Text, Error()};
}

Error UnreadableAnswer(const control::Answer& who, const Error& why) {
  // An id of 0 is taken to mean that the agent could not be read from the answer.
  std::string label =
      who.ID != 0 ? AgentLabel(who.ID, who.Host) : "an agent the server did not name";
  return Error::New(label + " sent an unreadable answer: " + Printable(why.Message()));
}

std::string SummaryLine(const control::Summary& s) {
  return std::to_string(s.Targeted) + " targeted: " + std::to_string(s.Answered) + " answered, " +
         std::to_string(s.Errors) + (s.Errors == 1 ? " error, " : " errors, ") +
         std::to_string(s.TimedOut) + " timed out, " + std::to_string(s.Disconnected) +
         " disconnected";
}

const Error& ErrNotAllAnswered() {
  // The error is allocated once and never freed, so the reference stays valid up to exit, and
  // every call returns the same object.
  static const Error& err = *new Error(Error::New("not every agent asked answered"));
  return err;
}

AnswerPrinter::AnswerPrinter(AnswerFormat f, AnswerSinks s)
    : format(std::move(f)), sinks(std::move(s)) {}

// The first id seen for each lower-cased name is recorded. A later, different id under that name
// adds the name to SharedNames, and from then on cells for that name carry the id. For example,
// agents 2 and 3 named "db" give "db" and then "db (3)", and later rows of agent 2 give "db (2)".
// An empty host gives "- (ID)". A certificate mismatch adds " !" and sets the flag that Finish
// reports.
std::string AnswerPrinter::hostCell(const control::Answer& a) {
  std::string name = LowerASCII(a.Host);
  auto [it, fresh] = seen.emplace(name, a.ID);
  if (!fresh && it->second != a.ID) format.SharedNames.insert(name);
  std::string cell = a.Host.empty() ? "-" : Printable(a.Host);
  if (format.SharedNames.count(name) != 0 || a.Host.empty()) {
    cell += " (" + std::to_string(a.ID) + ")";
  }
  if (a.NameMismatch) {
    cell += " !";
    mismatch = true;
  }
  return cell;
}

void AnswerPrinter::addRows(const control::Answer& a, std::vector<std::vector<std::string>> rows) {
  std::string host = hostCell(a);
  // The table is created on the first answer shown, even one with no rows. Finish uses Started to
  // tell whether any row was ever printed. Widen sets the HOST column's starting width.
  if (!table) {
    table = std::make_unique<TableStream>(SeveralColumns(format), format.Width);
    table->Widen(0, format.HostWidth);
  }
  for (auto& row : rows) row.insert(row.begin(), host);
  // A scan that matched nothing adds no rows and prints nothing.
  if (!rows.empty()) Print(sinks.Out, table->Add(rows));
}

// When the result could not be decoded, it is dropped and replaced by the error code and message.
// Otherwise the raw result is replaced by its re-encoded form.
void AnswerPrinter::printJSON(control::Answer a, const std::string& decoded,
                              const Error& unreadable) {
  if (unreadable) {
    a.Result.reset();
    a.ErrorCode = kUnreadableResult;
    a.ErrorMessage = "unreadable result: " + unreadable.Message();
  } else if (a.Result) {
    a.Result = decoded;
  }
  Print(sinks.Out, control::ToJSON(a) + "\n");
}

void AnswerPrinter::print(const Pending& p) {
  const control::Answer& a = p.A;
  // When the whole answer could not be read, it counts as an error. In JSON it is shown as an
  // answer holding only the id, the host and the error.
  if (p.Unreadable) {
    ++shown.Errors;
    if (format.JSON) {
      control::Answer e;
      e.ID = a.ID;
      e.Host = a.Host;
      e.ErrorCode = kUnreadableResult;
      e.ErrorMessage = "unreadable answer: " + p.Unreadable.Message();
      Print(sinks.Out, control::ToJSON(e) + "\n");
    } else {
      sinks.Problem(UnreadableAnswer(a, p.Unreadable).Message());
    }
    return;
  }
  // Only an answer that did not fail is decoded, so `d` stays empty for failures.
  bool failed = a.ErrorCode || a.TimedOut || a.Disconnected;
  Decoded d;
  Error unreadable;
  if (!failed) {
    auto [decoded, err] =
        DecodeResult(format, AgentLabel(a.ID, a.Host), a.Result.value_or("null"), p.Took);
    d = std::move(decoded);
    unreadable = err;
  }
  // Each answer is counted once, in this order: timed out, then disconnected, then an error code
  // or an unreadable result as an error, else as answered.
  if (a.TimedOut) {
    ++shown.TimedOut;
  } else if (a.Disconnected) {
    ++shown.Disconnected;
  } else if (failed || unreadable) {
    ++shown.Errors;
  } else {
    ++shown.Answered;
  }
  if (format.JSON) return printJSON(a, d.JSON, unreadable);
  if (failed || unreadable) {
    // Failures reuse RenderAnswer's message with several=true. The message is the same either way,
    // since failures return before that flag is used.
    RenderedAnswer r = RenderAnswer(format, a, p.Took, true);
    sinks.Problem(r.Failure.Message() +
                  (a.NameMismatch ? " (its certificate names another host)" : ""));
    return;
  }
  addRows(a, std::move(d.Rows));
}

void AnswerPrinter::Add(control::Answer a, std::chrono::microseconds took) {
  add(Pending{std::move(a), took, Error()});
}

void AnswerPrinter::AddUnreadable(control::Answer who, const Error& why,
                                  std::chrono::microseconds took) {
  add(Pending{std::move(who), took, why});
}

// Unless the format says several, the first answer is held back. A second answer prints the held
// one and then itself. With Several set, every answer prints at once.
void AnswerPrinter::add(Pending p) {
  ++count;
  if (count == 1 && !format.Several) {
    first.emplace(std::move(p));
    return;
  }
  if (first) {
    print(*first);
    first.reset();
  }
  print(p);
}

Error AnswerPrinter::Finish(const control::Summary& s) {
  // A lone held answer to a call that targeted at most one agent is shown as a single answer. Its
  // failure becomes the command's error, and empty text becomes the NothingFound remark.
  if (first && count == 1 && s.Targeted <= 1) {
    Pending only = std::move(*first);
    first.reset();
    if (only.Unreadable) return UnreadableAnswer(only.A, only.Unreadable);
    RenderedAnswer r = RenderAnswer(format, only.A, only.Took, false);
    if (r.Failure) return r.Failure;
    Print(sinks.Out, r.Text);
    if (r.Text.empty()) sinks.Remark(NothingFound(format));
    return Error();
  }
  if (first) {
    print(*first);
    first.reset();
  }
  // No answers for no targets is an error of its own, not an empty summary.
  if (count == 0 && s.Targeted == 0) return Error::New("no agent was asked");
  // For example, 3 targeted but 2 answers fails here, before any summary is shown.
  if (count != static_cast<size_t>(s.Targeted)) {
    return Error::New("the server counted " + std::to_string(s.Targeted) +
                      " agents asked but sent " + std::to_string(count) + " answers");
  }
  // Only Targeted is taken from the server; the other counts are the printer's own, made as
  // answers were shown.
  shown.Targeted = s.Targeted;
  if (format.JSON) {
    Print(sinks.Out, control::ToJSON(shown) + "\n");
  } else {
    // A scan in which some agent answered, but no table row was ever printed, found nothing
    // anywhere.
    if ((!table || !table->Started()) && shown.Answered > 0 && format.Kind == CommandKind::kScan) {
      sinks.Remark(NothingFound(format));
    }
    if (mismatch) sinks.Problem("hosts marked ! are not named in their certificates");
  }
  // The summary line is shown in text mode always, and in JSON mode only when some agent did not
  // answer.
  if (!format.JSON || shown.Answered != shown.Targeted) sinks.Summary(SummaryLine(shown));
  // For example, 3 targeted with 2 answered returns ErrNotAllAnswered, since the summary already
  // says why.
  return shown.Answered == shown.Targeted ? Error() : ErrNotAllAnswered();
}

}  // namespace opsagent::console
