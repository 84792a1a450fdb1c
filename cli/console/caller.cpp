#include "cli/console/caller.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "pkg/json/raw.h"

namespace opsagent::console {
namespace {

constexpr int64_t kMethodNotFound = -32601;
// How often a waiting call looks at its interrupt.
constexpr std::chrono::milliseconds kPollInterval{100};

// Where CallAndWait receives its outcome. Safe to use from any thread.
struct Waiter {
  sync::Mutex mu;
  sync::CondVar cv{&mu};
  bool done GUARDED_BY(mu) = false;
  Result<rpc::Reply> outcome GUARDED_BY(mu);
};

}  // namespace

const Error& ErrClosedByConsole() {
  static const Error& err = *new Error(Error::New("closed by the console"));
  return err;
}

const Error& ErrNoAnswer() {
  static const Error& err = *new Error(Error::New("no answer in time"));
  return err;
}

const Error& ErrInterrupted() {
  static const Error& err = *new Error(Error::New("interrupted"));
  return err;
}

// Threads: one reader thread, started detached by Start, owns all reads of
// the stream, runs every callback of a reply or notification, and holds a
// shared_ptr to the caller until it ends. Once it has recorded the end under
// mu no send touches the stream, and it closes the stream under sendMu.
Caller::Caller(std::unique_ptr<rpc::Stream> conn, NotificationFunc onNotification,
               ClosedFunc onClosed, rpc::FrameLimits limits)
    : stream(std::move(conn)),
      onNotification(std::move(onNotification)),
      onClosed(std::move(onClosed)),
      limits(limits),
      writer(stream.get()) {}

// The stream closes itself when the reader thread never ran.
Caller::~Caller() = default;

std::shared_ptr<Caller> Caller::New(int fd, NotificationFunc onNotification, ClosedFunc onClosed,
                                    rpc::FrameLimits limits) {
  return New(std::make_unique<rpc::FdStream>(fd), std::move(onNotification), std::move(onClosed),
             limits);
}

std::shared_ptr<Caller> Caller::New(std::unique_ptr<rpc::Stream> stream,
                                    NotificationFunc onNotification, ClosedFunc onClosed,
                                    rpc::FrameLimits limits) {
  return std::shared_ptr<Caller>(
      new Caller(std::move(stream), std::move(onNotification), std::move(onClosed), limits));
}

void Caller::Start() {
  std::thread([self = shared_from_this()] { readLoop(self); }).detach();
}

void Caller::readLoop(const std::shared_ptr<Caller>& self) {
  rpc::FrameReader reader(self->stream.get(), self->limits);
  Error cause;
  for (;;) {
    auto [body, err] = reader.ReadFrame();
    if (!err) err = self->serve(std::move(body));
    if (err) {
      cause = err;
      break;
    }
  }
  self->finish(cause);
  {
    sync::MutexLock sendLock(&self->sendMu);
    self->stream->Close();
  }
  self->ended.Fire();
}

Error Caller::serve(std::string body) {
  auto text = std::make_shared<const std::string>(std::move(body));
  auto [value, err] = json::ParseRaw(*text);
  if (err) return err;
  auto [type, cerr] = rpc::Classify(value);
  if (cerr) return cerr;
  if (type == rpc::MessageType::kRequest) {
    auto [req, rerr] = rpc::ReadRequest(value, text);
    if (rerr) return rerr;
    if (req.IsNotification) {
      onNotification(req);
    } else {
      answerRequest(req);
    }
    return Error();
  }
  auto [reply, rerr] = rpc::ReadReply(value);
  if (rerr) return rerr;
  // A reply to no call in flight (one given up on, or never sent) is dropped.
  if (reply.ID) {
    if (ReplyFunc done = takePending(*reply.ID)) done({std::move(reply), Error()});
  }
  return Error();
}

void Caller::answerRequest(const rpc::RPCRequest& req) {
  // The console serves no methods; a failed send shows up on the next read.
  auto [body, err] = rpc::EncodeError(
      req.ID, rpc::RPCError{kMethodNotFound, "method not found: " + req.Method, {}});
  if (!err) (void)send(body);
}

Error Caller::send(const std::string& body) {
  sync::MutexLock sendLock(&sendMu);
  {
    sync::MutexLock lock(&mu);
    if (closed) return cause;
  }
  return writer.WriteFrame(body);
}

uint64_t Caller::Call(std::string_view method, const json::Any& params, ReplyFunc done) {
  uint64_t id = 0;
  Error closedCause;
  {
    sync::MutexLock lock(&mu);
    if (closed) {
      closedCause = cause;
    } else {
      id = nextId++;
      pending.emplace(id, std::move(done));
    }
  }
  if (id == 0) {
    done({rpc::Reply(), closedCause});
    return 0;
  }
  auto [body, err] = rpc::EncodeRequest(id, method, params);
  if (!err) err = send(body);
  if (err) {
    // Unless the end of the connection has already answered it.
    if (ReplyFunc f = takePending(id)) f({rpc::Reply(), err});
  }
  return id;
}

ReplyFunc Caller::takePending(uint64_t id) {
  sync::MutexLock lock(&mu);
  auto it = pending.find(id);
  if (it == pending.end()) return nullptr;
  ReplyFunc done = std::move(it->second);
  pending.erase(it);
  return done;
}

Result<rpc::Reply> Caller::CallAndWait(std::string_view method, const json::Any& params,
                                       std::chrono::steady_clock::time_point deadline,
                                       const std::function<bool()>& interrupted) {
  auto waiter = std::make_shared<Waiter>();
  uint64_t id = Call(method, params, [waiter](Result<rpc::Reply> outcome) {
    sync::MutexLock lock(&waiter->mu);
    waiter->outcome = std::move(outcome);
    waiter->done = true;
    waiter->cv.SignalAll();
  });
  for (;;) {
    bool stop = false;
    {
      sync::MutexLock lock(&waiter->mu);
      if (waiter->done) return std::move(waiter->outcome);
      auto now = std::chrono::steady_clock::now();
      stop = interrupted && interrupted();
      if (!stop && now < deadline) {
        waiter->cv.WaitUntil(std::min(deadline, now + kPollInterval));
        continue;
      }
    }
    if (takePending(id)) return {rpc::Reply(), stop ? ErrInterrupted() : ErrNoAnswer()};
    // The outcome is being delivered right now.
    sync::MutexLock lock(&waiter->mu);
    while (!waiter->done) waiter->cv.Wait();
    return std::move(waiter->outcome);
  }
}

void Caller::Close() {
  sync::MutexLock lock(&mu);
  if (closed) return;
  closedByConsole = true;
  // Wakes the reader, which ends the connection.
  (void)stream->Shutdown();
}

void Caller::finish(const Error& readCause) {
  std::map<uint64_t, ReplyFunc> unanswered;
  Error why;
  {
    sync::MutexLock lock(&mu);
    why = closedByConsole ? ErrClosedByConsole() : readCause;
    closed = true;
    cause = why;
    unanswered.swap(pending);
    // A send blocked on a full socket fails now.
    (void)stream->Shutdown();
  }
  for (auto& [id, done] : unanswered) done({rpc::Reply(), why});
  onClosed(why);
}

}  // namespace opsagent::console
