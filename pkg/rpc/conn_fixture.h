// The fixture shared by the connection tests: an RPCConn over one end of a
// socket pair, a handler that records what it is given, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/rpc/conn.h"
#include "pkg/sync/mutex.h"
#include "pkg/testing/log_capture.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/wait.h"

namespace opsagent::rpc {

inline constexpr char kPong1[] = R"({"id":1,"result":"pong","jsonrpc":"2.0"})";

// Records every message and answers each request with "pong"; the method
// "close" closes the connection instead. Handle runs on the reader thread;
// the accessors may be called from any thread.
class RecordingHandler final : public RPCHandler {
 public:
  void Handle(const sync::StopToken& stop, RPCConn& conn, const RPCRequest& req) override
      EXCLUDES(mu) {
    {
      sync::MutexLock lock(&mu);
      requests.push_back(req);
      cancelled.push_back(stop.Cancelled());
    }
    if (req.Method == "close") {
      EXPECT_FALSE(conn.Close());
      return;
    }
    if (req.IsNotification) return;
    Error err = conn.SendResult(stop, req.ID, "pong");
    sync::MutexLock lock(&mu);
    replyErr = err;
  }
  std::vector<RPCRequest> Requests() EXCLUDES(mu) {
    sync::MutexLock lock(&mu);
    return requests;
  }
  std::vector<bool> Cancelled() EXCLUDES(mu) {
    sync::MutexLock lock(&mu);
    return cancelled;
  }
  // The outcome of the last reply.
  Error ReplyErr() EXCLUDES(mu) {
    sync::MutexLock lock(&mu);
    return replyErr;
  }

 private:
  sync::Mutex mu;
  Error replyErr GUARDED_BY(mu);
  std::vector<RPCRequest> requests GUARDED_BY(mu);
  std::vector<bool> cancelled GUARDED_BY(mu);
};

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { conn = NewRPCConn(stopSource.Token(), peer.TakeConnEnd(), handler); }
  // Every connection ends with its reader thread gone and its descriptor closed.
  void TearDown() override {
    if (conn == nullptr) return;  // the test checked the end itself
    (void)conn->Close();
    EXPECT_TRUE(testing::WaitReleased(std::move(conn))) << "the reader thread did not end";
  }

  // Sends a ping with id 1 and expects its answer as the next frame, which
  // shows that nothing else was written before it.
  void ExpectPingServed() {
    peer.WriteFrame(R"({"jsonrpc":"2.0","method":"ping","id":1})");
    EXPECT_EQ(peer.ReadFrame(), testing::Frame(kPong1));
  }

  testing::LogCapture log;
  testing::PairedPeer peer;
  sync::StopSource stopSource;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<RPCConn> conn;
};

}  // namespace opsagent::rpc
