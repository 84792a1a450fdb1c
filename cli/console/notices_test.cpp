#include "cli/console/notices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "pkg/testing/peer.h"
#include "pkg/testing/temp_dir.h"
#include "pkg/testing/unix_server.h"
#include "pkg/testing/wait.h"

namespace opsagent::console {
namespace {

using testing::kWait;

// The "at" value is fixed, so every line shows the same time; the host is "h" followed by the id.
std::string Event(int seq, const std::string& kind, int id) {
  return R"({"jsonrpc":"2.0","method":"events.event","params":{"seq":)" + std::to_string(seq) +
         R"(,"at":1700000000000,"kind":")" + kind + R"(","id":)" + std::to_string(id) +
         R"(,"host":"h)" + std::to_string(id) + R"(","remote_addr":"127.0.0.1:1"}})";
}

class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  DialFunc Dial() {
    // The interrupt that Notices passes in becomes the client's cancel, so the destructor can end
    // both the connect and the watch.
    return [this](client::Interrupt* cancel) {
      client::ClientOptions o;
      o.Cancel = cancel;
      return client::Client::Connect(server.Path(), o, client::TimePoint::max());
    };
  }
  // Every line taken until `n` have come.
  std::vector<std::string> TakeUntil(Notices& n, size_t count) {
    std::vector<std::string> all;
    // Take drains what it returns, so batches are gathered here until `count` lines have come or
    // WaitUntil gives up.
    testing::WaitUntil([&] {
      for (std::string& l : n.Take()) all.push_back(std::move(l));
      return all.size() >= count;
    });
    return all;
  }

  testing::TempDir dir;
  testing::UnixServer server{dir.Path() + "/control.sock"};
};

TEST_F(NoticesTest, ComingsAndGoingsAreKeptForThePromptAndTheThreadStopsAtOnce) {
  auto notices = std::make_unique<Notices>(Dial());
  testing::Peer peer(server.Accept(kWait));
  EXPECT_EQ(peer.ReadBody(),
            R"({"jsonrpc":"2.0","id":1,"method":"events.watch","params":{"heartbeats":false}})");
  peer.WriteFrame(Event(1, "connected", 1));
  peer.WriteFrame(Event(2, "heartbeat", 1));  // not for the prompt
  peer.WriteFrame(R"({"jsonrpc":"2.0","method":"events.dropped","params":{"count":3}})");
  peer.WriteFrame(Event(6, "disconnected", 1));
  // The count of dropped events closes whichever batch it was taken in:
  // the events keep their order around it.
  std::vector<std::string> lines = TakeUntil(*notices, 3);
  // Where the count lands depends on how the frames split across Takes. So the count is found and
  // removed first, and then the events are compared in order.
  auto count = std::find(lines.begin(), lines.end(), "3 events dropped\n");
  ASSERT_NE(count, lines.end()) << ::testing::PrintToString(lines);
  lines.erase(count);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2023/11/14 22:13:20 agent 1 (h1) connected from 127.0.0.1:1: /, 0 CPUs\n",
                       "2023/11/14 22:13:20 agent 1 (h1) disconnected\n"}));
  // After everything has been drained, Take returns nothing: no lines are left and no stale count
  // remains.
  EXPECT_TRUE(notices->Take().empty());
  // Leaving the prompt ends the watch: the server sees the connection go.
  auto gone = std::async(std::launch::async, [&] { notices.reset(); });
  EXPECT_EQ(gone.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(NoticesTest, ABacklogIsBoundedAndALostServerIsSaid) {
  Notices notices(Dial());
  testing::Peer peer(server.Accept(kWait));
  ASSERT_TRUE(peer.ReadBody());
  std::string burst;
  // This is five more than the bound: events kMaxLines+1 through `sent` are counted but not kept.
  const int sent = static_cast<int>(Notices::kMaxLines) + 5;
  for (int i = 1; i <= sent; ++i) burst += testing::Frame(Event(i, "connected", i));
  // The whole burst is written and the connection closed before any Take, so every event arrives
  // while nothing drains the lines.
  peer.Write(burst);
  peer.Close();
  ASSERT_TRUE(testing::WaitUntil([&] { return notices.Ended(); }));
  std::vector<std::string> lines = notices.Take();
  // The expected lines are kMaxLines events, then "5 events dropped", then the reason last, since
  // Take places the count before the reason.
  ASSERT_EQ(lines.size(), Notices::kMaxLines + 2);
  EXPECT_EQ(lines[Notices::kMaxLines], "5 events dropped\n");
  EXPECT_EQ(lines.back(), "no more events from the server: the server closed the connection\n");
}

}  // namespace
}  // namespace opsagent::console
