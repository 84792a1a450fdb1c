// The fixture shared by the connection tests: an RPCConn over one end of a
// socket pair, a handler that records what it is given, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/rpc/conn.h"
#include "pkg/rpc/test_peer.h"

namespace opsagent::rpc::testing {

// Waits up to kWait for `cond`.
inline bool WaitUntil(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::string Frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline constexpr char kPong1[] = R"({"id":1,"result":"pong","jsonrpc":"2.0"})";

// Records every message and answers each request with "pong"; the method
// "close" closes the connection instead.
class RecordingHandler final : public RPCHandler {
 public:
  void Handle(const sync::StopToken& stop, RPCConn& conn, const RPCRequest& req) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      cancelled_.push_back(stop.Cancelled());
    }
    if (req.Method == "close") {
      EXPECT_FALSE(conn.Close());
      return;
    }
    if (req.IsNotification) return;
    Error err = conn.SendResult(stop, req.ID, "pong");
    std::lock_guard<std::mutex> lock(mu_);
    replyErr_ = err;
  }
  std::vector<RPCRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<bool> Cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }
  // The outcome of the last reply.
  Error ReplyErr() {
    std::lock_guard<std::mutex> lock(mu_);
    return replyErr_;
  }

 private:
  std::mutex mu_;
  Error replyErr_;
  std::vector<RPCRequest> requests_;
  std::vector<bool> cancelled_;
};

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { conn = NewRPCConn(stopSource.Token(), peer.TakeConnEnd(), handler); }
  // Every connection ends with its reader thread gone and its descriptor closed.
  void TearDown() override {
    if (conn == nullptr) return;  // the test checked the end itself
    (void)conn->Close();
    std::weak_ptr<RPCConn> weak = conn;
    conn.reset();
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); })) << "the reader thread did not end";
  }

  // Sends a ping with id 1 and expects its answer as the next frame, which
  // shows that nothing else was written before it.
  void ExpectPingServed() {
    peer.WriteFrame(R"({"jsonrpc":"2.0","method":"ping","id":1})");
    EXPECT_EQ(peer.ReadFrame(), Frame(kPong1));
  }

  LogCapture log;
  TestPeer peer;
  sync::StopSource stopSource;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<RPCConn> conn;
};

}  // namespace opsagent::rpc::testing
