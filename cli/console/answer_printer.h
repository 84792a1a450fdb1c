// What a command shows of the agents' answers to one call. Asked of one
// agent: its result as a table or text, or its failure as the command's
// error. Asked of several: every answer as it comes, one table for all with
// the agent's HOST first (or one JSON text per agent), every failure on a
// line of its own, and then the summary. Results are decoded and written
// anew, never passed through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cli/console/command.h"
#include "cli/console/table.h"
#include "pkg/control/control.h"
#include "pkg/errors/error.h"

namespace opsagent::console {

struct AnswerFormat {
  CommandKind Kind = CommandKind::kPing;  // ping, osinfo or scan
  bool JSON = false;
  bool Sockets = false;
  // The agents' deadline, for "did not answer within".
  std::chrono::nanoseconds Timeout{0};
  size_t Width = 0;  // of the terminal; 0: no limit
  // The target set may name several agents: answers are shown as several
  // from the first one (otherwise from a second one, should it come).
  bool Several = false;
  // Host names, in lower case, that several connected agents share: their
  // HOST cells carry the id too.
  std::set<std::string> SharedNames;
  // Cells the HOST column starts with.
  size_t HostWidth = 0;
};

// Where the answers go: results to `Out`, one line per failed agent to
// `Problem`, the summary line to `Summary`, and any other remark that is no
// answer ("no process matched") to `Remark`.
struct AnswerSinks {
  std::FILE* Out = stdout;
  std::function<void(const std::string&)> Problem = [](const std::string&) {};
  std::function<void(const std::string&)> Summary = [](const std::string&) {};
  std::function<void(const std::string&)> Remark = [](const std::string&) {};
};

// One answer made text: what to print, or why the agent failed. A scan
// that found nothing has no text (NothingFound says so). `several` labels
// the output with the agent for a call that went to several.
struct RenderedAnswer {
  std::string Text;
  Error Failure;
};
RenderedAnswer RenderAnswer(const AnswerFormat& f, const control::Answer& a,
                            std::chrono::microseconds took, bool several);
// The failure of an answer for `who` that could not be read: "agent 3 (web1)
// sent an unreadable answer: WHY".
Error UnreadableAnswer(const control::Answer& who, const Error& why);

// What a scan that found no rows says, as a remark: "no process matched",
// "no sockets".
std::string NothingFound(const AnswerFormat& f);

// "3 targeted: 1 answered, 1 error, 1 timed out, 0 disconnected".
std::string SummaryLine(const control::Summary& s);

// `s` with ASCII letters in lower case, as host names are compared.
std::string LowerASCII(std::string_view s);

// What a command asked of several agents ends with when not every one of
// them answered: the summary saying so has been shown already.
const Error& ErrNotAllAnswered();

// Prints the answers of one call as they come. Asked of one agent, it holds
// back the first answer until a second one or the summary shows whether
// there are several. Each answer stands alone: one that cannot be shown is
// that agent's failure, counted among the errors, and the answers after it
// are shown all the same. Used by one thread.
class AnswerPrinter {
 public:
  AnswerPrinter(AnswerFormat format, AnswerSinks sinks);

  // One agent's outcome; `took` since the call started.
  void Add(control::Answer a, std::chrono::microseconds took);
  // An answer that could not be read (`why`), for the agent `who` names as
  // far as it could be read (control::ParseAnswerAgent).
  void AddUnreadable(control::Answer who, const Error& why, std::chrono::microseconds took);
  // The call's end. Fails with the one agent's failure; for several, with
  // ErrNotAllAnswered() when not all of them answered, or when the answers
  // do not account for every agent the summary counts. The summary shown
  // counts the answers as they were shown: an answer that could not be, an
  // error.
  Error Finish(const control::Summary& s);

 private:
  struct Pending {
    control::Answer A;
    std::chrono::microseconds Took{0};
    Error Unreadable;  // the answer itself could not be read
  };
  void print(const Pending& p);
  void printJSON(control::Answer a, const std::string& decoded, const Error& unreadable);
  std::string hostCell(const control::Answer& a);
  void addRows(const control::Answer& a, std::vector<std::vector<std::string>> rows);
  void add(Pending p);

  AnswerFormat format;
  const AnswerSinks sinks;
  // The first answer while it is the only one.
  std::optional<Pending> first;
  size_t count = 0;
  // The answers as they were shown.
  control::Summary shown;
  // Host names (lower case) seen in this call, with the id of the first.
  std::map<std::string, int64_t> seen;
  std::unique_ptr<TableStream> table;
  bool mismatch = false;  // a host was marked as not its certificate's
};

}  // namespace opsagent::console
