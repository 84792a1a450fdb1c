/*
 * Tests Events with fake sinks whose backlog is set by hand: numbering and fan-out, heartbeats
 * kept out of the history, the byte bound on the history and the cutting of long details, replay
 * with a count of what is gone, and counting of events a watcher misses while over its backlog
 * bound. Expected bodies are exact JSON-RPC texts built by EventBody and DroppedBody.
 */
#include "cli/console/server/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::console::server {
namespace {

// A watcher's connection whose backlog the test sets.
class FakeSink : public EventSink {
 public:
  size_t WatcherBacklog() const override { return backlog; }
  // Keeps every body in order, so tests can compare the exact sequence a sink received.
  void Deliver(std::string_view body) override { bodies.emplace_back(body); }

  size_t backlog = 0;
  std::vector<std::string> bodies;
};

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

// Must match the encoder's field order and the values Connected sets, with an empty detail.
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

// The tests set fields of limits after events is built and count on Events seeing those changes.
class EventsTest : public ::testing::Test {
 protected:
  Limits limits;
  Events events{limits};
};

TEST_F(EventsTest, EveryWatcherGetsEveryEventNumbered) {
  FakeSink a, b;
  ASSERT_TRUE(events.Watch(&a, {}));
  events.Publish(Connected(1, "web1"));
  ASSERT_TRUE(events.Watch(&b, {}));
  events.Publish(Connected(2, "web2"));
  // a watched before event 1 and gets both events; b joined after event 1 and gets only event 2,
  // since a watch without Since replays nothing.
  EXPECT_EQ(a.bodies, (std::vector<std::string>{EventBody(1, 1, "web1"), EventBody(2, 2, "web2")}));
  EXPECT_EQ(b.bodies, std::vector<std::string>{EventBody(2, 2, "web2")});
  EXPECT_FALSE(events.Watch(&a, {}));  // once per sink
  events.Unwatch(&a);
  events.Publish(Connected(3, "web3"));
  // Once unwatched, a gets nothing more, while b gets event 3 as its second body.
  EXPECT_EQ(a.bodies.size(), 2u);
  EXPECT_EQ(b.bodies.size(), 2u);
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
  EXPECT_TRUE(plain.bodies.empty());
  ASSERT_EQ(hearing.bodies.size(), 3u);
  EXPECT_EQ(
      hearing.bodies[0],
      R"({"jsonrpc":"2.0","method":"events.event","params":{"seq":0,"at":5,"kind":"heartbeat","id":1,"host":"web1","remote_addr":"","detail":"","client_id":"cli-client-1","timestamp":1700000000}})");
  // Heartbeats take no number and leave both the history and the last number untouched.
  EXPECT_EQ(events.HistorySize(), 0u);
  EXPECT_EQ(events.LastSeq(), 0u);
}

TEST_F(EventsTest, TheHistoryIsBoundedInBytesAndHoldsNoRecords) {
  // Connected events with the same host all have the same EventBytes, so this bound holds exactly
  // ten of them.
  limits.HistoryBytes = 10 * EventBytes(Connected(1, "web1"));
  for (int i = 1; i <= 1000; ++i) events.Publish(Connected(i, "web1"));
  EXPECT_LE(events.HistoryBytes(), limits.HistoryBytes);
  EXPECT_EQ(events.HistorySize(), 10u);
  EXPECT_EQ(events.LastSeq(), 1000u);
  // A long reason is cut, so an event stays small whatever a peer sent.
  control::Event e = Connected(1001, "web1");
  // A detail far longer than MaxEventDetail; Publish cuts it before the event is counted or kept.
  e.Detail = std::string(1 << 20, 'x');
  events.Publish(e);
  EXPECT_LE(events.HistoryBytes(), limits.HistoryBytes);
  FakeSink late;
  // Since 1000 names an event that is still kept, so no dropped notice comes. Only event 1001
  // arrives, with its detail cut to MaxEventDetail - 3 characters followed by "...".
  ASSERT_TRUE(events.Watch(&late, {false, 1000}));
  ASSERT_EQ(late.bodies.size(), 1u);
  EXPECT_NE(
      late.bodies[0].find("\"detail\":\"" + std::string(limits.MaxEventDetail - 3, 'x') + "...\""),
      std::string::npos);
}

TEST_F(EventsTest, ReplaySinceTellsWhatTheHistoryNoLongerHolds) {
  limits.HistoryBytes = 3 * EventBytes(Connected(1, "web1"));
  for (int i = 1; i <= 5; ++i) events.Publish(Connected(i, "web1"));  // keeps 3, 4, 5
  FakeSink from1, from3, now;
  ASSERT_TRUE(events.Watch(&from1, {false, 1}));
  ASSERT_TRUE(events.Watch(&from3, {false, 3}));
  ASSERT_TRUE(events.Watch(&now, {false, std::nullopt}));
  // From 1, event 2 is gone, so one dropped notice comes first and then 3, 4 and 5. From 3, only
  // later events come. Without Since, nothing comes.
  EXPECT_EQ(from1.bodies,
            (std::vector<std::string>{DroppedBody(1), EventBody(3, 3, "web1"),
                                      EventBody(4, 4, "web1"), EventBody(5, 5, "web1")}));
  EXPECT_EQ(from3.bodies,
            (std::vector<std::string>{EventBody(4, 4, "web1"), EventBody(5, 5, "web1")}));
  EXPECT_TRUE(now.bodies.empty());
}

TEST_F(EventsTest, AWatcherThatFallsBehindMissesEventsAndIsToldHowMany) {
  FakeSink slow;
  ASSERT_TRUE(events.Watch(&slow, {}));
  events.Publish(Connected(1, "a"));
  // One byte over its bound: events 2 to 6 are counted, not sent.
  slow.backlog = limits.WatcherBacklog + 1;
  for (int i = 2; i <= 6; ++i) events.Publish(Connected(i, "a"));
  EXPECT_EQ(slow.bodies.size(), 1u);
  events.Drained(&slow);  // still over its bound: nothing yet
  EXPECT_EQ(slow.bodies.size(), 1u);
  slow.backlog = 0;
  events.Drained(&slow);
  // Drained within the bound tells the count, 5, and resets it to zero.
  EXPECT_EQ(slow.bodies, (std::vector<std::string>{EventBody(1, 1, "a"), DroppedBody(5)}));
  events.Publish(Connected(7, "a"));
  EXPECT_EQ(slow.bodies.back(), EventBody(7, 7, "a"));
  events.Drained(&slow);  // nothing missed: nothing told
  EXPECT_EQ(slow.bodies.size(), 3u);
}

TEST_F(EventsTest, WatchersAreBounded) {
  limits.MaxWatchers = 2;
  FakeSink a, b, c;
  EXPECT_TRUE(events.Watch(&a, {}));
  EXPECT_TRUE(events.Watch(&b, {}));
  EXPECT_FALSE(events.Watch(&c, {}));
  events.Unwatch(&a);
  // Unwatch frees a place for another sink.
  EXPECT_TRUE(events.Watch(&c, {}));
}

}  // namespace
}  // namespace opsagent::console::server
