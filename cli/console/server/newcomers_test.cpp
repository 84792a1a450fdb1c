#include "cli/console/server/newcomers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::console::server {
namespace {

using namespace std::chrono_literals;

// Connections stand for themselves here: only their addresses are used.
AgentConn* Conn(int i) {
  static char slots[16];
  return reinterpret_cast<AgentConn*>(&slots[i]);
}

TEST(NewcomersTest, TheOldestMakesRoomOnlyOnceItsGraceIsOver) {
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

TEST(NewcomersTest, ABoundOfNoneStillTakesOne) {
  Newcomers n(0, 0s);
  EXPECT_EQ(n.Max(), 1u);
  EXPECT_TRUE(n.Admit(sync::Clock::TimePoint()).Now);
  n.Add(Conn(0), sync::Clock::TimePoint());
  EXPECT_EQ(n.Admit(sync::Clock::TimePoint()).Shed, Conn(0));
}

}  // namespace
}  // namespace opsagent::console::server
