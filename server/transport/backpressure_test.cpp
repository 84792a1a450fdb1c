// A caller that reads slowly or not at all: the server holds back the
// agents of its calls instead of buffering their answers, lets them go as
// the caller takes what waits, keeps the call's deadline, and drops a
// caller that takes nothing for too long.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/transport/server_fixture.h"

namespace opsagent::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr size_t kAgents = 8;
constexpr size_t kPause = 64 * 1024;
// Each answer is larger than all the kernel takes for a caller that reads
// nothing (its socket's send buffer, some 200 KiB, may take a few hundred
// KiB in all, depending on how the writes were cut), so that once a caller
// is held back, what waits for it stays above the resume mark: a hold never
// ends by itself and starts again later, with a later stall time.
constexpr size_t kAnswerBytes = 1024 * 1024;

// Reads the answers of a call and its summary.
struct Read {
  size_t Answers = 0, Results = 0, TimedOut = 0;
  std::string Summary;
};
Read ReadCall(testing::Peer& c) {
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

class BackPressureTest : public ServerTest {
 protected:
  void SetUp() override {
    Options o;
    o.Limits.ControlPauseBytes = kPause;
    o.Limits.ControlResumeBytes = kPause / 4;
    o.Limits.ControlStallTimeout = 10s;
    // One answer read at a time: an answer begun is read to its end even
    // when its caller is held back, and so all eight would be, begun at once.
    o.Limits.BodiesInFlight = kAnswerBytes + 1024;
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
    const std::string result = ScanResult(std::string(kAnswerBytes, 'x'));
    for (auto& a : agents) {
      Received r = ReadRequest(a->ReadBody().value_or(""));
      ASSERT_EQ(r.Method, "process.scan");
      Answer(*a, r.ID, result);
    }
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

// Large answers of many agents at once, to a caller that reads them late.
class LargeAnswersTest : public ServerTest {
 protected:
  static std::string Reply(int64_t id) {
    return R"({"id":)" + std::to_string(id) + R"(,"result":)" +
           ScanResult(std::string(kAnswerBytes, 'x')) + "}";
  }

  // Starts the server (with room for `room` bytes of large bodies at once
  // and a caller held back past `pause` bytes, when not 0), kAgents agents
  // and a caller, and calls process.scan on every agent; `frames` holds
  // each agent's answer.
  void StartCall(size_t room = 0, size_t pause = 0) {
    Options o;
    if (room != 0) o.Limits.BodiesInFlight = room;
    if (pause != 0) {
      o.Limits.ControlPauseBytes = pause;
      o.Limits.ControlResumeBytes = pause / 4;
    }
    StartServer(o);
    for (size_t i = 0; i < kAgents; ++i) agents.push_back(Agent("a" + std::to_string(i)));
    c = Control();
    Request(*c, 1, "agents.call",
            R"({"targets":{"all":true},"method":"process.scan","params":{"rule":{"pids":[1]}},)"
            R"("timeout_ms":60000})");
    for (auto& a : agents) {
      Received r = ReadRequest(a->ReadBody().value_or(""));
      EXPECT_EQ(r.Method, "process.scan");
      EXPECT_LT(r.ID, 10);  // as long as Reply(1)
      frames.push_back(testing::Frame(Reply(r.ID)));
    }
  }

  std::vector<std::unique_ptr<testing::Peer>> agents;
  std::unique_ptr<testing::Peer> c;
  std::vector<std::string> frames;
};

TEST_F(LargeAnswersTest, WhatHasBeenSentToACallerIsLetGo) {
  StartCall();
  for (size_t i = 0; i < kAgents; ++i) agents[i]->Write(frames[i]);
  // Most answers wait for the caller, which has not read yet.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return server->Snapshot().ControlBacklog > kAgents / 2 * kAnswerBytes; }));
  // It takes them one by one while more wait: each frame written gives its
  // buffers back at once, not when the queue runs dry.
  const size_t start = server->Snapshot().ControlBacklog;
  for (size_t i = 0; i < kAgents / 2; ++i) {
    ASSERT_TRUE(c->ReadBody().has_value());
    for (int look = 0; look < 20; ++look) {
      Server::Counts s = server->Snapshot();
      // A buffer grown by doubling holds less than twice its bytes.
      ASSERT_LE(s.ControlQueueBuffers, 2 * s.ControlBacklog + 64) << "after answer " << i + 1;
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_LT(server->Snapshot().ControlBacklog, start);  // frames were written meanwhile
  Read r = ReadCall(*c);
  EXPECT_EQ(r.Results + kAgents / 2, kAgents);
}

// The server reads as many large bodies at once as its budget has room
// for; the others wait, their bytes in the kernel, and are read in turn.
TEST_F(LargeAnswersTest, WaitForRoomAndAreReadInTurn) {
  const size_t body = Reply(1).size();
  StartCall(2 * body);
  // Half of each answer, one agent after another: the first two take the
  // room, the others wait.
  const size_t half = frames[0].size() / 2;
  for (size_t i = 0; i < kAgents; ++i) {
    agents[i]->Write(std::string_view(frames[i]).substr(0, half));
    if (i < 2) {
      ASSERT_TRUE(
          testing::WaitUntil([&] { return server->Snapshot().BodyRoom == (i + 1) * body; }));
    }
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().BodiesWaiting == kAgents - 2; }));
  EXPECT_EQ(server->Snapshot().BodyRoom, 2 * body);
  for (size_t i = 0; i < kAgents; ++i) agents[i]->Write(std::string_view(frames[i]).substr(half));
  Read r = ReadCall(*c);
  EXPECT_EQ(r.Results, kAgents);
  EXPECT_THAT(r.Summary, HasSubstr(R"("targeted":8,"answered":8,)"));
  Server::Counts after = server->Snapshot();
  EXPECT_EQ(after.BodyRoom, 0u);
  EXPECT_EQ(after.BodiesWaiting, 0u);
}

// A caller held back holds back no one else: the bodies its agents had
// taken room for are read to their end, and the room goes to the others.
TEST_F(LargeAnswersTest, AHeldBackCallerKeepsNoRoomFromTheOthers) {
  const size_t body = Reply(1).size();
  StartCall(3 * body, kPause);
  // Two answers begin and take room; the others go whole through the room
  // left, to a caller that reads nothing, until an answer no longer fits
  // in the kernel for it and it is held back.
  const size_t half = frames[0].size() / 2;
  for (size_t i = 0; i < 2; ++i) agents[i]->Write(std::string_view(frames[i]).substr(0, half));
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().BodyRoom == 2 * body; }));
  for (size_t i = 2; i < kAgents; ++i) agents[i]->Write(frames[i]);
  ASSERT_TRUE(testing::WaitUntil([&] {
    Server::Counts s = server->Snapshot();
    return s.PausedAgents > 0 && s.ControlBacklog >= kAnswerBytes;
  }));
  // The two read on to the end of their answers and give their room back.
  for (size_t i = 0; i < 2; ++i) agents[i]->Write(std::string_view(frames[i]).substr(half));
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().BodyRoom == 0; }))
      << server->Snapshot().BodyRoom << " bytes of room still taken";
  // Another caller's large answer is read at once.
  auto other = Agent("b0");
  auto c2 = Control();
  Request(*c2, 2, "agents.call",
          R"({"targets":{"hosts":["b0"]},"method":"process.scan","timeout_ms":60000})");
  Received asked = ReadRequest(other->ReadBody().value_or(""));
  ASSERT_EQ(asked.Method, "process.scan");
  other->Write(testing::Frame(Reply(asked.ID)));
  Read second = ReadCall(*c2);
  EXPECT_EQ(second.Results, 1u);
  EXPECT_THAT(second.Summary, HasSubstr(R"("targeted":1,"answered":1,)"));
  // The first caller, reading at last, has every answer.
  Read first = ReadCall(*c);
  EXPECT_EQ(first.Results, kAgents);
  EXPECT_EQ(server->Snapshot().BodyRoom, 0u);
}

// Waiting for room is no way round the frame's deadline: agents that send
// half a large answer and stall are all cut at it, those that took room and
// those that wait alike, and the room goes back.
TEST_F(LargeAnswersTest, AFrameWaitingForRoomIsStillCutAtItsDeadline) {
  const size_t body = Reply(1).size();
  StartCall(2 * body);
  for (size_t i = 0; i < kAgents; ++i)
    agents[i]->Write(std::string_view(frames[i]).substr(0, 1000));
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().BodiesWaiting == kAgents - 2; }));
  size_t lines = log.Lines().size();
  Advance(29s);
  EXPECT_EQ(server->Snapshot().Agents, kAgents) << "cut before its time";
  Advance(1s);
  Read r = ReadCall(*c);
  EXPECT_EQ(r.Answers, kAgents);
  EXPECT_THAT(r.Summary,
              HasSubstr(R"("targeted":8,"answered":0,"errors":0,"timed_out":0,"disconnected":8)"));
  EXPECT_TRUE(log.WaitFor(lines + kAgents));
  size_t cut = 0;
  for (const std::string& l : log.Lines()) {
    cut += l.find("dropped: no complete frame within 30s of its first byte") != std::string::npos;
  }
  EXPECT_EQ(cut, kAgents);
  Server::Counts after = server->Snapshot();
  EXPECT_EQ(after.BodyRoom, 0u);
  EXPECT_EQ(after.BodiesWaiting, 0u);
}

}  // namespace
}  // namespace opsagent::server

namespace opsagent::server {
namespace {

// One caller's pace is its own: while a caller is held back, another
// caller's requests to the same agents are answered at once (the answers
// ahead of them on the agents' connections are read into the slow caller's
// queue, within its bound), and a caller that does not catch up is cut,
// however much it takes meanwhile.
class SlowCallerTest : public ServerTest {
 protected:
  void Start(size_t agentCount, size_t room, size_t heldBytes = 0, size_t pause = kPause) {
    Options o;
    o.Limits.ControlPauseBytes = pause;
    o.Limits.ControlResumeBytes = kPause / 4;
    o.Limits.BodiesInFlight = room;
    if (heldBytes != 0) o.Limits.ControlHeldBytes = heldBytes;
    StartServer(o);
    for (size_t i = 0; i < agentCount; ++i) agents.push_back(Agent("a" + std::to_string(i)));
  }

  // Caller `a` scans every agent, each answering at once with a large
  // result; returns once some agents are held back for it.
  void SlowScan(testing::Peer& a) {
    Request(a, 1, "agents.call",
            R"({"targets":{"all":true},"method":"process.scan","params":{"rule":{"pids":[1]}},)"
            R"("timeout_ms":600000})");
    const std::string result = ScanResult(std::string(kAnswerBytes, 'x'));
    for (auto& agent : agents) {
      Received r = ReadRequest(agent->ReadBody().value_or(""));
      ASSERT_EQ(r.Method, "process.scan");
      Answer(*agent, r.ID, result);
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().PausedAgents > 0; }));
  }

  // Caller `b` pings every agent; each agent answers as soon as it is asked.
  Read Ping(testing::Peer& b, int id) {
    Request(b, id, "agents.call",
            R"({"targets":{"all":true},"method":"ping","timeout_ms":600000})");
    for (auto& agent : agents) {
      // An agent's heartbeats may come back to it never: only requests do.
      Received r = ReadRequest(agent->ReadBody().value_or(""));
      EXPECT_EQ(r.Method, "ping");
      Answer(*agent, r.ID, R"("pong")");
    }
    return ReadCall(b);
  }

  // Agents whose last heartbeat the server has recorded.
  size_t HeartbeatsRecorded() {
    auto c = Control();
    std::string list = Ask(*c, 99, "agents.list");
    size_t n = 0;
    for (size_t at = 0; (at = list.find(R"("last_heartbeat":{)", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  }

  std::vector<std::unique_ptr<testing::Peer>> agents;
};

// The other caller's pings, however the slow one behaves, are answered
// without the clock moving at all: nothing waits for a deadline.
TEST_F(SlowCallerTest, AnotherCallersPingIsAnsweredWhateverTheSlowOneDoes) {
  enum class Slow { kNeverReads, kReadsALittle, kVanishes };
  for (Slow slow : {Slow::kNeverReads, Slow::kReadsALittle, Slow::kVanishes}) {
    SCOPED_TRACE(static_cast<int>(slow));
    Start(kAgents, kAnswerBytes + 1024);
    auto a = Control();
    SlowScan(*a);
    size_t held = server->Snapshot().PausedAgents;
    // What the slow caller has read of its first answer, and that answer's
    // length with its head.
    std::string begun;
    size_t first = 0;
    if (slow == Slow::kReadsALittle) {
      begun = a->ReadExactly(4096);
      size_t end = begun.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      first = end + 4 + std::stoul(begun.substr(begun.find(':') + 1));
    }
    if (slow == Slow::kVanishes) {
      a->Close();
      ASSERT_TRUE(testing::WaitUntil([&] { return server->Snapshot().ControlClients == 0; }));
    }
    auto b = Control();
    for (int round = 1; round <= 2; ++round) {
      Read r = Ping(*b, round);
      EXPECT_EQ(r.Results, kAgents) << held << " agents were held back";
      EXPECT_THAT(r.Summary, HasSubstr(R"("targeted":8,"answered":8,)"));
    }
    if (slow != Slow::kVanishes) {
      // The slow caller's answers read for the other's sake wait for it,
      // every one, within its bound.
      EXPECT_EQ(server->Snapshot().ControlClients, 2u);
      size_t done = 0;
      if (!begun.empty()) {
        begun += a->ReadExactly(first - begun.size());
        done = begun.find(R"("result":)") != std::string::npos ? 1 : 0;
      }
      Read mine = ReadCall(*a);
      EXPECT_EQ(done + mine.Results, kAgents);
      EXPECT_THAT(mine.Summary, HasSubstr(R"("targeted":8,"answered":8,)"));
    }
    EXPECT_EQ(server->Snapshot().PausedAgents, 0u);
    b.reset();
    a.reset();
    agents.clear();
    server->Stop();
    server.reset();
  }
}

// What a caller held back cannot take stays within its bound: the answers
// past it are that agent's error for it, counted in its summary; the other
// caller has all its answers.
TEST_F(SlowCallerTest, AnswersPastTheHeldBackCallersBoundAreItsErrors) {
  const size_t bound = 3 * kAnswerBytes;
  Start(kAgents, kAnswerBytes + 1024, bound);
  auto a = Control();
  SlowScan(*a);
  auto b = Control();
  Read r = Ping(*b, 1);
  EXPECT_EQ(r.Results, kAgents);
  Server::Counts s = server->Snapshot();
  EXPECT_LE(s.ControlBacklog, bound + 64 * 1024) << "the slow caller holds more than its bound";
  EXPECT_EQ(s.PausedAgents, 0u);
  // It reads at last: an outcome for every agent, those that did not fit
  // said so.
  size_t results = 0, refused = 0;
  std::string summary;
  while (auto body = a->ReadBody()) {
    if (body->find(R"("method":"agents.answer")") == std::string::npos) {
      summary = *body;
      break;
    }
    results += body->find(R"("result":)") != std::string::npos ? 1 : 0;
    refused +=
        body->find(R"("code":-32002,"message":"the caller reads too slowly)") != std::string::npos
            ? 1
            : 0;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(results + refused, kAgents);
  EXPECT_THAT(summary, HasSubstr(R"("answered":)" + std::to_string(results) + R"(,"errors":)" +
                                 std::to_string(refused) + ","));
}

// A caller that takes a whole answer every ten seconds but never catches
// up is cut at the stall time all the same, and the agents held back for it
// are read again: their heartbeats are no later than that.
TEST_F(SlowCallerTest, ATricklingCallerIsCutAtTheStallTimeAndItsAgentsReadAgain) {
  constexpr size_t kMany = 12;
  // Held back only once five answers wait, so that the three it takes (each
  // lets the server write about one socket buffer) never bring it back
  // under the resume mark, however many answers were read before the hold.
  Start(kMany, 4 * kAnswerBytes + 4096, 0, 5 * kAnswerBytes);
  auto a = Control();
  SlowScan(*a);
  for (auto& agent : agents) {
    agent->WriteFrame(
        R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1,"client_id":"c","load":0}})");
  }
  size_t lines = log.Lines().size();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->ReadBody().has_value());  // one whole answer
    Advance(i < 2 ? 10s : 9s);
  }
  EXPECT_EQ(server->Snapshot().ControlClients, 1u) << "cut before its time";
  Advance(1s);
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().ControlClients == 0; }));
  ASSERT_TRUE(log.WaitFor(lines + 1));
  EXPECT_THAT(log.Lines().back(),
              ::testing::MatchesRegex("control connection dropped: it took only [0-9]+ bytes "
                                      "within 30s, and [0-9]+ still wait for it \\(more than "
                                      "16384\\)"));
  EXPECT_TRUE(testing::WaitUntil([&] { return HeartbeatsRecorded() == kMany; }));
  EXPECT_EQ(server->Snapshot().PausedAgents, 0u);
}

}  // namespace
}  // namespace opsagent::server
