/*
 * Test side of a socket connection. Peer owns one descriptor and keeps received but unreturned
 * bytes in pending; ReadFrame and ReadExactly consume pending first and refill it through
 * readMore, all against one steady-clock deadline fixed at the start of the call. A frame is a
 * "Content-Length: N" header ended by a blank line, then N bytes. The Dial helpers connect new
 * sockets and wrap them in a Peer; PairedPeer creates a socket pair and holds the other end until
 * TakeConnEnd hands it out.
 */
#include "pkg/testing/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace opsagent::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Remaining time is recomputed on each pass, so a poll interrupted by a signal does not stretch
// the wait beyond the deadline; false on timeout or on a poll error other than EINTR.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Zero milliseconds left still polls once without blocking, so input already waiting is seen.
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string Frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

Peer::~Peer() { Close(); }

void Peer::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Peer::Write(std::string_view bytes) {
  if (int err = TryWrite(bytes)) {
    ADD_FAILURE() << "write to the peer's connection failed, errno " << err;
  }
}

int Peer::TryWrite(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising SIGPIPE,
    // which would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that takes no bytes is reported as EPIPE so the loop cannot spin on it.
    if (n <= 0) return n < 0 ? errno : EPIPE;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Appends one read of up to 4096 bytes; false on timeout, end of stream or error, with pending
// left as it was.
bool Peer::readMore(Clock::time_point deadline) {
  for (;;) {
    if (!WaitReadable(fd, deadline)) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> Peer::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // A frame is whole once the header's terminating blank line is found and pending holds the
    // whole body after it; otherwise read more and look again.
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = pending.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and a header without it counts as an empty body.
      // For "Content-Length: 5\r\n\r\nhello": end is 17, len 5, total 17 + 4 + 5 = 26.
      size_t len = at < end ? std::strtoul(pending.c_str() + at + 16, nullptr, 10) : 0;
      size_t total = end + 4 + len;
      if (pending.size() >= total) {
        std::string frame = pending.substr(0, total);
        pending.erase(0, total);
        return frame;
      }
    }
    if (!readMore(deadline)) return std::nullopt;
  }
}

std::optional<std::string> Peer::ReadBody(std::chrono::milliseconds timeout) {
  auto frame = ReadFrame(timeout);
  if (!frame) return std::nullopt;
  // ReadFrame only returns a frame that contains the terminator, so find cannot fail here.
  return frame->substr(frame->find("\r\n\r\n") + 4);
}

std::string Peer::ReadExactly(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Reads until n bytes are buffered or readMore gives up, then returns at most n bytes.
  while (pending.size() < n && readMore(deadline)) {
  }
  std::string got = pending.substr(0, n);
  pending.erase(0, got.size());
  return got;
}

std::optional<std::string> Peer::ReadToEnd(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // On timeout the bytes read so far stay in pending for a later read.
    if (!WaitReadable(fd, deadline)) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or a read error ends the loop; the result includes bytes left over from
    // earlier reads.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  std::string all = std::move(pending);
  // A moved-from string is valid but unspecified, so it is cleared to leave pending empty.
  pending.clear();
  return all;
}

void Peer::ShutdownWrite() { ::shutdown(fd, SHUT_WR); }
void Peer::ShutdownRead() { ::shutdown(fd, SHUT_RD); }

bool Peer::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!WaitReadable(fd, deadline)) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR and EAGAIN are retried; end of stream or any other error counts as closed, and the
    // bytes read are dropped.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

std::unique_ptr<Peer> DialLoopback(uint16_t port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer size is set before connect, so it is in effect from the handshake on.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
      << "connect 127.0.0.1:" << port << ": errno " << errno;
  return std::make_unique<Peer>(fd);
}

std::unique_ptr<Peer> DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof a.sun_path) << path;
  // Copies at most sizeof sun_path - 1 bytes, so the zeroed last byte stays as the terminator; a
  // longer path has already failed the test.
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
      << "connect " << path << ": errno " << errno;
  return std::make_unique<Peer>(fd);
}

PairedPeer::Pair PairedPeer::newPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  // fds[0] becomes this Peer's descriptor and fds[1] is kept as connFd.
  return {fds[0], fds[1]};
}

PairedPeer::~PairedPeer() {
  // The Peer base closes this side's end; here only the other end is closed, and only when it was
  // never taken.
  if (connFd >= 0) ::close(connFd);
}

int PairedPeer::TakeConnEnd() {
  int fd = connFd;
  connFd = -1;
  return fd;
}

}  // namespace opsagent::testing
