// The line logger: every progress and retry message of the agent.
//
// Each message becomes one line on standard error,
//   2024/03/05 14:07:09 Connected to server
// the local date and time, one blank, the message and a line feed, written
// with a single write so that lines from several threads never mix. A line
// that cannot be written (a pipe whose reader has gone) is dropped; for that
// the process must ignore SIGPIPE, as the agent's entry does.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace opsagent::logger {

// Writes one line with the current local time. Safe to call from any thread.
void Print(std::string_view message);

// "YYYY/MM/DD HH:MM:SS" for a moment, in local time.
std::string FormatLocalTime(std::time_t t);

// Where finished lines go: by default one write(2) to standard error per
// line. Each call receives one whole line, line feed included.
using Sink = std::function<void(std::string_view line)>;

// Replaces the sink of both loggers for the life of the object (tests).
// Captures must not overlap; the sink must be safe to call from any thread.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;
};

// Hands one finished line to the current sink.
void WriteLine(std::string_view line);

}  // namespace opsagent::logger
