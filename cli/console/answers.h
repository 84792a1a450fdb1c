// What a command shows of the agents' answers to one call: for one agent,
// its result as a table or text, or its failure as the command's error; for
// several, each one labelled with its agent and every failure on a line of
// its own. Results are decoded and written anew, never passed through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "cli/console/command.h"
#include "cli/console/control/control.h"
#include "pkg/errors/error.h"

namespace opsagent::console {

struct AnswerFormat {
  CommandKind Kind = CommandKind::kPing;  // ping, osinfo or scan
  bool JSON = false;
  bool Sockets = false;
  // The agents' deadline, for "did not answer within".
  std::chrono::nanoseconds Timeout{0};
  size_t Width = 0;  // of the terminal; 0: no limit
};

// One answer made text: what to print, or why the agent failed. `several`
// labels the output with the agent for a call that went to several.
struct RenderedAnswer {
  std::string text;
  Error failure;
};
RenderedAnswer RenderAnswer(const AnswerFormat& f, const control::Answer& a,
                            std::chrono::microseconds took, bool several);

// "3 targeted: 1 answered, 1 error, 1 timed out, 0 disconnected".
std::string SummaryLine(const control::Summary& s);

// Prints the answers of one call as they come. It holds back the first one
// until a second one or the summary shows whether there are several. Used
// by one thread.
class AnswerPrinter {
 public:
  AnswerPrinter(AnswerFormat format, std::FILE* out,
                std::function<void(const std::string&)> problem)
      : format(std::move(format)), out(out), problem(std::move(problem)) {}

  // One agent's outcome; `took` since the call started.
  void Add(control::Answer a, std::chrono::microseconds took);
  // The call's end. Fails with the one agent's failure, or with the summary
  // line when several were asked and not all of them answered.
  Error Finish(const control::Summary& s);

 private:
  void print(const control::Answer& a, std::chrono::microseconds took);

  const AnswerFormat format;
  std::FILE* const out;
  const std::function<void(const std::string&)> problem;
  // The first answer while it is the only one.
  std::optional<std::pair<control::Answer, std::chrono::microseconds>> first;
  size_t count = 0;
};

}  // namespace opsagent::console
