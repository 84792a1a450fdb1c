/*
 * Drives HandshakeRefusals on this thread with a fake clock, recording each line, address and
 * detail it says in `said`. The first test walks a refusal said at once, a quiet period, a flood
 * summarized once a period, and the return to lines said at once. The second checks that a summary
 * lists distinct reasons in the order first seen, with counts and a first address each, names at
 * most kMaxReasons, and counts the rest together.
 */
#include "server/transport/handshake_refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/testing/fake_clock.h"

namespace opsagent::server {
namespace {

using namespace std::chrono_literals;

// The loop is this thread: the test runs what is due with Poke.
class RefusalsTest : public ::testing::Test {
 protected:
  // Periods end only here: time moves, then Poke runs the deadlines now due.
  void Advance(std::chrono::nanoseconds d) {
    clock->Advance(d);
    deadlines.Poke();
  }

  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  // Declared before `refusals`, so it is built first and destroyed last; `refusals` keeps a
  // pointer to it.
  DeadlineQueue deadlines{clock};
  struct Said {
    std::string Line, Addr, Detail;
  };
  std::vector<Said> said;
  HandshakeRefusals refusals{
      &deadlines, 1s,
      [this](const std::string& line, const std::string& addr, const std::string& detail) {
        said.push_back(Said{line, addr, detail});
      }};
};

TEST_F(RefusalsTest, ARareRefusalIsSaidAtOnceAFloodOnceASecond) {
  refusals.Note("10.0.0.1:1", "tls handshake: wrong version number");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].Line,
            "connection from 10.0.0.1:1 refused: tls handshake: wrong version number");
  EXPECT_EQ(said[0].Addr, "10.0.0.1:1");
  EXPECT_EQ(said[0].Detail, "tls handshake: wrong version number");
  // A quiet second: the next is said at once too.
  Advance(1s);
  EXPECT_EQ(said.size(), 1u);
  Advance(5s);
  // No period is pending, so this is said at once and starts a period from this moment.
  refusals.Note("10.0.0.2:2", "tls handshake not done within 10s");
  ASSERT_EQ(said.size(), 2u);
  // Many in the next second: counted, and said in one line when it ends.
  for (int i = 0; i < 657; ++i) {
    refusals.Note("10.0.0.3:" + std::to_string(i),
                  "tls handshake: peer did not return a certificate");
  }
  EXPECT_EQ(said.size(), 2u);
  Advance(999ms);
  EXPECT_EQ(said.size(), 2u);
  Advance(1ms);
  ASSERT_EQ(said.size(), 3u);
  const std::string summary =
      "refused 657 TLS handshakes in the last second: peer did not return a certificate, e.g. "
      "10.0.0.3:0";
  EXPECT_EQ(said[2].Line, summary);
  EXPECT_EQ(said[2].Addr, "");
  EXPECT_EQ(said[2].Detail, summary);
  // The flood goes on: still one line a second, never one at once.
  refusals.Note("10.0.0.4:4", "tls handshake not done within 10s");
  EXPECT_EQ(said.size(), 3u);
  Advance(1s);
  ASSERT_EQ(said.size(), 4u);
  // A total of 1 makes the singular form; stripping "tls handshake" and the space leaves "not done
  // within 10s".
  EXPECT_EQ(said[3].Line,
            "refused 1 TLS handshake in the last second: not done within 10s, e.g. 10.0.0.4:4");
  // It ends: a quiet second, and the next is said at once again.
  Advance(1s);
  EXPECT_EQ(said.size(), 4u);
  // The quiet period scheduled nothing, so this is said at once again.
  refusals.Note("10.0.0.5:5", "tls handshake: unexpected eof while reading");
  ASSERT_EQ(said.size(), 5u);
  EXPECT_EQ(said[4].Addr, "10.0.0.5:5");
}

TEST_F(RefusalsTest, ASummaryNamesEachReasonWithItsCountUpToABound) {
  // Said at once and opening the period, so it is not among the nine counted.
  refusals.Note("a:0", "tls handshake: first");
  const struct {
    const char* Addr;
    const char* Why;
  } notes[] = {
      {"a:1", "tls handshake: wrong version number"},
      {"a:2", "tls handshake: wrong version number"},
      {"a:3", "tls handshake not done within 10s"},
      {"a:4", "tls handshake: wrong version number"},
      {"a:5", "tls handshake: agent certificate: certificate has expired"},
      {"a:6", "tls handshake: no shared cipher"},
      {"a:7", "tls handshake: unexpected eof while reading"},
      {"a:8", "tls handshake: no shared cipher"},
      {"a:9", "tls handshake: the agent closed the connection"},
  };
  // Trace: the four entries are "wrong version number" (a:1, 3), "not done within 10s" (a:3, 1),
  // "agent certificate…" (a:5, 1) and "no shared cipher" (a:6, 2); a:7 and a:9 find the list full
  // and become 2 others.
  for (const auto& n : notes) refusals.Note(n.Addr, n.Why);
  Advance(1s);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1].Line,
            "refused 9 TLS handshakes in the last second: 3 wrong version number, e.g. a:1; 1 not "
            "done within 10s, e.g. a:3; 1 agent certificate: certificate has expired, e.g. a:5; 2 "
            "no shared cipher, e.g. a:6; 2 for other reasons");
}

}  // namespace
}  // namespace opsagent::server
