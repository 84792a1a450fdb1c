/*
 * Exercises RPCConn from the far end of a socket pair. The peer writes Content-Length frames that
 * the connection parses and hands to a recording handler, and the peer then reads back the frames
 * the connection sends. The ConnTest fixture gives each test a fresh connection, handler and log
 * capture, and its TearDown checks that the reader thread ends. The tests cover header and id
 * parsing, how responses and protocol errors are logged, how sends are framed, what Close and a
 * departed peer do to later calls, errors that stick, concurrent senders, the release of threads
 * and descriptors, and the order of Idle calls.
 */
#include "pkg/rpc/conn.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "pkg/rpc/conn_fixture.h"
#include "pkg/sync/mutex.h"

namespace opsagent::rpc {
namespace {

using testing::Frame;
using testing::kWait;
using testing::LogCapture;
using testing::PairedPeer;
using testing::WaitUntil;

TEST_F(ConnTest, AnswersPingWithExactBytes) {
  // Both bodies here are exactly 40 bytes, so one hand-written header is correct for the request
  // and for the reply.
  peer.Write("Content-Length: 40\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}");
  // The expected reply is compared byte for byte: id first, then result, then jsonrpc last.
  EXPECT_EQ(peer.ReadFrame(),
            "Content-Length: 40\r\n\r\n{\"id\":1,\"result\":\"pong\",\"jsonrpc\":\"2.0\"}");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConnTest, ReadsAFrameDeliveredOneByteAtATime) {
  std::string frame =
      Frame(R"({"jsonrpc":"2.0","method":"ping","params":{"b":[1, 2],"a":"x"},"id":1})");
  // One write per byte, so the reader may get the frame in pieces as small as one byte, including
  // a "\r" apart from its "\n".
  for (char c : frame) peer.Write(std::string_view(&c, 1));
  EXPECT_EQ(peer.ReadFrame(), Frame(kPong1));
  ASSERT_EQ(handler->Requests().size(), 1u);
  // Params arrive re-encoded, with keys sorted and white space dropped: {"b":[1, 2],"a":"x"}
  // becomes {"a":"x","b":[1,2]}.
  EXPECT_EQ(handler->Requests()[0].Params, R"({"a":"x","b":[1,2]})");
}

TEST_F(ConnTest, ServesFramesWithOtherHeaderLinesAndVersions) {
  const std::string ping = R"({"method":"ping","id":1})";
  // In order, these are: an unknown header line, which is ignored; an extra header after the
  // length; two Content-Length lines, where the last one wins; spaces around the value; leading
  // zeros; a "1.0" version; extra members; and leading space with trailing text after the first
  // JSON value.
  const std::string cases[] = {
      "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n" + Frame(ping),
      "Content-Length: " + std::to_string(ping.size()) + "\r\nContent-Type: x\r\n\r\n" + ping,
      "Content-Length: 99\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
      "Content-Length:   " + std::to_string(ping.size()) + "  \r\n\r\n" + ping,
      "Content-Length: 000" + std::to_string(ping.size()) + "\r\n\r\n" + ping,
      Frame(R"({"jsonrpc":"1.0","method":"ping","id":1})"),
      Frame(R"({"method":"ping","id":1,"extra":{"deep":[true]}})"),
      Frame(R"(  {"method":"ping","id":1}{"ignored":1})"),
  };
  for (const std::string& input : cases) {
    peer.Write(input);
    EXPECT_EQ(peer.ReadFrame(), Frame(kPong1)) << input;
  }
  EXPECT_TRUE(log.Lines().empty());
}

// Each id kind comes back in the same kind; null or no id is a notification.
TEST_F(ConnTest, AnswersEachIdKindInKind) {
  struct Case {
    std::string ID;  // JSON text of the "id" member; empty for none
    RPCID Want;
    std::string Answered;  // "" for a notification
  };
  const Case cases[] = {
      {"1", RPCID::Number(1), kPong1},
      {"-5", RPCID::Number(-5), R"({"id":-5,"result":"pong","jsonrpc":"2.0"})"},
      {"9223372036854775807", RPCID::Number(9223372036854775807),
       R"({"id":9223372036854775807,"result":"pong","jsonrpc":"2.0"})"},
      {R"("a7")", RPCID::String("a7"), R"({"id":"a7","result":"pong","jsonrpc":"2.0"})"},
      {R"("")", RPCID::String(""), R"({"id":"","result":"pong","jsonrpc":"2.0"})"},
      {R"("<\n>")", RPCID::String("<\n>"),
       R"({"id":"\u003c\n\u003e","result":"pong","jsonrpc":"2.0"})"},
      {"null", RPCID(), ""},
      {"", RPCID(), ""},
  };
  for (const Case& c : cases) {
    std::string body = R"({"jsonrpc":"2.0","method":"ping")";
    if (!c.ID.empty()) body += R"(,"id":)" + c.ID;
    peer.WriteFrame(body + "}");
    if (c.Answered.empty()) {
      ExpectPingServed();
    } else {
      // ReadBody gives only the body, so the expected text carries no header.
      EXPECT_EQ(peer.ReadBody(), c.Answered) << c.ID;
    }
    std::vector<RPCRequest> got = handler->Requests();
    // After a notification, the ping sent by ExpectPingServed is the last request recorded, so the
    // notification is second to last. For example, in the "null" case with three earlier answered
    // cases, got.size() is 4 and at is 2.
    size_t at = got.size() - (c.Answered.empty() ? 2 : 1);
    // Because at is unsigned, a short list makes the subtraction wrap to a huge value, and this
    // assert stops the indexing before it happens.
    ASSERT_LT(at, got.size());
    EXPECT_EQ(got[at].ID, c.Want) << c.ID;
    EXPECT_EQ(got[at].IsNotification, c.Answered.empty()) << c.ID;
  }
}

TEST_F(ConnTest, HandsParamsAsTheyCame) {
  peer.WriteFrame(R"({"method":"a","params":null})");
  peer.WriteFrame(R"({"method":"b"})");
  peer.WriteFrame(R"({"method":"c","params":{"z":1,"a":2}})");
  ExpectPingServed();
  std::vector<RPCRequest> got = handler->Requests();
  ASSERT_EQ(got.size(), 4u);
  // An explicit null is kept as the text "null", while absent params become nullopt, so the
  // handler can tell the two apart.
  EXPECT_EQ(got[0].Params, "null");
  EXPECT_EQ(got[1].Params, std::nullopt);
  EXPECT_EQ(got[2].Params, R"({"a":2,"z":1})");
}

TEST_F(ConnTest, HandsTheOpeningStopTokenAndStaysOpenWhenItIsCancelled) {
  ExpectPingServed();
  stopSource.Cancel();
  ExpectPingServed();
  // The handler sees the token the connection was opened with: not cancelled for the first ping,
  // cancelled for the second.
  EXPECT_EQ(handler->Cancelled(), (std::vector<bool>{false, true}));
  EXPECT_FALSE(conn->Disconnected().Fired());
}

TEST_F(ConnTest, LogsAndDropsResponses) {
  struct Case {
    std::string Body;
    std::string Line;
  };
  const Case cases[] = {
      {R"({"id":5,"result":"x","jsonrpc":"2.0"})",
       "ignoring response #5 with no corresponding request"},
      {R"({"id":null,"result":null})", "ignoring response #0 with no corresponding request"},
      {R"({"id":18446744073709551615,"error":{"code":-32000,"message":"no"}})",
       "ignoring response #18446744073709551615 with no corresponding request"},
      {R"({"id":"a\"b\\\u0007","result":1})",
       R"(ignoring response #"a\"b\\\a" with no corresponding request)"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    peer.WriteFrame(c.Body);
    want.push_back(c.Line);
  }
  ExpectPingServed();
  EXPECT_EQ(log.Lines(), want);
  // None of the responses reach the handler, only the final ping does.
  EXPECT_EQ(handler->Requests().size(), 1u);
}

TEST_F(ConnTest, ExtraLineAfterABodyEndsTheConnectionAfterServingIt) {
  // The trailing "\r\n" begins a new header whose first line is empty. The header ends at once
  // with no length, so the reader fails, but only after it has served the frame before it.
  peer.Write(Frame(R"({"method":"ping","id":1})") + "\r\n");
  EXPECT_EQ(peer.ReadFrame(), Frame(kPong1));
  ASSERT_TRUE(conn->Disconnected().WaitFor(kWait));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"protocol error: no Content-Length header found"});
}

TEST_F(ConnTest, LogsAResetFromThePeer) {
  // A socket closed with unread data resets the connection.
  ASSERT_FALSE(conn->SendNotification(sync::StopToken::Root(), "unread", json::Any()));
  peer.Close();
  // A reset is logged as a protocol error, while the orderly close in SendAfterThePeerLeft logs
  // nothing.
  ASSERT_TRUE(conn->Disconnected().WaitFor(kWait));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"protocol error: read: connection reset by peer"});
}

TEST_F(ConnTest, WritesEachSendAsOneFrame) {
  auto stop = sync::StopToken::Root();
  // The sends are read back in the order they were made. Empty json::Any params are left out of
  // the frame, an empty result is written as null, and the empty third RPCError member does not
  // appear.
  EXPECT_FALSE(conn->SendNotification(stop, "system.heartbeat", std::vector<int>{1, 2}));
  EXPECT_FALSE(conn->SendNotification(stop, "bare", json::Any()));
  EXPECT_FALSE(conn->SendResult(stop, RPCID::String("a7"), json::Any()));
  EXPECT_FALSE(conn->SendError(stop, RPCID::Number(7), RPCError{-32602, "params is required", {}}));
  EXPECT_EQ(peer.ReadFrame(),
            Frame(R"({"jsonrpc":"2.0","method":"system.heartbeat","params":[1,2]})"));
  EXPECT_EQ(peer.ReadFrame(), Frame(R"({"jsonrpc":"2.0","method":"bare"})"));
  EXPECT_EQ(peer.ReadFrame(), Frame(R"({"id":"a7","result":null,"jsonrpc":"2.0"})"));
  EXPECT_EQ(
      peer.ReadFrame(),
      Frame(R"({"id":7,"error":{"code":-32602,"message":"params is required"},"jsonrpc":"2.0"})"));
}

TEST_F(ConnTest, EncodingFailureWritesNothingAndKeepsTheConnection) {
  // NaN and infinities have no JSON form, so encoding fails, and the error must not look like a
  // closed connection.
  Error err = conn->SendResult(sync::StopToken::Root(), RPCID::Number(3), std::nan(""));
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrConnectionClosed()));
  err = conn->SendNotification(sync::StopToken::Root(), "m",
                               -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(err);
  // The pong arriving as the next frame shows that neither failed send wrote part of a frame.
  ExpectPingServed();
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConnTest, CloseFiresDisconnectedOnceAndLaterCallsFail) {
  // Only the first Close succeeds. It fires Disconnected, and each later Close or send returns
  // ErrConnectionClosed.
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(conn->Disconnected().Fired());
  EXPECT_TRUE(conn->Close().Is(ErrConnectionClosed()));
  EXPECT_EQ(conn->Close().Message(), "connection is closed");
  auto stop = sync::StopToken::Root();
  EXPECT_TRUE(conn->SendNotification(stop, "m", json::Any()).Is(ErrConnectionClosed()));
  EXPECT_TRUE(conn->SendResult(stop, RPCID(), 1).Is(ErrConnectionClosed()));
  EXPECT_TRUE(conn->SendError(stop, RPCID(), RPCError{1, "x", {}}).Is(ErrConnectionClosed()));
  // The peer reads end of stream with nothing before it, so Close wrote no bytes.
  EXPECT_EQ(peer.ReadToEnd(), "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConnTest, ServesNothingAfterClose) {
  // Both frames go in one write, so the ping may already be buffered when the handler's "close"
  // request closes the connection; it still must not be served.
  peer.Write(Frame(R"({"method":"close","id":1})") + Frame(R"({"method":"ping","id":2})"));
  ASSERT_TRUE(conn->Disconnected().WaitFor(kWait));
  // Waiting for the release means the reader has ended before the request count is read.
  ASSERT_TRUE(testing::WaitReleased(std::move(conn)));
  EXPECT_EQ(handler->Requests().size(), 1u);
  EXPECT_EQ(peer.ReadToEnd(), "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConnTest, SendAfterThePeerLeftFailsWithConnectionClosed) {
  // A peer that closes with nothing unread is an orderly end: no log line, and sends fail with
  // ErrConnectionClosed.
  peer.Close();
  ASSERT_TRUE(conn->Disconnected().WaitFor(kWait));
  EXPECT_TRUE(conn->SendNotification(sync::StopToken::Root(), "m", 1).Is(ErrConnectionClosed()));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConnTest, WriteErrorSticksWhileTheConnectionStaysOpen) {
  // Once the peer stops reading, the connection's sends fail with EPIPE ("broken pipe"); FdSink's
  // MSG_NOSIGNAL keeps this from raising SIGPIPE.
  peer.ShutdownRead();
  Error first = conn->SendNotification(sync::StopToken::Root(), "m", json::Any());
  EXPECT_EQ(first.Message(), "write: broken pipe");
  Error second = conn->SendNotification(sync::StopToken::Root(), "m", json::Any());
  // The second send returns an error matching the first.
  EXPECT_TRUE(second.Is(first));
  // The reader still serves; its reply fails the same way.
  peer.WriteFrame(R"({"method":"ping","id":1})");
  peer.WriteFrame(R"({"method":"note"})");
  ASSERT_TRUE(WaitUntil([&] { return handler->Requests().size() == 2; }));
  EXPECT_TRUE(handler->ReplyErr().Is(first));
  EXPECT_FALSE(conn->Disconnected().Fired());
}

TEST_F(ConnTest, CloseDoesNotWaitForABlockedSend) {
  // Far more than the socket buffers hold, so the send blocks in the middle.
  std::string big(8 << 20, 'x');
  Error sendErr;
  std::thread sender(
      [&] { sendErr = conn->SendNotification(sync::StopToken::Root(), "big", big); });
  // Seeing the start of the frame means the sender holds the send lock.
  EXPECT_EQ(peer.ReadExactly(16), "Content-Length: ");
  std::promise<Error> closeResult;
  std::thread closer([&] { closeResult.set_value(conn->Close()); });
  std::future<Error> closed = closeResult.get_future();
  bool returned = closed.wait_for(kWait) == std::future_status::ready;
  // Both threads are joined before any ASSERT, because the lambdas hold references to locals here
  // and destroying a joinable std::thread calls std::terminate.
  if (!returned) peer.Close();  // frees the sender so that the test can end
  closer.join();
  sender.join();
  ASSERT_TRUE(returned) << "Close waited for the send in progress";
  EXPECT_FALSE(closed.get());
  // The blocked send is ended by Close and reports the connection as closed.
  EXPECT_TRUE(sendErr.Is(ErrConnectionClosed())) << sendErr.Message();
  EXPECT_TRUE(log.Lines().empty());
}

// "tT.I", built by appending: g++ 12 at -O3 gives a false -Wrestrict warning
// for a literal + a temporary std::string.
std::string MethodName(int t, int i) {
  std::string name = "t";
  name += std::to_string(t);
  name += '.';
  name += std::to_string(i);
  return name;
}

TEST_F(ConnTest, ConcurrentSendsNeverInterleave) {
  // There are 160 frames in all, with payload lengths of 5000, 5097, 5194 and 5291 bytes made of
  // 'a' to 'd'.
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Bodies larger than the write buffer, so a frame takes several writes.
        std::string payload(5000 + 97 * t, static_cast<char>('a' + t));
        EXPECT_FALSE(conn->SendNotification(sync::StopToken::Root(), MethodName(t, i), payload));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  // Frames from different threads may arrive in any mix, but each thread's own frames must arrive
  // in order. next[t] holds the index that thread t should show next.
  for (int n = 0; n < kThreads * kEach; n++) {
    // A missing body becomes "", which fails the assert below.
    std::string body = peer.ReadBody().value_or("");
    ASSERT_FALSE(body.empty());
    size_t at = body.find(R"("method":"t)");
    ASSERT_NE(at, std::string::npos) << body.substr(0, 60);
    // `"method":"t` is 11 characters long, so this is the thread's digit; one character is enough
    // while kThreads is at most 10.
    int t = body[at + 11] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << body.substr(0, 60);
    std::string method = MethodName(t, next[t]++);
    std::string payload(5000 + 97 * t, static_cast<char>('a' + t));
    EXPECT_EQ(body,
              R"({"jsonrpc":"2.0","method":")" + method + R"(","params":")" + payload + R"("})");
  }
  for (std::thread& s : senders) s.join();
}

// Returns 0 if the directory cannot be opened. The count includes "." and "..", and while the
// directory is open its own descriptor appears in /proc/self/fd; since the test compares counts
// with a baseline, these extras cancel out.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) n++;
    ::closedir(d);
  }
  return n;
}

// Connections ended either way leave no thread and no descriptor behind.
TEST(ConnLifecycleTest, ReleasesThreadsAndDescriptors) {
  LogCapture log;
  // A first thread makes some runtimes (the thread sanitizer's) start a
  // helper thread of their own: count from after that.
  std::thread([] {}).join();
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  auto handler = std::make_shared<RecordingHandler>();
  std::vector<std::weak_ptr<RPCConn>> weak;
  // Even-numbered connections are closed from this side and odd-numbered ones by the peer, so both
  // ways of ending are counted.
  for (int i = 0; i < 200; i++) {
    PairedPeer peer;
    auto conn = NewRPCConn(sync::StopToken::Root(), peer.TakeConnEnd(), handler);
    weak.push_back(conn);
    peer.WriteFrame(R"({"method":"ping","id":1})");
    ASSERT_EQ(peer.ReadBody(), kPong1);
    if (i % 2 == 0) {
      EXPECT_FALSE(conn->Close());
    } else {
      peer.Close();
      ASSERT_TRUE(conn->Disconnected().WaitFor(kWait));
    }
  }
  // Every weak pointer expiring shows that no reader thread still holds its connection. The
  // handler is shared by all of them and stays alive.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& w : weak) {
      if (!w.expired()) return false;
    }
    return true;
  }));
  // Threads of earlier tests may still be on their way out when counted.
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") <= threads; }));
  // Descriptors are counted only after every connection has been destroyed.
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_TRUE(log.Lines().empty());
}

// Records, in order, each Handle call (by method) and each Idle call, and
// answers requests with "pong".
class IdleRecorder final : public RPCHandler {
 public:
  void Handle(const sync::StopToken& stop, RPCConn& conn, const RPCRequest& req) override {
    add("handle " + req.Method);
    if (!req.IsNotification) (void)conn.SendResult(stop, req.ID, "pong");
  }
  void Idle() override { add("idle"); }

  std::vector<std::string> Events() EXCLUDES(mu) {
    sync::MutexLock lock(&mu);
    return events;
  }

 private:
  void add(std::string event) EXCLUDES(mu) {
    sync::MutexLock lock(&mu);
    events.push_back(std::move(event));
  }

  sync::Mutex mu;
  std::vector<std::string> events GUARDED_BY(mu);
};

TEST(ConnIdleTest, AfterEachHandledMessageAndOnceWhenTheReaderEnds) {
  LogCapture log;
  PairedPeer peer;
  auto handler = std::make_shared<IdleRecorder>();
  auto conn = NewRPCConn(sync::StopToken::Root(), peer.TakeConnEnd(), handler);
  peer.WriteFrame(R"({"method":"a","id":1})");
  peer.WriteFrame(R"({"method":"n"})");
  // The dropped response is not followed by an Idle either, as the expected list below shows.
  peer.WriteFrame(R"({"id":9,"result":true})");  // a response is dropped, not handled
  peer.WriteFrame(R"({"method":"b","id":2})");
  EXPECT_EQ(peer.ReadBody(), kPong1);
  EXPECT_EQ(peer.ReadBody(), R"({"id":2,"result":"pong","jsonrpc":"2.0"})");
  peer.Close();
  // Dropping the test's own reference leaves the connection alive only through its reader, so
  // expiry means the reader has ended and Events is complete.
  std::weak_ptr<RPCConn> weak = conn;
  conn.reset();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); })) << "the reader thread did not end";
  // Each handled message is followed by one Idle, and a final Idle comes when the reader ends at
  // the peer's close.
  EXPECT_EQ(handler->Events(), (std::vector<std::string>{"handle a", "idle", "handle n", "idle",
                                                         "handle b", "idle", "idle"}));
}

}  // namespace
}  // namespace opsagent::rpc
