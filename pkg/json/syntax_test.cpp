#include "pkg/json/syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace opsagent::json::syntax {
namespace {

TEST(StringStopTest, FindsTheFirstStopWhereverItLies) {
  // Plain bytes, among them the neighbours of the stops: '!' and '#' around
  // the quote, '[' and ']' around the backslash, the blank just above the
  // control bytes, and bytes with the high bit set.
  const std::string plain = std::string("!#[] \x7f\x80\xff", 8) + "az09";
  const char stops[] = {'"', '\\', '\0', '\x1f', '\n'};
  for (size_t len = 0; len <= 40; ++len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += plain[(i * 7 + len) % plain.size()];
    EXPECT_EQ(StringStop(s, 0), len) << "none in " << len;
    for (size_t at = 0; at < len; ++at) {
      for (size_t k = 0; k < std::size(stops); ++k) {
        std::string t = s;
        t[at] = stops[k];
        // A later stop in the same eight bytes, and one before the start of
        // the search, change nothing.
        if (at + 3 < len) t[at + 3] = stops[(k + 1) % std::size(stops)];
        SCOPED_TRACE("length " + std::to_string(len) + ", stop " + std::to_string(k) + " at " +
                     std::to_string(at));
        EXPECT_EQ(StringStop(t, 0), at);
        EXPECT_EQ(StringStop(t, at), at);
        if (at > 0) {
          t[0] = '"';
          EXPECT_EQ(StringStop(t, 1), at);
        }
      }
    }
  }
}

}  // namespace
}  // namespace opsagent::json::syntax
