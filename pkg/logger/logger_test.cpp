#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/log.h"
#include "pkg/sync/mutex.h"

namespace opsagent::logger {
namespace {

class Capture {
 public:
  Capture() : sink_([this](std::string_view line) { Add(line); }) {}
  std::vector<std::string> Lines() {
    sync::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  void Add(std::string_view line) {
    sync::MutexLock lock(&mu_);
    lines_.emplace_back(line);
  }
  sync::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  ScopedSink sink_;
};

TEST(LineLoggerTest, PrefixesLocalTimeAndEndsWithLineFeed) {
  Capture cap;
  Print("Connected to server");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Connected to server\n)")))
      << lines[0];
}

TEST(LineLoggerTest, FormatsLocalTimeWithTwoDigitFields) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLocalTime(1709647629), "2024/03/05 14:07:09");
  EXPECT_EQ(FormatLocalTime(0), "1970/01/01 00:00:00");
}

TEST(LineLoggerTest, LinesFromManyThreadsStayWhole) {
  Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        Print("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    ASSERT_TRUE(std::regex_match(l, std::regex(R"(.{19} thread \d line \d+\n)"))) << l;
  }
}

TEST(StructuredLoggerTest, OneJsonObjectPerRecordWithAttachedError) {
  Capture cap;
  global_logger.Error("Failed to reply success: ", Error::New("connection is closed"));
  global_logger.Error("Panic in handler for x: boom\nStack: <\"trace\">");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d","level":"ERROR","msg":"Failed to reply success: ","error":"connection is closed"\}\n)re")))
      << lines[0];
  EXPECT_NE(lines[1].find(R"("msg":"Panic in handler for x: boom\nStack: \u003c\"trace\"\u003e"})"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace opsagent::logger
