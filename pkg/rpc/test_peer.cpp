#include "pkg/rpc/test_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "pkg/json/value.h"

namespace opsagent::rpc::testing {

TestPeer::TestPeer() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  fd_ = fds[0];
  connFd_ = fds[1];
}

TestPeer::~TestPeer() {
  Close();
  if (connFd_ >= 0) ::close(connFd_);
}

int TestPeer::TakeConnEnd() {
  int fd = connFd_;
  connFd_ = -1;
  return fd;
}

void TestPeer::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "write to the connection failed, errno " << errno;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TestPeer::WriteFrame(std::string_view body) {
  Write("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

bool TestPeer::readMore(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::string TestPeer::ReadFrame() {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The agent writes no header but the length.
      const std::string prefix = "Content-Length: ";
      size_t length = std::strtoul(pending_.c_str() + prefix.size(), nullptr, 10);
      size_t total = end + 4 + length;
      if (pending_.size() >= total) {
        std::string frame = pending_.substr(0, total);
        pending_.erase(0, total);
        return frame;
      }
    }
    if (!readMore(deadline)) return "";
  }
}

std::string TestPeer::ReadBody() {
  std::string frame = ReadFrame();
  size_t end = frame.find("\r\n\r\n");
  return end == std::string::npos ? "" : frame.substr(end + 4);
}

std::string TestPeer::ReadExactly(size_t n) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (pending_.size() < n && readMore(deadline)) {
  }
  std::string got = pending_.substr(0, n);
  pending_.erase(0, got.size());
  return got;
}

std::optional<std::string> TestPeer::ReadToEnd() {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

void TestPeer::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
void TestPeer::ShutdownRead() { ::shutdown(fd_, SHUT_RD); }

void TestPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LogCapture::LogCapture()
    : sink_([this](std::string_view line) {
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
    if (line.size() < 21) continue;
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
