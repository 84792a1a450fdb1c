/*
 * Checks Events through a fake sink that records each delivered body and reports whatever backlog
 * the test sets. Expected notifications are spelled out as full JSON text, so field order and
 * content must match the encoder exactly. The fixture's Events holds a reference to its Limits, so
 * a bound changed before a call takes effect. Tests that shrink HistoryBytes build their own
 * Events, because the ring is sized at construction.
 */
#include "server/core/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::server {
namespace {

// A watcher's connection whose backlog the test sets.
class FakeSink : public EventSink {
 public:
  size_t WatcherBacklog() const override { return Backlog; }
  void Deliver(std::string_view body) override { Bodies.emplace_back(body); }

  size_t Backlog = 0;
  std::vector<std::string> Bodies;
};

// At and ID both derive from id, so EventBody can rebuild the same event's text from seq, id and
// host.
control::Event Connected(int64_t id, std::string host) {
  control::Event e;
  e.At = 1700000000000 + id;
  e.Kind = "connected";
  e.ID = id;
  e.Host = std::move(host);
  e.RemoteAddr = "127.0.0.1:4000";
  e.OS = "linux";
  e.Arch = "arm64";
  e.CPUs = 4;
  return e;
}

std::string EventBody(uint64_t seq, int64_t id, const std::string& host) {
  return R"({"jsonrpc":"2.0","method":"events.event","params":{"seq":)" + std::to_string(seq) +
         R"(,"at":)" + std::to_string(1700000000000 + id) + R"(,"kind":"connected","id":)" +
         std::to_string(id) + R"(,"host":")" + host +
         R"(","remote_addr":"127.0.0.1:4000","detail":"","os":"linux","arch":"arm64","cpus":4}})";
}

std::string DroppedBody(uint64_t n) {
  return R"({"jsonrpc":"2.0","method":"events.dropped","params":{"count":)" + std::to_string(n) +
         "}}";
}

class EventsTest : public ::testing::Test {
 protected:
  Limits limits;
  Events events{limits};
};

TEST_F(EventsTest, EveryWatcherGetsEveryEventNumbered) {
  FakeSink a, b;
  ASSERT_TRUE(events.Watch(&a, {}));
  events.Publish(Connected(1, "web1"));
  // b joins with no Since, so it gets nothing already published: only event 2 onward.
  ASSERT_TRUE(events.Watch(&b, {}));
  events.Publish(Connected(2, "web2"));
  EXPECT_EQ(a.Bodies, (std::vector<std::string>{EventBody(1, 1, "web1"), EventBody(2, 2, "web2")}));
  EXPECT_EQ(b.Bodies, std::vector<std::string>{EventBody(2, 2, "web2")});
  EXPECT_FALSE(events.Watch(&a, {}));  // once per sink
  events.Unwatch(&a);
  events.Publish(Connected(3, "web3"));
  // After Unwatch, a gets nothing more, while b has events 2 and 3.
  EXPECT_EQ(a.Bodies.size(), 2u);
  EXPECT_EQ(b.Bodies.size(), 2u);
}

TEST_F(EventsTest, HeartbeatsGoOnlyToThoseWhoAskedAndAreNeitherKeptNorNumbered) {
  FakeSink plain, hearing;
  ASSERT_TRUE(events.Watch(&plain, {}));
  ASSERT_TRUE(events.Watch(&hearing, {true, std::nullopt}));
  control::Event hb;
  hb.At = 5;
  hb.Kind = "heartbeat";
  hb.ID = 1;
  hb.Host = "web1";
  hb.ClientID = "cli-client-1";
  hb.Timestamp = 1700000000;
  for (int i = 0; i < 3; ++i) events.PublishHeartbeat(hb);
  EXPECT_TRUE(plain.Bodies.empty());
  ASSERT_EQ(hearing.Bodies.size(), 3u);
  // The expected heartbeat body carries seq 0 and the client_id and timestamp fields, and none of
  // the os, arch or cpus fields.
  EXPECT_EQ(
      hearing.Bodies[0],
      R"({"jsonrpc":"2.0","method":"events.event","params":{"seq":0,"at":5,"kind":"heartbeat","id":1,"host":"web1","remote_addr":"","detail":"","client_id":"cli-client-1","timestamp":1700000000}})");
  EXPECT_EQ(events.HistorySize(), 0u);
  EXPECT_EQ(events.LastSeq(), 0u);
}

TEST_F(EventsTest, TheHistoryIsBoundedInBytesAndHoldsNoRecords) {
  // Id and seq 1000 have the most digits of any event published here, so room for ten records of
  // this size holds ten of any of them.
  control::Event largest = Connected(1000, "web1");
  largest.Seq = 1000;
  limits.HistoryBytes = 10 * EventBytes(largest);
  Events bounded{limits};
  for (int i = 1; i <= 1000; ++i) bounded.Publish(Connected(i, "web1"));
  EXPECT_LE(bounded.HistoryBytes(), limits.HistoryBytes);
  size_t kept = bounded.HistorySize();
  EXPECT_GE(kept, 9u);  // the room left at the buffer's end may cost one
  EXPECT_LE(kept, 10u);
  EXPECT_EQ(bounded.LastSeq(), 1000u);
  // What is kept is the newest events, whole.
  FakeSink all;
  // Since 0 asks for everything. With 10 kept, the oldest is 991, so the count is 991 - 1 - 0 =
  // 990, followed by events 991 to 1000.
  ASSERT_TRUE(bounded.Watch(&all, {false, 0}));
  std::vector<std::string> want{DroppedBody(1000 - kept)};
  for (size_t i = 1001 - kept; i <= 1000; ++i) want.push_back(EventBody(i, i, "web1"));
  EXPECT_EQ(all.Bodies, want);
  // A long reason is cut, so an event stays small whatever a peer sent.
  control::Event e = Connected(1001, "web1");
  // A detail of 1 << 20 bytes is clipped to MaxEventDetail: its first MaxEventDetail minus 3
  // bytes, then "...", as the check below expects.
  e.Detail = std::string(1 << 20, 'x');
  bounded.Publish(e);
  EXPECT_LE(bounded.HistoryBytes(), limits.HistoryBytes);
  FakeSink late;
  ASSERT_TRUE(bounded.Watch(&late, {false, 1000}));
  ASSERT_EQ(late.Bodies.size(), 1u);
  EXPECT_NE(
      late.Bodies[0].find("\"detail\":\"" + std::string(limits.MaxEventDetail - 3, 'x') + "...\""),
      std::string::npos);
}

TEST_F(EventsTest, ReplaySinceTellsWhatTheHistoryNoLongerHolds) {
  control::Event one = Connected(1, "web1");
  one.Seq = 1;
  limits.HistoryBytes = 3 * EventBytes(one);
  Events bounded{limits};
  // Events 1 to 5 all have one-digit ids and numbers, so each takes the same bytes as event one.
  for (int i = 1; i <= 5; ++i) bounded.Publish(Connected(i, "web1"));  // keeps 3, 4, 5
  FakeSink from1, from3, now;
  ASSERT_TRUE(bounded.Watch(&from1, {false, 1}));
  ASSERT_TRUE(bounded.Watch(&from3, {false, 3}));
  ASSERT_TRUE(bounded.Watch(&now, {false, std::nullopt}));
  // For from1, 1 + 1 < 3, so the count 1 (event 2) comes before events 3, 4 and 5. For from3, 3 +
  // 1 is not below 3, so no count is sent.
  EXPECT_EQ(from1.Bodies,
            (std::vector<std::string>{DroppedBody(1), EventBody(3, 3, "web1"),
                                      EventBody(4, 4, "web1"), EventBody(5, 5, "web1")}));
  EXPECT_EQ(from3.Bodies,
            (std::vector<std::string>{EventBody(4, 4, "web1"), EventBody(5, 5, "web1")}));
  EXPECT_TRUE(now.Bodies.empty());
}

TEST_F(EventsTest, AWatcherThatFallsBehindMissesEventsAndIsToldHowMany) {
  FakeSink slow;
  ASSERT_TRUE(events.Watch(&slow, {}));
  events.Publish(Connected(1, "a"));
  // Over the bound, events 2 to 6 are counted instead of delivered, so Missed becomes 5.
  slow.Backlog = limits.WatcherBacklog + 1;
  for (int i = 2; i <= 6; ++i) events.Publish(Connected(i, "a"));
  EXPECT_EQ(slow.Bodies.size(), 1u);
  events.Drained(&slow);  // still over its bound: nothing yet
  EXPECT_EQ(slow.Bodies.size(), 1u);
  slow.Backlog = 0;
  events.Drained(&slow);
  EXPECT_EQ(slow.Bodies, (std::vector<std::string>{EventBody(1, 1, "a"), DroppedBody(5)}));
  events.Publish(Connected(7, "a"));
  EXPECT_EQ(slow.Bodies.back(), EventBody(7, 7, "a"));
  events.Drained(&slow);  // nothing missed: nothing told
  EXPECT_EQ(slow.Bodies.size(), 3u);
}

TEST_F(EventsTest, WatchersAreBounded) {
  // Takes effect on the fixture's events because Events reads its limits by reference.
  limits.MaxWatchers = 2;
  FakeSink a, b, c;
  EXPECT_TRUE(events.Watch(&a, {}));
  EXPECT_TRUE(events.Watch(&b, {}));
  EXPECT_FALSE(events.Watch(&c, {}));
  events.Unwatch(&a);
  // Unwatch frees a place, so c now fits.
  EXPECT_TRUE(events.Watch(&c, {}));
}

}  // namespace
}  // namespace opsagent::server
