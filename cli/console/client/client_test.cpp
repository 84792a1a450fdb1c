/*
 * Tests the blocking control client against a scripted server: the test accepts the client's
 * connection on a unix socket and reads and writes raw frames through a Peer, while each Call runs
 * on its own thread through Start. A fake clock, which the client rechecks every 2ms, lets the
 * tests move deadlines by hand, and the shared Interrupt ends waits without moving time. Each test
 * connects through Connected before it starts calls, and reads the request frame before it
 * answers, so the id it writes matches the one the client sent. The last test checks the default
 * socket paths.
 */
#include "cli/console/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pkg/control/control.h"
#include "pkg/rpc/message.h"
#include "pkg/testing/fake_clock.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/temp_dir.h"
#include "pkg/testing/unix_server.h"
#include "pkg/testing/wait.h"

namespace opsagent::console::client {
namespace {

using namespace std::chrono_literals;
using testing::kWait;
using testing::Peer;

// What one call ended with, and the notifications it saw.
struct Outcome {
  Result<std::string> Got;
  // Each entry is the method and the params joined by one space, as the handler in Start builds
  // them.
  std::vector<std::string> Notes;
};

// The test plays the server on a unix socket; the client under test runs its
// calls on another thread, with a fake clock and an interrupt of the test's.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket lives under the test's temporary directory.
    server = std::make_unique<testing::UnixServer>(dir.Path() + "/control.sock");
    options.Clock = clock;
    options.Cancel = &cancel;
    // Without a Recheck the client would wait on the system's clock only, and advancing the fake
    // clock would never wake it.
    options.Recheck = 2ms;
  }

  // Deadlines are read from the fake clock, so they only come when a test advances it.
  TimePoint In(std::chrono::nanoseconds d) { return clock->Now() + d; }

  // Connects a client and accepts its connection as `peer`.
  std::unique_ptr<Client> Connected() {
    // Connect must succeed before the test accepts, since the accept comes after it.
    auto [c, err] = Client::Connect(server->Path(), options, In(10s));
    EXPECT_FALSE(err) << err.Message();
    int fd = server->Accept(kWait);
    EXPECT_GE(fd, 0);
    // peer is replaced on each call, so in the looped tests it always speaks for the newest
    // client.
    peer = std::make_unique<Peer>(fd);
    return std::move(c);
  }

  // Starts `method` on another thread with the deadline `timeout` away.
  std::future<Outcome> Start(Client* c, std::string method, std::optional<std::string> params,
                             std::chrono::nanoseconds timeout = 10s) {
    // The deadline is taken here, on the test's thread, before the call starts, so a later Advance
    // counts against it wherever the call thread has got to.
    TimePoint deadline = In(timeout);
    // The lambda copies the method, params, deadline and client pointer; each test calls get() on
    // the future before the client goes away.
    return std::async(std::launch::async, [=, this] {
      Outcome o;
      // Every notification is recorded and counted; one whose method is "stop" makes the handler
      // fail, which ends the call with "told to stop".
      o.Got = c->Call(method, params, deadline, [&](std::string_view m, std::string_view p) {
        o.Notes.push_back(std::string(m) + " " + std::string(p));
        ++notified;
        return m == "stop" ? Error::New("told to stop") : Error();
      });
      return o;
    });
  }

  // With 0ms it only checks whether the call has already ended, without waiting.
  static bool Ended(std::future<Outcome>& f, std::chrono::milliseconds within = kWait) {
    return f.wait_for(within) == std::future_status::ready;
  }

  testing::TempDir dir;
  std::unique_ptr<testing::UnixServer> server;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  Interrupt cancel;
  ClientOptions options;
  std::unique_ptr<Peer> peer;
  // Notifications handed to the calls so far.
  std::atomic<int> notified{0};
};

TEST_F(ClientTest, ACallStreamsItsNotificationsAndReturnsTheResultReencoded) {
  auto c = Connected();
  auto f = Start(c.get(), "agents.call", R"({"targets":{"ids":[1]}})");
  // The request carries id 1, the first of this connection, and its params exactly as given.
  EXPECT_EQ(peer->ReadBody(),
            R"({"jsonrpc":"2.0","id":1,"method":"agents.call","params":{"targets":{"ids":[1]}}})");
  peer->WriteFrame(R"({"jsonrpc":"2.0","method":"agents.answer","params":{"id":1, "host":"a"}})");
  peer->WriteFrame(R"({"jsonrpc":"2.0","method":"agents.answer"})");
  // A frame with both an id and a method is not a notification: it reaches no handler and is not
  // the response, so the call goes on waiting.
  peer->WriteFrame(R"({"jsonrpc":"2.0","id":7,"method":"no.answer.expected"})");
  // The result is re-encoded compactly with its keys sorted and its escapes resolved, as the
  // expected text shows.
  peer->WriteFrame(R"({"jsonrpc":"2.0","id":1,"result":{ "targeted" : 1, "a\u0041":"\u00e9" }})");
  ASSERT_TRUE(Ended(f));
  Outcome o = f.get();
  ASSERT_FALSE(o.Got.Err) << o.Got.Err.Message();
  EXPECT_EQ(o.Got.Value, R"({"aA":"é","targeted":1})");
  // The notification sent with no params reaches the handler as "null".
  EXPECT_EQ(o.Notes, (std::vector<std::string>{R"(agents.answer {"host":"a","id":1})",
                                               "agents.answer null"}));

  // A JSON-RPC error is the server's answer: the connection stays.
  auto g = Start(c.get(), "agents.list", std::nullopt);
  EXPECT_EQ(peer->ReadBody(), R"({"jsonrpc":"2.0","id":2,"method":"agents.list"})");
  // The test expects code -32000 to be control::kCodeNoTarget.
  peer->WriteFrame(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"no agent"}})");
  ASSERT_TRUE(Ended(g));
  Error err = g.get().Got.Err;
  ASSERT_TRUE(rpc::AsRPCError(err));
  EXPECT_EQ(rpc::AsRPCError(err)->Code, control::kCodeNoTarget);
  EXPECT_EQ(err.Message(), "no agent");
  // Ids go on counting on the same connection: 3 follows the failed call 2.
  auto h = Start(c.get(), "server.info", std::nullopt);
  EXPECT_EQ(peer->ReadBody(), R"({"jsonrpc":"2.0","id":3,"method":"server.info"})");
  peer->WriteFrame(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(Ended(h));
  // An empty result object comes back as "{}".
  EXPECT_EQ(h.get().Got.Value, "{}");
}

TEST_F(ClientTest, TheDeadlineHoldsAgainstAServerThatNeverAnswers) {
  auto c = Connected();
  auto f = Start(c.get(), "agents.list", std::nullopt, 5s);
  ASSERT_TRUE(peer->ReadBody());
  // One millisecond short of the 5s deadline the call must still be waiting.
  clock->Advance(5s - 1ms);
  // Answers that are not the response do not extend the deadline either.
  peer->WriteFrame(R"({"jsonrpc":"2.0","method":"events.event","params":{}})");
  EXPECT_FALSE(Ended(f, 0ms));
  // This step reaches the deadline exactly, which ends the call.
  clock->Advance(1ms);
  ASSERT_TRUE(Ended(f));
  EXPECT_TRUE(f.get().Got.Err.Is(ErrTimedOut()));
  // The connection is closed, so that the server cancels the call.
  EXPECT_TRUE(peer->WaitClosed());
  // The connection stays broken: a later call fails at once with the error that closed it,
  // ErrTimedOut, even with a fresh deadline.
  EXPECT_TRUE(c->Call("server.info", std::nullopt, In(1s)).Err.Is(ErrTimedOut()));
}

TEST_F(ClientTest, AnInterruptEndsTheCallAtOnceAndClosesTheConnection) {
  auto c = Connected();
  // The 1h deadline is never reached, since the fake clock does not move in this test.
  auto f = Start(c.get(), "events.watch", R"({"heartbeats":false})", 1h);
  ASSERT_TRUE(peer->ReadBody());
  peer->WriteFrame(R"({"jsonrpc":"2.0","method":"events.event","params":{"seq":1}})");
  // Waiting for the first notification makes sure the call is inside its read loop when the
  // interrupt comes.
  ASSERT_TRUE(testing::WaitUntil([&] { return notified == 1; }));
  cancel.Raise();
  // No time moves: only the interrupt can end it.
  ASSERT_TRUE(Ended(f));
  Outcome o = f.get();
  EXPECT_TRUE(o.Got.Err.Is(ErrInterrupted()));
  EXPECT_EQ(o.Notes, std::vector<std::string>{R"(events.event {"seq":1})"});
  EXPECT_TRUE(peer->WaitClosed());

  // Raised before a connect or a call starts, it ends it before it waits.
  EXPECT_TRUE(Client::Connect(server->Path(), options, In(1s)).Err.Is(ErrInterrupted()));
  // Clearing lowers the interrupt so the next connect can succeed; raising it again then ends the
  // call before it waits.
  cancel.Clear();
  auto d = Connected();
  cancel.Raise();
  EXPECT_TRUE(d->Call("server.info", std::nullopt, In(1s)).Err.Is(ErrInterrupted()));
}

TEST_F(ClientTest, AServerThatGoesAwayOrSpeaksBadlyEndsTheCallWithAMessage) {
  struct Case {
    std::string Name;
    std::string Bytes;  // written after the request is read, then closed
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"closed at once", "", "the server closed the connection"},
      {"closed after a notification",
       testing::Frame(R"({"jsonrpc":"2.0","method":"agents.answer","params":{}})"),
       "the server closed the connection"},
      {"closed inside a frame", "Content-Length: 40\r\n\r\n{\"jsonrpc\"",
       "the server closed the connection"},
      {"bad framing", "Content-Length: 9\rgarbage",
       "reading from the server: line endings must be \\r\\n"},
      {"a body over the bound", "Content-Length: 67108865\r\n\r\n",
       "reading from the server: Content-Length 67108865 exceeds the limit of 67108864 bytes"},
      {"not JSON", testing::Frame("{]"),
       "the server sent an unreadable message: json: invalid character ']' looking for beginning "
       "of "
       "object key string"},
      {"another request's answer", testing::Frame(R"({"jsonrpc":"2.0","id":9,"result":1})"),
       "the server answered request 9, not 1"},
      {"the handler says stop",
       testing::Frame(R"({"jsonrpc":"2.0","method":"stop"})") +
           testing::Frame(R"({"jsonrpc":"2.0","id":1,"result":1})"),
       "told to stop"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    auto c = Connected();
    auto f = Start(c.get(), "agents.list", std::nullopt);
    ASSERT_TRUE(peer->ReadBody());
    peer->Write(tc.Bytes);
    // The handler case keeps the connection open, so its error can only come from the handler, not
    // from the server closing.
    if (tc.Name != "the handler says stop") peer->Close();
    ASSERT_TRUE(Ended(f));
    Error err = f.get().Got.Err;
    EXPECT_TRUE(err);
    // Only the start of the message is compared, so details after it do not matter.
    EXPECT_EQ(err.Message().substr(0, tc.Message.size()), tc.Message);
    // None of these failures is a JSON-RPC error.
    EXPECT_FALSE(rpc::AsRPCError(err));
  }
}

// A server that turns the connection away says why with an error of no
// request's id, before or after it reads the request, and closes: the call
// ends with that error, not with "the server closed the connection".
TEST_F(ClientTest, AServerThatTurnsTheConnectionAwaySaysWhy) {
  // The error has a null id: the client takes it as the server's answer to whatever it waits for,
  // and the connection ends.
  const std::string turnedAway = testing::Frame(
      R"({"id":null,"error":{"code":-32002,"message":"the server is at its limit of 64 control clients"},"jsonrpc":"2.0"})");
  for (bool beforeTheRequest : {false, true}) {
    SCOPED_TRACE(beforeTheRequest ? "before the request" : "after the request");
    auto c = Connected();
    if (beforeTheRequest) {
      peer->Write(turnedAway);
      peer->Close();  // the request then finds no reader
    }
    auto f = Start(c.get(), "server.info", std::nullopt);
    if (!beforeTheRequest) {
      ASSERT_TRUE(peer->ReadBody());
      peer->Write(turnedAway);
      peer->Close();
    }
    ASSERT_TRUE(Ended(f));
    Error err = f.get().Got.Err;
    // In both orders the call ends with the server's error from the frame written before the
    // close.
    ASSERT_TRUE(rpc::AsRPCError(err)) << err.Message();
    EXPECT_EQ(rpc::AsRPCError(err)->Code, control::kCodeBusy);
    EXPECT_EQ(err.Message(), "the server is at its limit of 64 control clients");
    // The connection is over.
    auto g = Start(c.get(), "server.info", std::nullopt);
    ASSERT_TRUE(Ended(g));
    // The broken connection keeps that error, so the next call fails with the same message.
    EXPECT_EQ(g.get().Got.Err.Message(), "the server is at its limit of 64 control clients");
  }
}

TEST_F(ClientTest, NoServerNamesThePathAndTheFallbackIsTriedWhenNoFileIsThere) {
  const std::string missing = dir.Path() + "/missing.sock";
  auto [none, err] = Client::Connect(missing, options, In(1s));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no server at " + missing + ": connect: no such file or directory");
  // The error keeps the errno of the failed connect.
  EXPECT_EQ(err.Errno(), ENOENT);

  // The primary path is missing, so Dial falls back; Path() then reports the fallback's socket.
  auto [c, derr] = Client::Dial({missing, server->Path()}, options, In(1s));
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_EQ(c->Path(), server->Path());
  auto both = Client::Dial({missing, dir.Path() + "/other.sock"}, options, In(1s));
  // When both are missing, the error is the one for the primary path, word for word.
  EXPECT_EQ(both.Err.Message(), err.Message());

  // A socket file that nobody serves: refused, and no fallback tried.
  server->CloseListener();
  // The socket file still exists but nothing listens: connect is refused, and because a file is
  // there Dial reports the primary's error without trying the fallback.
  auto stale = Client::Dial({server->Path(), missing}, options, In(1s));
  EXPECT_EQ(stale.Err.Message(),
            "no server at " + server->Path() + ": connect: connection refused");
}

TEST(SocketPathTest, DefaultsFollowTheUserAndTheEnvironment) {
  struct Case {
    bool Root;
    const char* RuntimeDir;
    std::string Want;
  };
  // Trailing slashes in the runtime directory collapse; root ignores it; an unset, empty or
  // relative one gives the shared path.
  const Case cases[] = {
      {false, "/run/user/1000", "/run/user/1000/opsconsole.sock"},
      {false, "/run/user/1000//", "/run/user/1000/opsconsole.sock"},
      {true, "/run/user/0", "/run/opsconsole/opsconsole.sock"},
      {false, nullptr, "/run/opsconsole/opsconsole.sock"},
      {false, "", "/run/opsconsole/opsconsole.sock"},
      {false, "relative/dir", "/run/opsconsole/opsconsole.sock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control::DefaultSocketPath(c.Root, c.RuntimeDir), c.Want)
        << (c.RuntimeDir ? c.RuntimeDir : "unset");
  }
  // An address given explicitly has no fallback.
  EXPECT_EQ(control::ClientSocketAddress("/tmp/x.sock").Fallback, "");
  EXPECT_EQ(control::ClientSocketAddress("/tmp/x.sock").Path, "/tmp/x.sock");
}

}  // namespace
}  // namespace opsagent::console::client
