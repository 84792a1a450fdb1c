/*
 * Tests the wire layer: the exact bytes each encoder writes, how an RPCError travels as an Error,
 * how ReadMessage classifies and reads requests and responses, and how ReadReply reads responses
 * for the requesting side. Requests are checked field by field through ExpectRequest, and
 * responses only by their logged id. ReadReply is checked alone and against ReadMessage, which
 * must refuse the same bodies with the same words.
 */
#include "pkg/rpc/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pkg/rpc/frame.h"

namespace opsagent::rpc {
namespace {

TEST(EncodeTest, WritesMembersInWireOrder) {
  struct Case {
    Result<std::string> got;
    std::string want;
  };
  const Case cases[] = {
      {EncodeResult(RPCID::Number(1), "pong"), R"({"id":1,"result":"pong","jsonrpc":"2.0"})"},
      {EncodeResult(RPCID::String("a7"), "pong"), R"({"id":"a7","result":"pong","jsonrpc":"2.0"})"},
      {EncodeResult(RPCID::String(""), json::Any()), R"({"id":"","result":null,"jsonrpc":"2.0"})"},
      {EncodeResult(RPCID::Number(-5), std::vector<int>{}),
       R"({"id":-5,"result":[],"jsonrpc":"2.0"})"},
      {EncodeResult(RPCID::Number(std::numeric_limits<int64_t>::min()), 0.1f),
       R"({"id":-9223372036854775808,"result":0.1,"jsonrpc":"2.0"})"},
      {EncodeResult(RPCID::Number(2), "<a&b>\xff"),
       R"({"id":2,"result":"\u003ca\u0026b\u003e\ufffd","jsonrpc":"2.0"})"},
      {EncodeError(RPCID::Number(7), RPCError{-32602, "params is required", {}}),
       R"({"id":7,"error":{"code":-32602,"message":"params is required"},"jsonrpc":"2.0"})"},
      {EncodeError(RPCID::String("x"), RPCError{-32000, "m", R"({"k":[1]})"}),
       R"({"id":"x","error":{"code":-32000,"message":"m","data":{"k":[1]}},"jsonrpc":"2.0"})"},
      {EncodeNotification("system.heartbeat", std::vector<int64_t>{1, 2}),
       R"({"jsonrpc":"2.0","method":"system.heartbeat","params":[1,2]})"},
      {EncodeNotification("m", json::Any()), R"({"jsonrpc":"2.0","method":"m"})"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.err) << c.want;
    EXPECT_EQ(c.got.value, c.want);
  }
}

// NaN and infinity have no JSON form, so the result encoder and the notification encoder must both
// fail rather than return text.
TEST(EncodeTest, FailsOnValuesThatAreNotFinite) {
  auto result = EncodeResult(RPCID::Number(1), std::nan(""));
  EXPECT_TRUE(result.err);
  auto note = EncodeNotification("m", std::numeric_limits<double>::infinity());
  EXPECT_TRUE(note.err);
}

// The Error's text is the object's Message, while Code and Data stay reachable through AsRPCError.
// It finds the object neither through Wrap nor on a plain Error with the same text.
TEST(RPCErrorTest, IsAnErrorValueOnlyItself) {
  Error err = MakeError(RPCError{-32602, "params is required", "1"});
  EXPECT_EQ(err.Message(), "params is required");
  const RPCError* e = AsRPCError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, -32602);
  EXPECT_EQ(e->Data, "1");
  EXPECT_EQ(AsRPCError(Wrap("context: ", err)), nullptr);
  EXPECT_EQ(AsRPCError(Error::New("params is required")), nullptr);
}

struct RequestCase {
  std::string body;
  RPCRequest want;
};

// An ASSERT here returns only from this helper, so a failing row does not stop the loop over the
// other rows.
void ExpectRequest(const RequestCase& c) {
  auto [msg, err] = ReadMessage(c.body);
  ASSERT_FALSE(err) << c.body << ": " << err.Message();
  ASSERT_EQ(msg.type, MessageType::kRequest) << c.body;
  EXPECT_EQ(msg.request.Method, c.want.Method) << c.body;
  EXPECT_EQ(msg.request.Params, c.want.Params) << c.body;
  EXPECT_EQ(msg.request.ID, c.want.ID) << c.body;
  EXPECT_EQ(msg.request.IsNotification, c.want.IsNotification) << c.body;
}

// Rows show that an id of -0 reads as the number 0, that a null or missing id makes a
// notification, that a repeated "id" takes the last value and its kind, and that params null is
// kept as the text "null", apart from absent. The last row has a "method" and an "error" and still
// reads as a request.
TEST(ReadMessageTest, ReadsRequests) {
  const RequestCase cases[] = {
      {R"({"method":"ping","id":1})", {"ping", std::nullopt, RPCID::Number(1), false}},
      {R"({"method":"ping","params":null,"id":"1"})", {"ping", "null", RPCID::String("1"), false}},
      {R"( {"jsonrpc":"1.0","method":"a","id":-0} )", {"a", std::nullopt, RPCID::Number(0), false}},
      {R"({"method":"a"})", {"a", std::nullopt, RPCID(), true}},
      {R"({"method":"a","id":null,"params":[]})", {"a", "[]", RPCID(), true}},
      {R"({"method":"a","id":2,"id":"b"})", {"a", std::nullopt, RPCID::String("b"), false}},
      {R"({"method":"a","id":9223372036854775807})",
       {"a", std::nullopt, RPCID::Number(std::numeric_limits<int64_t>::max()), false}},
      // Params are rewritten compactly in byte order of member names, last value of a repeated
      // name.
      {R"({"method":"a","id":1,"params":{ "b" : 1, "a" : [ 1 , 2.50, 1E2 ], "b": {"z":null,"Z":true} }})",
       {"a", R"({"a":[1,2.50,1E2],"b":{"Z":true,"z":null}})", RPCID::Number(1), false}},
      {R"({"method":"a","id":1,"params":["<&>","\u00e9\/"]})",
       {"a", R"(["\u003c\u0026\u003e","é/"])", RPCID::Number(1), false}},
      // Only the exact names are read; other spellings of "method" only classify.
      {R"({"Method":"x","method":"a","ID":5,"Params":1})", {"a", std::nullopt, RPCID(), true}},
      {R"({"method":"a","id":3,"error":null})", {"a", std::nullopt, RPCID::Number(3), false}},
  };
  for (const RequestCase& c : cases) ExpectRequest(c);
}

TEST(ReadMessageTest, ParamsStayAsWrittenInsideTheBody) {
  auto [msg, err] = ReadMessage(
      R"({"method":"a","par\u0061ms": [ "<" , {"b":1,"a":2,"b":3} ] ,"params":7,"id":1})");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(msg.request.Params);
  // The last of a repeated name counts, whatever its spelling.
  EXPECT_EQ(msg.request.Params->Text(), "7");
  // Text() is the bytes as written, with spaces and both "b" members. Compact() drops white space,
  // sorts the members, keeps the last "b" (3) and escapes "<".
  auto [other, err2] = ReadMessage(R"({"method":"a","params": [ "<" , {"b":1,"a":2,"b":3} ] })");
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(other.request.Params->Text(), R"([ "<" , {"b":1,"a":2,"b":3} ])");
  EXPECT_EQ(other.request.Params->Compact(), R"(["\u003c",{"a":2,"b":3}])");
}

// The second object and the trailing junk are never examined, so the body is accepted even though
// it is not one valid JSON value.
TEST(ReadMessageTest, DropsBytesAfterTheValue) {
  ExpectRequest({R"({"method":"a","id":1}{"method":"b"} junk)",
                 {"a", std::nullopt, RPCID::Number(1), false}});
}

// Numeric ids print as digits up to 2^64-1, a null or missing id prints as 0, and a string id is
// quoted again with escapes. "RESULT" is matched regardless of case. The last row has a null
// "method" beside "error" and reads as a response.
TEST(ReadMessageTest, ReadsResponseIDsForTheLog) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"id":5,"result":"x","jsonrpc":"2.0"})", "5"},
      {R"({"id":18446744073709551615,"result":null})", "18446744073709551615"},
      {R"({"id":null,"result":1})", "0"},
      {R"({"result":1})", "0"},
      {R"({"id":"a\"b\\c\n","error":{"code":-32000,"message":"m","data":[1]}})", R"("a\"b\\c\n")"},
      {R"({"id":"","RESULT":1})", R"("")"},
      {R"({"method":null,"id":1,"error":{}})", "1"},
  };
  for (const Case& c : cases) {
    auto [msg, err] = ReadMessage(c.body);
    ASSERT_FALSE(err) << c.body << ": " << err.Message();
    EXPECT_EQ(msg.type, MessageType::kResponse) << c.body;
    EXPECT_EQ(msg.responseID, c.want) << c.body;
  }
}

// An empty or all-blank body, and an object, an array or a string that was cut off, all count as
// end of input. "{x}" is malformed rather than short.
TEST(ReadMessageTest, ValueCutShortIsEndOfInput) {
  for (std::string body : {"", "   ", R"({"method":"a")", "[1,", R"("abc)"}) {
    auto [msg, err] = ReadMessage(body);
    EXPECT_TRUE(IsEndOfInput(err)) << body << ": " << err.Message();
  }
  EXPECT_FALSE(IsEndOfInput(ReadMessage("{x}").err));
}

// Parses `body` and hands the value to ReadReply. A parse failure is only recorded, and ReadReply
// still runs on what ParseRaw returned.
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

// With an error object, Result stays "null" and Data is compact text. "ID" and "Result" are
// matched regardless of case. A string id gives no ID, and a null id gives 0.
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
  EXPECT_FALSE(s.ID);  // string ids match no numbered request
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
    EXPECT_TRUE(Read(body).err) << body;
  }
}

// The reader of a connection that sends requests and the agent's reader
// agree on every response, with the same words when they refuse one.
TEST(ReadReplyTest, FailsExactlyWhereTheMessageReaderFails) {
  for (const char* body :
       {R"({"id":5,"result":"x"})", R"({"id":-1,"result":1})", R"({"id":1e3,"result":1})",
        R"({"id":[],"result":1})", R"({"id":"s","error":{"code":1.5}})",
        R"({"id":1,"error":{"code":1,"message":null,"data":{"b":1,"a":2}}})",
        R"({"id":1,"error":null,"result":null})", R"({"ID":2,"ERROR":{"CODE":"1"}})"}) {
    // Each body must either fail or read as a response, so the texts compared below both come from
    // response readers.
    auto [msg, merr] = ReadMessage(body);
    ASSERT_TRUE(merr || msg.type == MessageType::kResponse) << body;
    auto [reply, rerr] = Read(body);
    EXPECT_EQ(rerr.Message(), merr.Message()) << body;
  }
}

}  // namespace
}  // namespace opsagent::rpc
