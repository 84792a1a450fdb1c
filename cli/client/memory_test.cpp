/*
 * Tests ReleaseMemoryWhenIdle by wrapping a recording inner handler and a release function that
 * only logs to the same Events record, so the order of inner idle work and release shows in one
 * list. Each case sends one request straight to the wrapper over a real connection, with one part
 * made large by the case's sizes. It checks that Idle runs the inner idle work first and releases
 * only when a large message was handled. It then checks that a second Idle releases nothing more.
 */
#include "cli/client/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/json/raw.h"
#include "pkg/sync/mutex.h"
#include "pkg/testing/peer.h"

namespace opsagent::cli {
namespace {

// Shared record of what the inner handler and the release function saw.
struct Events {
  sync::Mutex Mu;
  std::vector<std::string> List GUARDED_BY(Mu);

  void Add(std::string event) EXCLUDES(Mu) {
    sync::MutexLock lock(&Mu);
    List.push_back(std::move(event));
  }
  // Returns the events and empties the list, so each check sees only what happened since the one
  // before.
  std::vector<std::string> Take() EXCLUDES(Mu) {
    sync::MutexLock lock(&Mu);
    return std::exchange(List, {});
  }
};

// Records each message and idle call, and answers each request with a text
// of `answerSize` letters.
class InnerHandler final : public rpc::RPCHandler {
 public:
  InnerHandler(Events* record, size_t size) : events(record), answerSize(size) {}
  void Handle(const sync::StopToken& stop, rpc::RPCConn& conn,
              const rpc::RPCRequest& req) override {
    events->Add("handle " + req.Method);
    // The answer of `answerSize` letters is what makes the answer cases large or small; the peer's
    // server thread must read it.
    if (answerSize > 0) (void)conn.SendResult(stop, req.ID, std::string(answerSize, 'a'));
  }
  void Idle() override { events->Add("inner idle"); }

 private:
  Events* const events;
  const size_t answerSize;
};

// Serves the connection's own incoming messages by ignoring them; the test calls the wrapper's
// Handle directly instead.
class IgnoreAll final : public rpc::RPCHandler {
  void Handle(const sync::StopToken&, rpc::RPCConn&, const rpc::RPCRequest&) override {}
};

TEST(ReleaseMemoryWhenIdleTest, ReleasesOnceAfterTheInnerIdleWorkWhenAMessageWasLarge) {
  constexpr size_t kLarge = kLargeMessage;
  struct Case {
    const char* Name;
    size_t ParamsSize, IDSize, AnswerSize;
    bool Released;
  };
  // Each row makes at most one of params, id or answer large. The rows just under the bound are 64
  // bytes short, so the test cannot pass by chance near kLargeMessage.
  const Case cases[] = {
      {"a ping and its pong", 0, 0, 6, false},
      {"params just under the bound", kLarge - 64, 0, 6, false},
      {"an answer just under the bound", 0, 0, kLarge - 64, false},
      {"params at the bound", kLarge, 0, 6, true},
      {"an id at the bound", 0, kLarge, 6, true},
      {"an answer at the bound", 0, 0, kLarge, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Events events;
    auto handler = ReleaseMemoryWhenIdle(std::make_shared<InnerHandler>(&events, c.AnswerSize),
                                         [&events] { events.Add("release"); });
    testing::PairedPeer peer;
    auto conn =
        rpc::NewRPCConn(sync::StopToken::Root(), peer.TakeConnEnd(), std::make_shared<IgnoreAll>());
    // Takes the answer, which does not fit in the socket's buffer.
    std::thread server([&peer] { EXPECT_TRUE(peer.ReadBody()); });
    rpc::RPCRequest req;
    req.Method = "process.scan";
    // A large id is a string of IDSize letters; otherwise the id is the small number 7.
    req.ID = c.IDSize > 0 ? rpc::RPCID::String(std::string(c.IDSize, 'i')) : rpc::RPCID::Number(7);
    // Two quotes plus ParamsSize - 2 letters give a JSON string of exactly ParamsSize bytes, e.g.
    // 2 + 1048574 = 1048576 at the bound.
    if (c.ParamsSize > 0)
      req.Params = json::RawMessage('"' + std::string(c.ParamsSize - 2, 'p') + '"');
    handler->Handle(sync::StopToken::Root(), *conn, req);
    // Joining first ensures the peer has read the whole answer before any event is checked.
    server.join();
    EXPECT_EQ(events.Take(), std::vector<std::string>{"handle process.scan"});
    handler->Idle();
    std::vector<std::string> idle{"inner idle"};
    if (c.Released) idle.push_back("release");
    EXPECT_EQ(events.Take(), idle);
    // Nothing more to give back until the next large message.
    handler->Idle();
    EXPECT_EQ(events.Take(), std::vector<std::string>{"inner idle"});
    (void)conn->Close();
  }
}

}  // namespace
}  // namespace opsagent::cli
