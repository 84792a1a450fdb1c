/*
 * Tests both loggers by capturing their lines. It checks the line logger's local-time prefix and
 * line feed, its time formatting in a fixed zone, and that concurrent lines arrive whole. It also
 * checks the structured logger's JSON record with and without an attached error.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/log.h"
#include "pkg/testing/log_capture.h"

namespace opsagent::logger {
namespace {

using testing::LogCapture;

TEST(LineLoggerTest, PrefixesLocalTimeAndEndsWithLineFeed) {
  LogCapture cap;
  Print("Connected to server");
  auto lines = cap.Raw();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Connected to server\n)")))
      << lines[0];
}

TEST(LineLoggerTest, FormatsLocalTimeWithTwoDigitFields) {
  // Setting TZ for the whole process and calling tzset makes localtime_r use UTC, so the epoch
  // seconds map to fixed fields. The zero case checks the padding of month, day and time.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLocalTime(1709647629), "2024/03/05 14:07:09");
  EXPECT_EQ(FormatLocalTime(0), "1970/01/01 00:00:00");
}

TEST(LineLoggerTest, LinesFromManyThreadsStayWhole) {
  LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        Print("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = cap.Raw();
  // 8 threads of 200 lines each give 1600 lines. Every captured entry must match one whole line,
  // 19 characters of time included, so no two writes interleaved.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    ASSERT_TRUE(std::regex_match(l, std::regex(R"(.{19} thread \d line \d+\n)"))) << l;
  }
}

TEST(StructuredLoggerTest, OneJsonObjectPerRecordWithAttachedError) {
  LogCapture cap;
  global_logger.Error("Failed to reply success: ", Error::New("connection is closed"));
  // This record has no attached error, so its object must end right after msg. The newline, the
  // quotes and < > must all appear escaped.
  global_logger.Error("Panic in handler for x: boom\nStack: <\"trace\">");
  auto lines = cap.Raw();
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
