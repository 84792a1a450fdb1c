// The plain stream ended from several threads at once: closes and shutdowns
// racing a blocked read and a blocked write, over socket pairs.
#include "pkg/rpc/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace opsagent::rpc {
namespace {

// One socket pair: the stream over one end, the other end held open (so
// that nothing but the stream's own ending can wake its read).
struct StreamPair {
  int Peer = -1;
  int StreamFd = -1;
  std::unique_ptr<FdStream> Stream;

  StreamPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Peer = fds[0];
    StreamFd = fds[1];
    Stream = std::make_unique<FdStream>(StreamFd);
  }
  ~StreamPair() { ::close(Peer); }
};

// Each case ends the stream by these steps, each on a thread of its own, all
// started while a read (and in some cases a write) may be blocked.
struct Case {
  const char* Name;
  std::vector<std::function<void(Stream&)>> Steps;
};

void ShutdownStep(Stream& s) { EXPECT_FALSE(s.Shutdown()); }
void CloseStep(Stream& s) { s.Close(); }

const Case kCases[] = {
    {"close alone", {CloseStep}},
    {"shutdown and close", {ShutdownStep, CloseStep}},
    {"two shutdowns and two closes", {ShutdownStep, CloseStep, ShutdownStep, CloseStep}},
};

// A blocked read wakes at the end of the stream, or fails as closed when
// the close came first; every step returns; the descriptor is closed once
// every thread is done, and later reads and writes fail as closed. Many
// rounds vary the order in which the threads meet.
TEST(FdStreamTest, CloseRacesShutdownAndABlockedRead) {
  constexpr int kRounds = 200;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    for (int round = 0; round < kRounds; ++round) {
      StreamPair pair;
      Result<size_t> read;
      std::thread reader([&] {
        char b[16];
        read = pair.Stream->Read(b, sizeof b);
      });
      std::vector<std::thread> enders;
      for (const auto& step : c.Steps) enders.emplace_back([&] { step(*pair.Stream); });
      for (auto& t : enders) t.join();
      reader.join();
      EXPECT_EQ(read.Value, 0u);
      if (read.Err) {
        EXPECT_EQ(read.Err.Message(), "read: stream is closed");
      }
      // The stream's descriptor is closed, and the peer sees the end.
      errno = 0;
      EXPECT_EQ(::fcntl(pair.StreamFd, F_GETFD), -1);
      EXPECT_EQ(errno, EBADF);
      char b[1];
      EXPECT_EQ(::read(pair.Peer, b, 1), 0);
      if (HasFailure()) return;
    }
    StreamPair pair;
    pair.Stream->Close();
    char b[1];
    EXPECT_EQ(pair.Stream->Read(b, 1).Err.Message(), "read: stream is closed");
    EXPECT_EQ(pair.Stream->Write("x").Message(), "write: stream is closed");
    EXPECT_FALSE(pair.Stream->Shutdown());
  }
}

// A write blocked on a full socket fails when another thread closes the
// stream.
TEST(FdStreamTest, CloseEndsABlockedWrite) {
  StreamPair pair;
  Error written;
  std::thread writer([&] { written = pair.Stream->Write(std::string(8 << 20, 'x')); });
  std::thread closer([&] { pair.Stream->Close(); });
  closer.join();
  writer.join();
  EXPECT_TRUE(written);
}

}  // namespace
}  // namespace opsagent::rpc
