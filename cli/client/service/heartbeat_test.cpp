#include "cli/client/service/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pkg/logger/log.h"
#include "pkg/sync/mutex.h"

namespace opsagent::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every Notify; optionally holds the first call or fails them all.
class FakeClient final : public RPCClient {
 public:
  Error Notify(const sync::StopToken& stop, const std::string& method, json::Any params) override {
    EXPECT_FALSE(stop.native().stop_possible()) << "heartbeats use the root token";
    std::chrono::nanoseconds hold;
    {
      sync::MutexLock lock(&mu_);
      beats_.push_back(Beat{Clock::now(), method, json::Marshal(params).value});
      hold = beats_.size() == 1 ? holdFirst_ : 0ns;
    }
    std::this_thread::sleep_for(hold);
    return fail_;
  }

  struct Beat {
    Clock::time_point at;
    std::string method;
    std::string params;
  };
  std::vector<Beat> Beats() {
    sync::MutexLock lock(&mu_);
    return beats_;
  }

  std::chrono::nanoseconds holdFirst_ = 0ns;  // set before Start
  Error fail_;                                // set before Start

 private:
  sync::Mutex mu_;
  std::vector<Beat> beats_ GUARDED_BY(mu_);
};

std::thread RunLoop(std::shared_ptr<HeartbeatService> hb) {
  return std::thread([hb] { hb->Start(); });
}

TEST(HeartbeatTest, FirstBeatAfterOneIntervalWithTheRecord) {
  auto client = std::make_shared<FakeClient>();
  auto hb = NewHeartbeatService(client, "cli-client-1", 150ms);
  auto start = Clock::now();
  std::thread loop = RunLoop(hb);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(client->Beats().empty()) << "no beat at start";
  std::this_thread::sleep_for(280ms);
  hb->Stop();
  loop.join();
  auto beats = client->Beats();
  ASSERT_GE(beats.size(), 2u);
  EXPECT_GE(beats[0].at - start, 150ms);
  EXPECT_EQ(beats[0].method, "system.heartbeat");
  long now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_EQ(beats[0].params.rfind(R"({"timestamp":)", 0), 0u);
  long ts = std::stol(beats[0].params.substr(13));
  EXPECT_LE(now - ts, 2);
  EXPECT_EQ(beats[0].params,
            R"({"timestamp":)" + std::to_string(ts) + R"(,"client_id":"cli-client-1","load":0})");
}

TEST(HeartbeatTest, TicksMissedDuringASlowBeatCollapseIntoOne) {
  auto client = std::make_shared<FakeClient>();
  client->holdFirst_ = 500ms;  // the beat at 200 ms returns at 700 ms
  auto hb = NewHeartbeatService(client, "id", 200ms);
  auto start = Clock::now();
  std::thread loop = RunLoop(hb);
  std::this_thread::sleep_for(900ms);
  hb->Stop();
  loop.join();
  auto beats = client->Beats();
  // 200 ms, then one collapsed tick right away at ~700 ms, then 800 ms.
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_LT(beats[1].at - start, 780ms);
  EXPECT_GE(beats[2].at - start, 800ms);
}

TEST(HeartbeatTest, StopWhileWaitingEndsTheLoopPromptlyAndErrorsAreLogged) {
  std::vector<std::string> lines;
  sync::Mutex mu;
  logger::ScopedSink sink([&](std::string_view l) {
    sync::MutexLock lock(&mu);
    lines.emplace_back(l.substr(20));
  });
  auto client = std::make_shared<FakeClient>();
  client->fail_ = Error::New("queue gone");
  auto hb = NewHeartbeatService(client, "id", 100ms);
  std::thread loop = RunLoop(hb);
  std::this_thread::sleep_for(150ms);
  auto stopAt = Clock::now();
  hb->Stop();
  loop.join();
  EXPECT_LT(Clock::now() - stopAt, 50ms);
  sync::MutexLock lock(&mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Sending heartbeat...\n");
  EXPECT_EQ(lines[1], "Failed to send heartbeat: queue gone\n");
}

}  // namespace
}  // namespace opsagent::service
