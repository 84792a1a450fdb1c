#include "pkg/timeutil/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace opsagent::timeutil {
namespace {

TEST(FormatDurationTest, Table) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t Ns;
    const char* Want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {100'000'000, "100ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {5'000'000'000, "5s"},
      {60'000'000'000, "1m0s"},
      {600'000'000'000, "10m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {-1'500'000'000, "-1.5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.Ns)), c.Want) << c.Ns;
  }
}

}  // namespace
}  // namespace opsagent::timeutil
