// Captures what the agent logs, for tests that check the log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/log.h"
#include "pkg/sync/mutex.h"
#include "pkg/testing/wait.h"

namespace opsagent::testing {

// One record of the structured logger.
struct LogRecord {
  std::string Msg;
  std::optional<std::string> Error;  // the attached error, when present
};

// Takes both loggers' output for the life of the object; captures must not
// overlap. Safe to use from any thread.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line of both loggers as written, line feed included.
  std::vector<std::string> Raw() EXCLUDES(mu);
  // The line logger's messages, without time stamp and line feed.
  std::vector<std::string> Lines() EXCLUDES(mu);
  // The structured logger's records; each must be an error-level record.
  std::vector<LogRecord> Records() EXCLUDES(mu);
  // How many times the message `line` has been logged.
  int Count(const std::string& line) EXCLUDES(mu);
  // Waits until at least `n` lines and records in all have arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = kWait) EXCLUDES(mu);
  // Waits until the message `line` has been logged `count` times.
  bool WaitLine(const std::string& line, int count = 1, std::chrono::milliseconds timeout = kWait)
      EXCLUDES(mu);

 private:
  void add(std::string_view line) EXCLUDES(mu);

  sync::Mutex mu;
  std::vector<std::string> raw GUARDED_BY(mu);  // every line as written
  // Last, so that it is released first and the sink never sees a dead capture.
  logger::ScopedSink sink;
};

}  // namespace opsagent::testing
