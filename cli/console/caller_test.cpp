#include "cli/console/caller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"

namespace opsagent::console {
namespace {

using namespace std::chrono_literals;
using testing::Peer;

constexpr auto kWait = 10s;

// A Caller over one end of a socket pair; the test plays the agent on the
// other end.
class CallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    agent_ = std::make_unique<Peer>(fds[0]);
    caller_ = Caller::New(
        fds[1],
        [this](const rpc::RPCRequest& req) {
          std::lock_guard<std::mutex> lock(mu_);
          notifications_.push_back(req.Method + " " + (req.Params ? req.Params->Compact() : "-"));
        },
        [this](const Error& cause) { closed_.set_value(cause); });
    caller_->Start();
  }
  void TearDown() override {
    caller_->Close();
    EXPECT_TRUE(caller_->Ended().WaitFor(kWait));
  }

  // Starts a call whose outcome lands in the returned future.
  std::future<Result<Reply>> StartCall(const char* method, const json::Any& params = {}) {
    auto p = std::make_shared<std::promise<Result<Reply>>>();
    caller_->Call(method, params, [p](Result<Reply> r) { p->set_value(std::move(r)); });
    return p->get_future();
  }
  // The cause the connection ended with.
  Error ClosedCause() {
    auto f = closed_.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  std::unique_ptr<Peer> agent_;
  std::shared_ptr<Caller> caller_;
  std::promise<Error> closed_;
  std::mutex mu_;
  std::vector<std::string> notifications_;  // guarded by mu_
};

TEST_F(CallerTest, MatchesRepliesByIdInAnyOrder) {
  auto first = StartCall("ping");
  auto second = StartCall("system.os_info", json::Any(std::string("x")));
  EXPECT_EQ(agent_->ReadBody(kWait), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(agent_->ReadBody(kWait),
            R"({"jsonrpc":"2.0","id":2,"method":"system.os_info","params":"x"})");
  agent_->WriteFrame(R"({"id":2,"result":{"os":"linux","arch":"arm64"},"jsonrpc":"2.0"})");
  agent_->WriteFrame(R"({"id":99,"result":"nobody asked"})");  // dropped
  agent_->WriteFrame(R"({"id":1,"error":{"code":-32601,"message":"method not found: ping"}})");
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
  agent_->WriteFrame(R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"load":0}})");
  agent_->WriteFrame(R"({"jsonrpc":"2.0","id":"r1","method":"hello"})");
  EXPECT_EQ(
      agent_->ReadBody(kWait),
      R"({"id":"r1","error":{"code":-32601,"message":"method not found: hello"},"jsonrpc":"2.0"})");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(notifications_, std::vector<std::string>{"system.heartbeat {\"load\":0}"});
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
    TearDown();
    closed_ = std::promise<Error>();
    SetUp();
    auto call = StartCall("ping");
    agent_->ReadBody(kWait);
    agent_->Write(c.bytes);
    Error cause = ClosedCause();
    EXPECT_EQ(cause.Message().substr(0, c.cause.size()), c.cause);
    EXPECT_EQ(call.get().err.Message(), cause.Message());
    // Later calls fail at once with the same cause.
    EXPECT_EQ(StartCall("ping").get().err.Message(), cause.Message());
  }
}

TEST_F(CallerTest, AgentGoneMidAnswer) {
  auto call = StartCall("process.scan");
  agent_->ReadBody(kWait);
  agent_->Write("Content-Length: 40\r\n\r\n{\"id\":1,\"res");
  agent_->Close();
  EXPECT_TRUE(ClosedCause().Is(rpc::ErrEndOfStream()));
  EXPECT_TRUE(call.get().err.Is(rpc::ErrEndOfStream()));
}

TEST_F(CallerTest, TooManyValuesEndTheConnection) {
  std::string body = "[";
  for (size_t i = 0; i <= json::kMaxValues; ++i) body += "0,";
  body += "0]";
  agent_->WriteFrame(body);
  EXPECT_FALSE(ClosedCause().Is(rpc::ErrEndOfStream()));
}

TEST_F(CallerTest, WaitGivesUpAndDropsTheLateReply) {
  auto start = std::chrono::steady_clock::now();
  auto [r, err] = caller_->CallAndWait("ping", {}, start + 200ms, nullptr);
  EXPECT_TRUE(err.Is(ErrNoAnswer()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  bool stop = true;
  EXPECT_TRUE(caller_->CallAndWait("ping", {}, start + kWait, [&] { return stop; })
                  .err.Is(ErrInterrupted()));
  agent_->ReadBody(kWait);
  agent_->ReadBody(kWait);
  agent_->WriteFrame(R"({"id":1,"result":"late"})");
  auto next = StartCall("ping");
  EXPECT_EQ(agent_->ReadBody(kWait), R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  agent_->WriteFrame(R"({"id":3,"result":"pong"})");
  EXPECT_EQ(next.get().value.Result, R"("pong")");
}

TEST_F(CallerTest, CloseEndsCallsInFlight) {
  auto call = StartCall("ping");
  caller_->Close();
  EXPECT_TRUE(call.get().err.Is(ErrClosedByConsole()));
  EXPECT_TRUE(ClosedCause().Is(ErrClosedByConsole()));
  EXPECT_TRUE(agent_->WaitClosed(kWait));
}

}  // namespace
}  // namespace opsagent::console
