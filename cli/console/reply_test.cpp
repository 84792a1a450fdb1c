#include "cli/console/reply.h"

#include <gtest/gtest.h>

namespace opsagent::console {
namespace {

TEST(RawMemberTest, FindsTheTextOfAMember) {
  struct Case {
    std::string Text, Name;
    std::optional<std::string> Want;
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
    auto got = RawMember(c.Text, c.Name);
    ASSERT_EQ(got.has_value(), c.Want.has_value()) << c.Text;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.Want) << c.Text;
    }
  }
}

TEST(RawMemberTest, StripSpaceKeepsStrings) {
  EXPECT_EQ(StripSpace("{ \"a b\" :\n [ 1 ,\t\"\\\" x\" ] }"), R"({"a b":[1,"\" x"]})");
}

Result<Reply> Read(const std::string& body) {
  auto [v, err] = json::ParseRaw(body);
  EXPECT_FALSE(err) << err.Message();
  return ReadReply(v);
}

TEST(ReadReplyTest, ResultAsReceivedInItsOwnKeyOrder) {
  auto [r, err] =
      Read(R"({"id":7,"result":{"hostname":"vm","os":"linux","cpus":2},"jsonrpc":"2.0"})");
  ASSERT_FALSE(err);
  EXPECT_EQ(r.ID, 7u);
  EXPECT_EQ(r.Result, R"({"hostname":"vm","os":"linux","cpus":2})");
  EXPECT_FALSE(r.Error);
}

TEST(ReadReplyTest, ErrorObjectIdsAndLetterCase) {
  auto [e, err] =
      Read(R"({"id":3,"error":{"code":-32602,"message":"params is required","data":[1]}})");
  ASSERT_FALSE(err);
  ASSERT_TRUE(e.Error);
  EXPECT_EQ(e.Error->Code, -32602);
  EXPECT_EQ(e.Error->Message, "params is required");
  EXPECT_EQ(e.Error->Data, "[1]");
  EXPECT_EQ(e.Result, "null");

  auto [s, serr] = Read(R"({"ID":"a7","Result":"pong"})");
  ASSERT_FALSE(serr);
  EXPECT_FALSE(s.ID);  // string ids match no request of the console
  EXPECT_EQ(s.Result, R"("pong")");

  auto [n, nerr] = Read(R"({"id":null,"result":1})");
  ASSERT_FALSE(nerr);
  EXPECT_EQ(n.ID, 0u);
}

TEST(ReadReplyTest, RejectsWhatTheAgentsReaderRejects) {
  for (const char* body :
       {R"({"id":-1,"result":1})", R"({"id":1.5,"result":1})", R"({"id":true,"result":1})",
        R"({"id":1,"error":"bad"})", R"({"id":1,"error":{"code":"x","message":"m"}})",
        R"({"id":1,"error":{"code":1,"message":7}})"}) {
    EXPECT_TRUE(Read(body).Err) << body;
  }
}

}  // namespace
}  // namespace opsagent::console
