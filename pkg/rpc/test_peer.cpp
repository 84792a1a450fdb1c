/*
 * Gives tests the server's end of an AF_UNIX socket pair and records every line the loggers emit.
 * TestPeer keeps one end for the test and holds the other until TakeConnEnd hands it over.
 * LogCapture's sink appends each raw line under mu_. Lines and Records then split the stored lines
 * by whether they start with '{': the rest are plain lines with a time stamp, and those are JSON
 * records.
 */
#include "pkg/rpc/test_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "pkg/json/value.h"

namespace opsagent::rpc::testing {

namespace {

std::pair<int, int> SocketPair() {
  int fds[2];
  // Tests cannot run without the pair, so a failure aborts instead of returning.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

}  // namespace

TestPeer::TestPeer() : TestPeer(SocketPair()) {}

TestPeer::TestPeer(std::pair<int, int> fds) : peer_(fds.first), connFd_(fds.second) {}

TestPeer::~TestPeer() {
  // Closes the connection's end only if TakeConnEnd has not handed it over.
  if (connFd_ >= 0) ::close(connFd_);
}

int TestPeer::TakeConnEnd() {
  int fd = connFd_;
  connFd_ = -1;
  return fd;
}

LogCapture::LogCapture()
    : sink_([this](std::string_view line) {
        // The sink may run on any logging thread, so the append takes the same lock as the
        // readers.
        std::lock_guard<std::mutex> lock(mu_);
        raw_.emplace_back(line);
      }) {}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  for (const std::string& line : raw_) {
    if (line.starts_with("{")) continue;
    // "2024/03/05 14:07:09 " comes first.
    EXPECT_GE(line.size(), 21u) << line;
    // A plain line needs the 20-byte time stamp plus a line feed to leave a message, even an empty
    // one.
    if (line.size() < 21) continue;
    // Skips the 20-byte stamp and drops the final line feed: a 26-byte line gives the 5 bytes from
    // index 20 to 24.
    lines.push_back(line.substr(20, line.size() - 21));
  }
  return lines;
}

std::vector<LogRecord> LogCapture::Records() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LogRecord> records;
  for (const std::string& line : raw_) {
    if (!line.starts_with("{")) continue;
    auto [v, err] = json::ParseAll(line);
    EXPECT_FALSE(err) << line;
    if (err) continue;
    const json::Value* level = v.Find("level");
    // Every record is expected at level ERROR, but one at another level is still returned after
    // the failure is reported.
    EXPECT_TRUE(level != nullptr && level->kind() == json::Value::Kind::kString &&
                level->string_value() == "ERROR")
        << line;
    LogRecord r;
    if (const json::Value* msg = v.Find("msg")) r.msg = msg->string_value();
    if (const json::Value* e = v.Find("error")) r.error = e->string_value();
    records.push_back(std::move(r));
  }
  return records;
}

bool LogCapture::WaitFor(size_t n) {
  // Polls every millisecond and counts plain lines and records together; false once kWait passes
  // without n lines.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (raw_.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace opsagent::rpc::testing
