/*
 * Drives a Router through a real RPCConn whose other end is a PairedPeer: the test writes request
 * frames, reads the reply bodies and checks the records LogCapture collects. After each case,
 * ExpectPingServed proves that no stray frame came first and that the connection still serves.
 * Each outcome row runs twice, once as a request with id 7 and once as a notification. TearDown
 * closes the connection and then waits for it to be released, so a reader thread that never ends
 * fails the test.
 */
#include "pkg/rpc/router/router.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "pkg/testing/log_capture.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/row_name.h"
#include "pkg/testing/wait.h"

namespace opsagent::rpc::router {
namespace {

using testing::LogCapture;
using testing::LogRecord;
using testing::PairedPeer;

constexpr char kPong99[] = R"({"id":99,"result":"pong","jsonrpc":"2.0"})";

Result<json::Any> Pong(const sync::StopToken&, RPCConn&, const RPCRequest&) { return {"pong", {}}; }

// A result whose encoding throws, to fail inside the reply.
struct Explosive {};
// The throw happens while SendResult encodes the result, and that is still inside Handle's try, so
// it reaches Recover.
void Encode(json::Writer&, const Explosive&) { throw std::runtime_error("encoder blew up"); }

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router->Register("ping", Pong);
    // "ping" is bound before the connection exists, so any frame the reader takes is already
    // routable.
    conn = NewRPCConn(sync::StopToken::Root(), peer.TakeConnEnd(), router);
  }
  void TearDown() override {
    (void)conn->Close();
    // Close comes first so that the reader thread stops and drops its hold on the connection.
    EXPECT_TRUE(testing::WaitReleased(std::move(conn))) << "the reader thread did not end";
  }

  // A ping with id 99 answered as the next frame: nothing else was sent
  // before it, and the connection still serves.
  void ExpectPingServed() {
    peer.WriteFrame(R"({"method":"ping","id":99})");
    EXPECT_EQ(peer.ReadBody(), kPong99);
  }

  // Declared first, the capture is destroyed last, after the connection and the peer.
  LogCapture log;
  PairedPeer peer;
  std::shared_ptr<Router> router = NewRouter();
  std::shared_ptr<RPCConn> conn;
};

// One row of the outcomes: what the handler of "m" does, and what a request
// with id 7 and a notification each produce.
struct OutcomeCase {
  const char* Name;
  HandlerFunc Handler;  // empty: "m" has no handler
  std::string Reply;    // body answering the request, "" for none
  // Expected records (message, or its fixed start for "Panic", and the
  // attached error) for the request and for the notification.
  std::vector<LogRecord> Records;
  std::vector<LogRecord> NotificationRecords;
};

// Names a row by Name in gtest's failure output.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.Name; }

std::vector<OutcomeCase> OutcomeCases() {
  // Taken from the writer itself, so the expected log error is whatever text it gives for NaN.
  const std::string nanError = json::Marshal(std::nan("")).Err.Message();
  return {
      {"no handler",
       nullptr,
       R"({"id":7,"error":{"code":-32601,"message":"method not found: m"},"jsonrpc":"2.0"})",
       {},
       {}},
      {"RPCError unchanged",
       [](auto&, auto&, auto&) -> Result<json::Any> {
         // The object goes out unchanged, with "data" written as JSON.
         return {{}, MakeError(RPCError{-32602, "params is required", R"({"k":[1]})"})};
       },
       R"({"id":7,"error":{"code":-32602,"message":"params is required","data":{"k":[1]}},"jsonrpc":"2.0"})",
       {},
       {}},
      {"other error",
       [](auto&, auto&, auto&) -> Result<json::Any> {
         // Any other error becomes -32603 with its text, and the encoder escapes < and > in it.
         return {{}, Error::New("disk <on> fire")};
       },
       R"({"id":7,"error":{"code":-32603,"message":"disk \u003con\u003e fire"},"jsonrpc":"2.0"})",
       {},
       {}},
      {"error wrapping an RPCError",
       [](auto&, auto&, auto&) -> Result<json::Any> {
         // AsRPCError does not look through Wrap, so the -32602 is lost and the wrapped text is
         // sent.
         return {{}, Wrap("decode: ", MakeError(RPCError{-32602, "bad", {}}))};
       },
       R"({"id":7,"error":{"code":-32603,"message":"decode: bad"},"jsonrpc":"2.0"})",
       {},
       {}},
      {"result and error",
       [](auto&, auto&, auto&) -> Result<json::Any> {
         // Serve checks the error first, so the result is never encoded.
         return {"dropped", Error::New("only this")};
       },
       R"({"id":7,"error":{"code":-32603,"message":"only this"},"jsonrpc":"2.0"})",
       {},
       {}},
      {"result",
       [](auto&, auto&, auto&) -> Result<json::Any> {
         return {std::vector<int>{1, 2}, {}};
       },
       R"({"id":7,"result":[1,2],"jsonrpc":"2.0"})",
       {},
       {}},
      {"nothing",
       [](auto&, auto&, auto&) -> Result<json::Any> { return {}; },
       R"({"id":7,"result":null,"jsonrpc":"2.0"})",
       {},
       {}},
      {"result that cannot be encoded",
       [](auto&, auto&, auto&) -> Result<json::Any> {
         // The request gets no reply, only a log record. A notification returns before any
         // encoding and logs nothing.
         return {std::nan(""), {}};
       },
       "",
       {{"Failed to reply success: ", nanError}},
       {}},
      {"exception in the handler",
       [](auto&, auto&, auto&) -> Result<json::Any> { throw std::runtime_error("kaboom"); },
       R"({"id":7,"error":{"code":-32603,"message":"internal error: kaboom"},"jsonrpc":"2.0"})",
       {{"Panic in handler for m: kaboom\nStack: ", std::nullopt}},
       {{"Panic in handler for m: kaboom\nStack: ", std::nullopt}}},
      {"exception of no standard type",
       [](auto&, auto&, auto&) -> Result<json::Any> { throw 42; },
       R"({"id":7,"error":{"code":-32603,"message":"internal error: unknown exception"},"jsonrpc":"2.0"})",
       {{"Panic in handler for m: unknown exception\nStack: ", std::nullopt}},
       {{"Panic in handler for m: unknown exception\nStack: ", std::nullopt}}},
      // A notification's result is dropped unencoded, so only a request gets this far.
      {"exception in the reply",
       [](auto&, auto&, auto&) -> Result<json::Any> {
         return {Explosive{}, {}};
       },
       R"({"id":7,"error":{"code":-32603,"message":"internal error: encoder blew up"},"jsonrpc":"2.0"})",
       {{"Panic in handler for m: encoder blew up\nStack: ", std::nullopt}},
       {}},
  };
}

// Sizes are checked first, so the loop never indexes past either vector.
void ExpectRecords(const std::vector<LogRecord>& got, const std::vector<LogRecord>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    // Only "Panic" records carry the varying stack text, so every other message must match
    // exactly.
    if (want[i].Msg.starts_with("Panic")) {
      // The stack text follows the fixed part.
      EXPECT_TRUE(got[i].Msg.starts_with(want[i].Msg)) << got[i].Msg;
      EXPECT_GT(got[i].Msg.size(), want[i].Msg.size()) << "no stack text";
    } else {
      EXPECT_EQ(got[i].Msg, want[i].Msg);
    }
    // Recover logs its text with no attached error, which is why Panic rows expect nullopt.
    EXPECT_EQ(got[i].Error, want[i].Error) << got[i].Msg;
  }
}

class OutcomeTest : public RouterTest, public ::testing::WithParamInterface<OutcomeCase> {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    // The "no handler" row leaves "m" unbound, which exercises method-not-found.
    if (GetParam().Handler) router->Register("m", GetParam().Handler);
  }
};

TEST_P(OutcomeTest, Request) {
  peer.WriteFrame(R"({"jsonrpc":"2.0","method":"m","id":7})");
  // A row with no reply expects no frame here; a stray one would arrive in place of the pong and
  // fail ExpectPingServed.
  if (!GetParam().Reply.empty()) {
    EXPECT_EQ(peer.ReadBody(), GetParam().Reply);
  }
  ExpectPingServed();
  ExpectRecords(log.Records(), GetParam().Records);
  EXPECT_TRUE(log.Lines().empty());
}

// No reply is ever due, so the pong must be the first frame, even when the handler throws.
TEST_P(OutcomeTest, Notification) {
  peer.WriteFrame(R"({"jsonrpc":"2.0","method":"m","params":{}})");
  ExpectPingServed();
  ExpectRecords(log.Records(), GetParam().NotificationRecords);
  EXPECT_TRUE(log.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, OutcomeTest, ::testing::ValuesIn(OutcomeCases()),
                         testing::RowNames());

TEST_F(RouterTest, MatchesNamesByteForByte) {
  // Names that differ by case or trailing space, and the empty name, all get -32601 with the name
  // and the string id echoed back.
  for (const char* method : {"Ping", "ping ", "", "PING"}) {
    peer.WriteFrame(std::string(R"({"method":")") + method + R"(","id":"x"})");
    EXPECT_EQ(peer.ReadBody(),
              std::string(R"({"id":"x","error":{"code":-32601,"message":"method not found: )") +
                  method + R"("},"jsonrpc":"2.0"})");
  }
}

TEST_F(RouterTest, LaterRegistrationReplacesEarlier) {
  // Register on a bound name replaces Pong.
  router->Register("ping", [](auto&, auto&, auto&) -> Result<json::Any> { return {"second", {}}; });
  peer.WriteFrame(R"({"method":"ping","id":1})");
  EXPECT_EQ(peer.ReadBody(), R"({"id":1,"result":"second","jsonrpc":"2.0"})");
}

TEST_F(RouterTest, HandlerMayRegisterWhileRunning) {
  router->Register("add", [this](auto&, auto&, auto&) -> Result<json::Any> {
    // This works because Handle drops its reader lock before calling the handler. Register's
    // writer lock would otherwise wait on this same thread.
    router->Register("added", Pong);
    return {"ok", {}};
  });
  peer.WriteFrame(R"({"method":"add","id":1})");
  EXPECT_EQ(peer.ReadBody(), R"({"id":1,"result":"ok","jsonrpc":"2.0"})");
  peer.WriteFrame(R"({"method":"added","id":2})");
  EXPECT_EQ(peer.ReadBody(), R"({"id":2,"result":"pong","jsonrpc":"2.0"})");
}

TEST_F(RouterTest, HandsTheRequestAndTokenToTheHandler) {
  sync::StopSource source;
  source.Cancel();
  auto seen = std::make_shared<RPCRequest>();
  RPCConn* seenConn = nullptr;
  bool cancelled = false;
  router->Register(
      "look",
      [&](const sync::StopToken& stop, RPCConn& c, const RPCRequest& req) -> Result<json::Any> {
        *seen = req;
        seenConn = &c;
        cancelled = stop.Cancelled();
        return {};
      });
  PairedPeer other;
  // A second connection built on an already cancelled token, which shows that the handler gets the
  // connection's own token and the connection itself.
  auto otherConn = NewRPCConn(source.Token(), other.TakeConnEnd(), router);
  other.WriteFrame(R"({"method":"look","id":"q","params":{"b":1,"a":2}})");
  EXPECT_EQ(other.ReadBody(), R"({"id":"q","result":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(seen->Method, "look");
  EXPECT_EQ(seen->ID, RPCID::String("q"));
  // Params compare by their compact form, with members sorted.
  EXPECT_EQ(seen->Params, R"({"a":2,"b":1})");
  EXPECT_EQ(seenConn, otherConn.get());
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(otherConn->Close());
}

// When the reply cannot be written the router logs it, and the connection goes on.
TEST_F(RouterTest, LogsFailedReplies) {
  router->Register("fail", [](auto&, auto&, auto&) -> Result<json::Any> {
    return {{}, Error::New("no")};
  });
  router->Register("throw",
                   [](auto&, auto&, auto&) -> Result<json::Any> { throw std::logic_error("bug"); });
  // Each of the next four frames takes a different reply path: no handler, a handler error, a
  // result and an exception.
  peer.ShutdownRead();  // every write of the connection now fails
  peer.WriteFrame(R"({"method":"missing","id":1})");
  peer.WriteFrame(R"({"method":"fail","id":2})");
  peer.WriteFrame(R"({"method":"ping","id":3})");
  peer.WriteFrame(R"({"method":"throw","id":4})");
  // Replies fail on the reader thread, so the test waits for all four records before checking
  // them.
  ASSERT_TRUE(log.WaitFor(4));
  // The throw case has only its Panic record, because Recover drops the failure of its own error
  // reply.
  ExpectRecords(log.Records(), {
                                   {"Failed to reply method not found: ", "write: broken pipe"},
                                   {"Failed to reply error: ", "write: broken pipe"},
                                   {"Failed to reply success: ", "write: broken pipe"},
                                   {"Panic in handler for throw: bug\nStack: ", std::nullopt},
                               });
  // Failed writes are logged, but they do not end the connection.
  EXPECT_FALSE(conn->Disconnected().Fired());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace opsagent::rpc::router
