/*
 * Tests Caller over one end of a unix socket pair, with a Peer playing the agent on the other end.
 * SetUp starts a fresh connection whose notification callback records "method params" lines under
 * mu, and whose close callback fulfils the `closed` promise with the cause. TearDown closes the
 * caller and waits for Ended, so no callback on the reader thread touches the fixture after it.
 * The tests cover matching replies by id, answering agent requests with method-not-found, ending
 * the connection on unreadable input or a vanished agent, CallAndWait giving up, and Close.
 */
#include "cli/console/caller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "pkg/sync/mutex.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"

namespace opsagent::console {
namespace {

using namespace std::chrono_literals;
using testing::Peer;

// Upper bound on every wait, so a broken test fails instead of hanging.
constexpr auto kWait = 10s;

// A Caller over one end of a socket pair; the test plays the agent on the
// other end.
class CallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    agent = std::make_unique<Peer>(fds[0]);
    caller = Caller::New(
        fds[1],
        [this](const rpc::RPCRequest& req) {
          sync::MutexLock lock(&mu);
          // Runs on the reader thread, hence the lock; a notification without params is recorded
          // as "-".
          notifications.push_back(req.Method + " " + (req.Params ? req.Params->Compact() : "-"));
        },
        [this](const Error& cause) { closed.set_value(cause); });
    caller->Start();
  }
  void TearDown() override {
    caller->Close();
    EXPECT_TRUE(caller->Ended().WaitFor(kWait));
  }

  // Starts a call whose outcome lands in the returned future.
  std::future<Result<rpc::Reply>> StartCall(const char* method, const json::Any& params = {}) {
    // Shared because the callback may run on the reader thread after this returns, or on this
    // thread when the send fails.
    auto p = std::make_shared<std::promise<Result<rpc::Reply>>>();
    caller->Call(method, params, [p](Result<rpc::Reply> r) { p->set_value(std::move(r)); });
    return p->get_future();
  }
  // The cause the connection ended with.
  Error ClosedCause() {
    auto f = closed.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  std::unique_ptr<Peer> agent;
  std::shared_ptr<Caller> caller;
  std::promise<Error> closed;
  sync::Mutex mu;
  std::vector<std::string> notifications GUARDED_BY(mu);
};

TEST_F(CallerTest, MatchesRepliesByIdInAnyOrder) {
  auto first = StartCall("ping");
  auto second = StartCall("system.os_info", json::Any(std::string("x")));
  EXPECT_EQ(agent->ReadBody(kWait), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(agent->ReadBody(kWait),
            R"({"jsonrpc":"2.0","id":2,"method":"system.os_info","params":"x"})");
  agent->WriteFrame(R"({"id":2,"result":{"os":"linux","arch":"arm64"},"jsonrpc":"2.0"})");
  // Id 99 matches no pending call, so serve drops it and the connection stays open.
  agent->WriteFrame(R"({"id":99,"result":"nobody asked"})");  // dropped
  agent->WriteFrame(R"({"id":1,"error":{"code":-32601,"message":"method not found: ping"}})");
  auto r2 = second.get();
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(r2.value.Result, R"({"os":"linux","arch":"arm64"})");
  auto r1 = first.get();
  ASSERT_FALSE(r1.err);
  ASSERT_TRUE(r1.value.Error);
  EXPECT_EQ(r1.value.Error->Code, -32601);
  EXPECT_EQ(r1.value.Error->Message, "method not found: ping");
}

TEST_F(CallerTest, NotificationsAndRequestsFromTheAgent) {
  agent->WriteFrame(R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"load":0}})");
  // Has an id, so it is a request, not a notification; the console answers it with
  // method-not-found under the same id "r1".
  agent->WriteFrame(R"({"jsonrpc":"2.0","id":"r1","method":"hello"})");
  EXPECT_EQ(
      agent->ReadBody(kWait),
      R"({"id":"r1","error":{"code":-32601,"message":"method not found: hello"},"jsonrpc":"2.0"})");
  sync::MutexLock lock(&mu);
  EXPECT_EQ(notifications, std::vector<std::string>{"system.heartbeat {\"load\":0}"});
}

TEST_F(CallerTest, UnreadableInputEndsTheConnectionAndItsCalls) {
  struct Case {
    std::string bytes, cause;
  };
  const Case cases[] = {
      {"Content-Length: 2\rX", "line endings must be \\r\\n"},
      {"Content-Length: 100000000\r\n\r\n{",
       "Content-Length 100000000 exceeds the limit of 67108864 bytes"},
      {std::string(70000, 'x') + "\r\n", "header line longer than 65536 bytes"},
      {"Content-Length: 5\r\n\r\n{\"a\":", "unexpected end of JSON input"},
      {"Content-Length: 2\r\n\r\n[]", "invalid empty batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    // Each case needs its own connection, because the previous case ended it; the promise is
    // replaced before SetUp because the old one already holds a value.
    TearDown();
    closed = std::promise<Error>();
    SetUp();
    auto call = StartCall("ping");
    // Reading the request first makes sure the call is pending when the bad bytes arrive.
    agent->ReadBody(kWait);
    agent->Write(c.bytes);
    Error cause = ClosedCause();
    // Only the prefix is compared, since the cause may carry more text.
    EXPECT_EQ(cause.Message().substr(0, c.cause.size()), c.cause);
    EXPECT_EQ(call.get().err.Message(), cause.Message());
    // Later calls fail at once with the same cause.
    EXPECT_EQ(StartCall("ping").get().err.Message(), cause.Message());
  }
}

TEST_F(CallerTest, AgentGoneMidAnswer) {
  auto call = StartCall("process.scan");
  agent->ReadBody(kWait);
  // Announces 40 bytes but sends fewer before closing, so the reader hits end of stream mid-body.
  agent->Write("Content-Length: 40\r\n\r\n{\"id\":1,\"res");
  agent->Close();
  EXPECT_TRUE(ClosedCause().Is(rpc::ErrEndOfStream()));
  EXPECT_TRUE(call.get().err.Is(rpc::ErrEndOfStream()));
}

TEST_F(CallerTest, TooManyValuesEndTheConnection) {
  std::string body = "[";
  // The loop runs kMaxValues + 1 times, so with the last 0 the array holds kMaxValues + 2 numbers.
  for (size_t i = 0; i <= json::kMaxValues; ++i) body += "0,";
  body += "0]";
  agent->WriteFrame(body);
  EXPECT_FALSE(ClosedCause().Is(rpc::ErrEndOfStream()));
}

TEST_F(CallerTest, WaitGivesUpAndDropsTheLateReply) {
  auto start = std::chrono::steady_clock::now();
  // A null interrupt function is never called; only the deadline ends this wait.
  auto [r, err] = caller->CallAndWait("ping", {}, start + 200ms, nullptr);
  EXPECT_TRUE(err.Is(ErrNoAnswer()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  bool stop = true;
  // The interrupt is already true, so the wait fails on its first check, long before its deadline.
  EXPECT_TRUE(caller->CallAndWait("ping", {}, start + kWait, [&] { return stop; })
                  .err.Is(ErrInterrupted()));
  agent->ReadBody(kWait);
  agent->ReadBody(kWait);
  // Call 1 was given up on and taken out of pending, so this reply is dropped; the next call gets
  // id 3, showing ids are not reused.
  agent->WriteFrame(R"({"id":1,"result":"late"})");
  auto next = StartCall("ping");
  EXPECT_EQ(agent->ReadBody(kWait), R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  agent->WriteFrame(R"({"id":3,"result":"pong"})");
  EXPECT_EQ(next.get().value.Result, R"("pong")");
}

TEST_F(CallerTest, CloseEndsCallsInFlight) {
  auto call = StartCall("ping");
  caller->Close();
  EXPECT_TRUE(call.get().err.Is(ErrClosedByConsole()));
  EXPECT_TRUE(ClosedCause().Is(ErrClosedByConsole()));
  EXPECT_TRUE(agent->WaitClosed(kWait));
}

}  // namespace
}  // namespace opsagent::console
