#include "server/core/record_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace opsagent::server {
namespace {

std::vector<std::string> Kept(const RecordRing& ring) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ring.Size(); i++) out.emplace_back(ring.At(i));
  return out;
}

TEST(RecordRingTest, KeepsTheNewestThatFitGoingRoundTheBuffer) {
  struct Case {
    const char* Name;
    size_t Capacity;
    std::vector<std::string> Added;
    std::vector<std::string> Kept;
  };
  const Case cases[] = {
      {"all fit", 10, {"aaa", "bbb", "ccc"}, {"aaa", "bbb", "ccc"}},
      {"exactly full", 9, {"aaa", "bbb", "ccc"}, {"aaa", "bbb", "ccc"}},
      {"the oldest makes room", 9, {"aaa", "bbb", "ccc", "ddd"}, {"bbb", "ccc", "ddd"}},
      {"round twice", 9, {"aaa", "bbb", "ccc", "ddd", "eee", "fff", "ggg"}, {"eee", "fff", "ggg"}},
      // "ccc" fits neither after "bbb" (1 byte left) nor before it (2
      // bytes once "aa" has gone), so "bbb" goes too.
      {"room in two pieces is no room", 6, {"aa", "bbb", "ccc"}, {"ccc"}},
      {"the end's leftover is skipped", 8, {"aaa", "bbb", "ccc"}, {"bbb", "ccc"}},
      {"a big one takes several", 9, {"aa", "bb", "cc", "dd", "eeeeeee"}, {"eeeeeee"}},
      {"as large as the buffer", 4, {"a", "bbbb"}, {"bbbb"}},
      {"larger than the buffer empties it", 4, {"a", "bb", "ccccc"}, {}},
      {"and it fills again", 4, {"a", "ccccc", "dd"}, {"dd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RecordRing ring(c.Capacity);
    for (const std::string& r : c.Added) ring.Add(r);
    EXPECT_EQ(Kept(ring), c.Kept);
    size_t bytes = 0;
    for (const std::string& r : c.Kept) bytes += r.size();
    EXPECT_EQ(ring.Bytes(), bytes);
  }
}

TEST(RecordRingTest, RandomRecordsStayWholeAndTheNewestAreKept) {
  std::mt19937 rng(7);
  for (size_t capacity : {1u, 7u, 64u, 1000u}) {
    RecordRing ring(capacity);
    std::deque<std::string> added;
    size_t longest = 0;
    for (int i = 0; i < 5000; i++) {
      size_t n = 1 + rng() % (capacity < 40 ? capacity : 40);
      std::string r(n, static_cast<char>('a' + i % 26));
      r += std::to_string(i);  // unique, and sometimes too long to keep
      longest = std::max(longest, r.size());
      ring.Add(r);
      added.push_back(r);
      std::vector<std::string> kept = Kept(ring);
      ASSERT_LE(ring.Bytes(), capacity);
      if (r.size() > capacity) {
        ASSERT_TRUE(kept.empty());
        continue;
      }
      // The newest records, in order, each as it was added.
      ASSERT_FALSE(kept.empty());
      ASSERT_LE(kept.size(), added.size());
      ASSERT_TRUE(std::equal(kept.begin(), kept.end(), added.end() - kept.size()))
          << "capacity " << capacity << ", record " << i;
      // Dropped only for want of room: what is kept and the one before it
      // would not have fit together with the end's leftover.
      if (kept.size() < added.size() && added[added.size() - kept.size() - 1].size() <= capacity) {
        size_t before = added[added.size() - kept.size() - 1].size();
        ASSERT_GT(ring.Bytes() + before + longest, capacity) << "record " << i;
      }
    }
  }
}

}  // namespace
}  // namespace opsagent::server
