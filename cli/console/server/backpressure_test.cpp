// A caller that reads slowly or not at all: the server holds back the
// agents of its calls instead of buffering their answers, lets them go as
// the caller takes what waits, keeps the call's deadline, and drops a
// caller that takes nothing for too long.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/console/server/server_fixture.h"

namespace opsagent::console::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr size_t kAgents = 8;
constexpr size_t kPause = 64 * 1024;
// Each answer is larger than what the kernel holds for the caller divided
// by the agents, so that the caller's queue passes kPause.
constexpr size_t kAnswerBytes = 200 * 1024;

class BackPressureTest : public ServerTest {
 protected:
  void SetUp() override {
    Options o;
    o.Bounds.ControlPauseBytes = kPause;
    o.Bounds.ControlResumeBytes = kPause / 4;
    o.Bounds.ControlStallTimeout = 10s;
    StartServer(o);
    for (size_t i = 0; i < kAgents; ++i) agents.push_back(Agent("a" + std::to_string(i)));
  }

  // Starts a scan of every agent on `c`, and has each agent answer it with
  // a large result at once.
  void CallAndAnswer(testing::Peer& c, int id, int timeoutMs) {
    Request(c, id, "agents.call",
            R"({"targets":{"all":true},"method":"process.scan","params":{"rule":{"pids":[1]}},)"
            R"("timeout_ms":)" +
                std::to_string(timeoutMs) + "}");
    const std::string result =
        R"({"processes":[{"pid":1,"name":")" + std::string(kAnswerBytes, 'x') + R"("}]})";
    for (auto& a : agents) {
      Received r = ReadRequest(a->ReadBody().value_or(""));
      ASSERT_EQ(r.Method, "process.scan");
      Answer(*a, r.ID, result);
    }
  }

  // Reads the answers of a call and its summary.
  struct Read {
    size_t Answers = 0, Results = 0, TimedOut = 0;
    std::string Summary;
  };
  static Read ReadCall(testing::Peer& c) {
    Read r;
    while (auto body = c.ReadBody()) {
      if (body->find(R"("method":"agents.answer")") == std::string::npos) {
        r.Summary = *body;
        break;
      }
      ++r.Answers;
      r.Results += body->find(R"("result":)") != std::string::npos ? 1 : 0;
      r.TimedOut += body->find(R"("timed_out":true)") != std::string::npos ? 1 : 0;
    }
    return r;
  }

  std::vector<std::unique_ptr<testing::Peer>> agents;
};

TEST_F(BackPressureTest, AStalledCallerHoldsBackItsAgentsUntilItReads) {
  auto c = Control();
  CallAndAnswer(*c, 1, 60000);
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().PausedAgents > 0; }));
  // Far from every answer waits in the server: past the bound only what
  // reads already in progress completed; the rest waits in the kernel.
  Server::Counts held = server->Snapshot();
  EXPECT_LT(held.ControlBacklog, (kAgents - 2) * kAnswerBytes);
  Advance(9s);  // less than the stall time
  EXPECT_EQ(server->Snapshot().ControlClients, 1u);
  // Once it reads, every answer comes, and the agents are read again.
  Read r = ReadCall(*c);
  EXPECT_EQ(r.Answers, kAgents);
  EXPECT_EQ(r.Results, kAgents);
  EXPECT_THAT(r.Summary, HasSubstr(R"("targeted":8,"answered":8,)"));
  EXPECT_EQ(server->Snapshot().PausedAgents, 0u);
}

TEST_F(BackPressureTest, TheDeadlineHoldsWhileTheAgentsAreHeldBack) {
  auto c = Control();
  CallAndAnswer(*c, 1, 5000);
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().PausedAgents > 0; }));
  size_t paused = server->Snapshot().PausedAgents;
  Advance(5s);
  // The agents still held back are timed out, every one accounted for.
  EXPECT_EQ(server->Snapshot().PausedAgents, 0u);
  Read r = ReadCall(*c);
  EXPECT_EQ(r.Answers, kAgents);
  EXPECT_EQ(r.TimedOut, paused);
  EXPECT_EQ(r.Results + r.TimedOut, kAgents);
  EXPECT_THAT(r.Summary, HasSubstr(R"("timed_out":)" + std::to_string(paused)));
}

TEST_F(BackPressureTest, ACallerThatTakesNothingIsDroppedAndItsCallCancelled) {
  auto c = Control();
  CallAndAnswer(*c, 1, 60000);
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().PausedAgents > 0; }));
  size_t lines = log.Lines().size();
  Advance(10s);
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().ControlClients == 0; }));
  EXPECT_TRUE(log.WaitFor(lines + 1));
  EXPECT_THAT(log.Lines().back(),
              ::testing::MatchesRegex("control connection dropped: it took none of the [0-9]+ "
                                      "bytes waiting for it within 10s"));
  Server::Counts after = server->Snapshot();
  EXPECT_EQ(after.PausedAgents, 0u);
  EXPECT_EQ(after.Agents, kAgents);
  // The agents' late answers are read and dropped; they answer the next
  // caller.
  auto c2 = Control();
  Request(*c2, 2, "agents.call", R"({"targets":{"all":true},"method":"ping"})");
  for (auto& a : agents) {
    Received r = ReadRequest(a->ReadBody().value_or(""));
    ASSERT_EQ(r.Method, "ping");
    Answer(*a, r.ID, R"("pong")");
  }
  Read r = ReadCall(*c2);
  EXPECT_EQ(r.Results, kAgents);
  EXPECT_THAT(r.Summary, HasSubstr(R"("targeted":8,"answered":8,)"));
}

}  // namespace
}  // namespace opsagent::console::server
