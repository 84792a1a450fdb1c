#include "server/transport/newcomers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::server {
namespace {

using namespace std::chrono_literals;

// Stands for the connections of one test.
class NewcomersTest : public ::testing::Test {
 protected:
  Newcomer* Conn(int i) { return &conns[i]; }
  Newcomer conns[16];
};

TEST_F(NewcomersTest, TheOldestMakesRoomOnlyOnceItsGraceIsOver) {
  const auto t0 = sync::Clock::TimePoint() + 100s;
  Newcomers n(3, 1s);
  n.Add(Conn(0), t0);
  n.Add(Conn(1), t0 + 200ms);
  EXPECT_TRUE(n.Admit(t0).Now);  // room
  EXPECT_EQ(n.Admit(t0).Shed, nullptr);
  n.Add(Conn(2), t0 + 300ms);
  const struct {
    sync::Clock::TimePoint At;
    bool Now;
    int Shed;  // -1 for none
  } cases[] = {
      {t0 + 500ms, false, -1},
      {t0 + 999ms, false, -1},
      {t0 + 1s, true, 0},
      {t0 + 5s, true, 0},
  };
  for (const auto& c : cases) {
    Newcomers::Room r = n.Admit(c.At);
    EXPECT_EQ(r.Now, c.Now);
    EXPECT_EQ(r.Shed, c.Shed < 0 ? nullptr : Conn(c.Shed));
    EXPECT_EQ(r.Until, t0 + 1s);
  }
  // The oldest identified: its place is free, and the next oldest's grace
  // is what a newcomer waits for once the bound is reached again.
  EXPECT_TRUE(n.Remove(Conn(0)));
  EXPECT_FALSE(n.Remove(Conn(0)));
  EXPECT_TRUE(n.Admit(t0 + 500ms).Now);
  n.Add(Conn(3), t0 + 2s);
  Newcomers::Room r = n.Admit(t0 + 1100ms);
  EXPECT_FALSE(r.Now);
  EXPECT_EQ(r.Until, t0 + 1200ms);
  EXPECT_EQ(n.Admit(t0 + 1200ms).Shed, Conn(1));
  EXPECT_EQ(n.Oldest(), Conn(1));
  EXPECT_EQ(n.Size(), 3u);
}

TEST_F(NewcomersTest, ABoundOfNoneStillTakesOne) {
  Newcomers n(0, 0s);
  EXPECT_EQ(n.Max(), 1u);
  EXPECT_TRUE(n.Admit(sync::Clock::TimePoint()).Now);
  n.Add(Conn(10), sync::Clock::TimePoint());
  EXPECT_EQ(n.Admit(sync::Clock::TimePoint()).Shed, Conn(10));
  EXPECT_TRUE(n.Remove(Conn(10)));
}

// Taken out of the middle, of either end, and all: the order of the rest
// holds.
TEST_F(NewcomersTest, RemovingAnyKeepsTheOrderOfTheRest) {
  const auto t0 = sync::Clock::TimePoint() + 1s;
  Newcomers n(100, 0s);
  for (int i = 0; i < 5; ++i) n.Add(Conn(i), t0 + i * 1ms);
  n.Add(Conn(2), t0 + 9ms);  // there already: no change
  EXPECT_EQ(n.Size(), 5u);
  const struct {
    int Removed;
    int Oldest;
    size_t Left;
  } cases[] = {{2, 0, 4}, {0, 1, 3}, {4, 1, 2}, {1, 3, 1}, {3, -1, 0}};
  for (const auto& c : cases) {
    EXPECT_TRUE(n.Remove(Conn(c.Removed)));
    EXPECT_FALSE(n.Remove(Conn(c.Removed)));
    EXPECT_EQ(n.Oldest(), c.Oldest < 0 ? nullptr : Conn(c.Oldest));
    EXPECT_EQ(n.Size(), c.Left);
  }
  n.Add(Conn(4), t0);
  EXPECT_EQ(n.Oldest(), Conn(4));
  EXPECT_TRUE(n.Remove(Conn(4)));
}

}  // namespace
}  // namespace opsagent::server
