#include "cli/client/service/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/testing/fake_clock.h"
#include "pkg/testing/log_capture.h"
#include "pkg/testing/wait.h"

namespace opsagent::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Records every Notify with the clock's time; optionally holds the first call
// (sleeping on the clock) or fails them all.
class FakeClient final : public RPCClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeClock> time) : clock(std::move(time)) {}

  Error Notify(const sync::StopToken& stop, const std::string& method, json::Any params) override {
    EXPECT_FALSE(stop.native().stop_possible()) << "heartbeats use the root token";
    std::chrono::nanoseconds hold;
    {
      sync::MutexLock lock(&mu);
      beats.push_back(Beat{clock->Now(), method, json::Marshal(params).Value});
      hold = beats.size() == 1 ? HoldFirst : 0ns;
    }
    clock->Sleep(hold);
    return Fail;
  }

  struct Beat {
    sync::Clock::TimePoint At;
    std::string Method;
    std::string Params;
  };
  std::vector<Beat> Beats() {
    sync::MutexLock lock(&mu);
    return beats;
  }

  std::chrono::nanoseconds HoldFirst = 0ns;  // set before Start
  Error Fail;                                // set before Start

 private:
  const std::shared_ptr<FakeClock> clock;
  sync::Mutex mu;
  std::vector<Beat> beats GUARDED_BY(mu);
};

class HeartbeatTest : public ::testing::Test {
 protected:
  // Runs the beat loop of `service` on a thread of its own.
  void RunLoop(std::shared_ptr<HeartbeatService> service) {
    hb = service;
    loop = std::thread([this, service] {
      service->Start();
      ended.Fire();
    });
  }
  // Runs the loop of `service` while `d` passes on the clock, then stops it;
  // the beats it handed over.
  std::vector<FakeClient::Beat> BeatsDuring(std::shared_ptr<HeartbeatService> service,
                                            std::chrono::nanoseconds d) {
    RunLoop(service);
    EXPECT_TRUE(clock->Run(d));
    service->Stop();
    EXPECT_TRUE(WaitEnded());
    return client->Beats();
  }
  // True once the loop has returned.
  bool WaitEnded() {
    bool returned = ended.WaitFor(testing::kWait);
    if (loop.joinable()) loop.join();
    return returned;
  }
  // A test that failed half-way still ends its loop.
  ~HeartbeatTest() override {
    if (!loop.joinable()) return;
    hb->Stop();
    clock->Advance(24h);
    loop.join();
  }

  testing::LogCapture log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(clock);

 private:
  std::shared_ptr<HeartbeatService> hb;
  std::thread loop;
  sync::Event ended;
};

TEST_F(HeartbeatTest, FirstBeatAfterOneIntervalWithTheRecord) {
  auto heartbeat = NewHeartbeatService(client, "cli-client-1", 150ms, clock);
  auto start = clock->Now();
  RunLoop(heartbeat);
  ASSERT_TRUE(clock->Run(100ms));
  EXPECT_TRUE(client->Beats().empty()) << "no beat at start";
  ASSERT_TRUE(clock->Run(280ms));
  heartbeat->Stop();
  ASSERT_TRUE(WaitEnded());
  auto beats = client->Beats();
  ASSERT_GE(beats.size(), 2u);
  EXPECT_GE(beats[0].At - start, 150ms);
  EXPECT_EQ(beats[0].At - start, 150ms);
  EXPECT_EQ(beats[1].At - start, 300ms);
  EXPECT_EQ(beats[0].Method, "system.heartbeat");
  long now =
      std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch()).count();
  EXPECT_EQ(beats[0].Params.rfind(R"({"timestamp":)", 0), 0u);
  long ts = std::stol(beats[0].Params.substr(13));
  EXPECT_LE(now - ts, 2);
  EXPECT_EQ(beats[0].Params,
            R"({"timestamp":)" + std::to_string(ts) + R"(,"client_id":"cli-client-1","load":0})");
}

// The agent's own settings: a beat every 5 s, stamped with the wall clock's
// whole seconds at the moment it is built.
TEST_F(HeartbeatTest, BeatsEveryIntervalStampedWithWholeSecondsOfTheWallClock) {
  clock = std::make_shared<FakeClock>(FakeClock::WallTime(1700000000s + 900ms));
  client = std::make_shared<FakeClient>(clock);
  auto heartbeat = NewHeartbeatService(client, "cli-client-1", 5s, clock);
  std::vector<std::string> params;
  for (const auto& beat : BeatsDuring(heartbeat, 15s)) params.push_back(beat.Params);
  EXPECT_EQ(params, (std::vector<std::string>{
                        R"({"timestamp":1700000005,"client_id":"cli-client-1","load":0})",
                        R"({"timestamp":1700000010,"client_id":"cli-client-1","load":0})",
                        R"({"timestamp":1700000015,"client_id":"cli-client-1","load":0})",
                    }));
}

TEST_F(HeartbeatTest, TicksMissedDuringASlowBeatCollapseIntoOne) {
  client->HoldFirst = 500ms;  // the beat at 200 ms returns at 700 ms
  auto heartbeat = NewHeartbeatService(client, "id", 200ms, clock);
  auto start = clock->Now();
  auto beats = BeatsDuring(heartbeat, 900ms);
  // 200 ms, then one collapsed tick right away at ~700 ms, then 800 ms.
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_LT(beats[1].At - start, 780ms);
  EXPECT_GE(beats[2].At - start, 800ms);
  EXPECT_EQ(beats[0].At - start, 200ms);
  EXPECT_EQ(beats[1].At - start, 700ms);
  EXPECT_EQ(beats[2].At - start, 800ms);
}

TEST_F(HeartbeatTest, StopWhileWaitingEndsTheLoopPromptlyAndErrorsAreLogged) {
  client->Fail = Error::New("queue gone");
  auto heartbeat = NewHeartbeatService(client, "id", 100ms, clock);
  RunLoop(heartbeat);
  ASSERT_TRUE(clock->Run(150ms));
  heartbeat->Stop();
  // The loop ends while the clock stands still, before the tick at 200 ms.
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(clock->Waiters(), 0u);
  EXPECT_EQ(client->Beats().size(), 1u);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Sending heartbeat...");
  EXPECT_EQ(lines[1], "Failed to send heartbeat: queue gone");
}

}  // namespace
}  // namespace opsagent::service
