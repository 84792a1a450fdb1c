/*
 * Table test of ShortReconnectPause over unset, empty, boundary, leading-zero, signed, padded,
 * suffixed, fractional and overflowing values.
 */
#include "cli/client/soak.h"

#include <gtest/gtest.h>

namespace opsagent::cli {
namespace {

using namespace std::chrono_literals;

TEST(ShortReconnectPauseTest, OnlyAWholeNumberOfMillisecondsBelowASecond) {
  struct Case {
    const char* Value;
    std::optional<std::chrono::milliseconds> Want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", 0ms},
      {"1", 1ms},
      {"999", 999ms},
      {"0999", 999ms},
      {"1000", std::nullopt},
      {"5000", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5ms", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    // A null Value is printed as "(unset)", because streaming a null char pointer is undefined.
    EXPECT_EQ(ShortReconnectPause(c.Value), c.Want) << (c.Value ? c.Value : "(unset)");
  }
}

}  // namespace
}  // namespace opsagent::cli
