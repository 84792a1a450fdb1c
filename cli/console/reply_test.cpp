/*
 * Checks RawMember against a table. The member's text comes back byte for byte, keeping braces
 * inside strings, escapes, spacing and exponents. The last of a repeated name wins, escaped names
 * match, and a missing member or an array yields nothing.
 */
#include "cli/console/reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace opsagent::console {
namespace {

TEST(RawMemberTest, FindsTheTextOfAMember) {
  struct Case {
    std::string text, name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"b":1,"a":[1,{"x":"}"}]},"jsonrpc":"2.0"})", "result",
       R"({"b":1,"a":[1,{"x":"}"}]})"},
      {R"({"result":"a\"b"})", "result", R"("a\"b")"},
      {R"( { "result" : 12.5e3 , "id":2 })", "result", "12.5e3"},
      {R"({"result":1,"result":[2]})", "result", "[2]"},  // the last one counts
      {R"({"re\u0073ult":true})", "result", "true"},      // escapes in the name
      {R"({"id":1})", "result", std::nullopt},
      {R"([1,2])", "result", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = RawMember(c.text, c.name);
    // Presence is asserted first, so an absent result is never dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace opsagent::console
