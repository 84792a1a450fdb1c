/*
 * Collects every line the loggers write, through a sink, into a mutex-guarded list. Plain messages
 * (lines not starting with "{") and structured records (JSON lines) are derived from that list on
 * each call. The counting and waiting helpers poll these views through WaitUntil until their
 * condition holds or the timeout passes.
 */
#include "pkg/testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/json/value.h"

namespace opsagent::testing {

// The sink calls add on whatever thread logs, which is why add takes the lock.
LogCapture::LogCapture() : sink([this](std::string_view line) { add(line); }) {}

void LogCapture::add(std::string_view line) {
  sync::MutexLock lock(&mu);
  raw.emplace_back(line);
}

std::vector<std::string> LogCapture::Raw() {
  sync::MutexLock lock(&mu);
  return raw;
}

std::vector<std::string> LogCapture::Lines() {
  sync::MutexLock lock(&mu);
  std::vector<std::string> lines;
  for (const std::string& line : raw) {
    // JSON lines come from the structured logger and are left to Records.
    if (line.starts_with("{")) continue;
    // "2024/03/05 14:07:09 " comes first.
    EXPECT_GE(line.size(), 21u) << line;
    if (line.size() < 21) continue;
    // Drops the 20-character time stamp and the final line feed: "2024/03/05 14:07:09 hi\n" has 23
    // characters and gives substr(20, 2) = "hi".
    lines.push_back(line.substr(20, line.size() - 21));
  }
  return lines;
}

std::vector<LogRecord> LogCapture::Records() {
  sync::MutexLock lock(&mu);
  std::vector<LogRecord> records;
  for (const std::string& line : raw) {
    if (!line.starts_with("{")) continue;
    auto [v, err] = json::ParseAll(line);
    EXPECT_FALSE(err) << line;
    if (err) continue;
    const json::Value* level = v.Find("level");
    // A record of another level fails the test but is still returned.
    EXPECT_TRUE(level != nullptr && level->GetKind() == json::Value::Kind::kString &&
                level->StringValue() == "ERROR")
        << line;
    LogRecord r;
    // A missing msg leaves Msg empty; a missing error leaves Error unset.
    if (const json::Value* msg = v.Find("msg")) r.Msg = msg->StringValue();
    if (const json::Value* e = v.Find("error")) r.Error = e->StringValue();
    records.push_back(std::move(r));
  }
  return records;
}

bool LogCapture::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        sync::MutexLock lock(&mu);
        return raw.size() >= n;
      },
      timeout);
}

int LogCapture::Count(const std::string& line) {
  // Lines takes the lock itself, so Count must not be called with mu held; WaitLine polls through
  // it.
  std::vector<std::string> lines = Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

bool LogCapture::WaitLine(const std::string& line, int count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Count(line) >= count; }, timeout);
}

}  // namespace opsagent::testing
