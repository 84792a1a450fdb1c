#include "cli/console/client/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "pkg/json/raw.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/message.h"

namespace opsagent::console::client {
namespace {

// How long a connect waits before it tries again while the server's
// backlog is full (a unix socket says so instead of waiting).
constexpr std::chrono::milliseconds kBacklogRetry{10};

// The poll(2) timeout for a wait until `deadline`, looking at the clock
// again after `recheck` when that is set; -1 for none.
int PollTimeout(TimePoint now, TimePoint deadline, std::chrono::milliseconds recheck) {
  if (deadline == TimePoint::max() && recheck.count() == 0) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  if (recheck.count() > 0 && left > recheck) left = recheck;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`, `deadline` comes, or the options'
// interrupt is raised. `limit`, when positive, ends the wait sooner with no
// error, for a caller that looks again.
Error WaitFd(int fd, short events, const ClientOptions& o, TimePoint deadline,
             std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  TimePoint end = limit.count() > 0 ? o.Clock->Now() + limit : TimePoint::max();
  for (;;) {
    if (o.Cancel != nullptr && o.Cancel->Raised()) return ErrInterrupted();
    TimePoint now = o.Clock->Now();
    if (now >= deadline) return ErrTimedOut();
    if (now >= end) return Error();
    pollfd fds[2] = {{fd, events, 0}, {o.Cancel ? o.Cancel->Fd() : -1, POLLIN, 0}};
    int timeout = PollTimeout(now, std::min(deadline, end), o.Recheck);
    int rc = ::poll(fds, o.Cancel ? 2 : 1, timeout);
    if (rc < 0 && errno != EINTR) return SyscallError("poll", errno);
    if (rc > 0 && fds[0].revents != 0) return Error();
  }
}

// A connection that could not be made: its text, the errno behind it, and
// ErrUnreachable() as its cause.
class UnreachableDetail : public Error::Detail {
 public:
  UnreachableDetail(std::string message, int code) : text(std::move(message)), errnum(code) {}
  std::string Message() const override { return text; }
  const Error* Cause() const override { return &ErrUnreachable(); }
  int Errno() const override { return errnum; }

 private:
  std::string text;
  int errnum;
};

// "no server at PATH: CAUSE" when nothing listens there (no socket, or one
// that no server holds), "cannot reach the server at PATH: CAUSE" when
// something else stands in the way (permission denied).
Error NoServer(const std::string& path, const Error& cause) {
  int errnum = cause.Errno();
  if (errnum == EACCES || errnum == EPERM) {
    return Error(std::make_shared<UnreachableDetail>(
        "cannot reach the server at " + path + ": " + ErrnoText(errnum), errnum));
  }
  bool nothingThere = errnum == ENOENT || errnum == ECONNREFUSED;
  return Error(std::make_shared<UnreachableDetail>(
      (nothingThere ? "no server at " : "cannot reach the server at ") + path + ": " +
          cause.Message(),
      errnum));
}

Result<int> ConnectSocket(const std::string& path, const ClientOptions& o, TimePoint deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return {-1, NoServer(path, Error::New("connect: the path is empty or longer than " +
                                          std::to_string(sizeof addr.sun_path - 1) + " bytes"))};
  }
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, SyscallError("socket", errno)};
  for (;;) {
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {fd, {}};
    err = errno;
    if (err == EINTR) continue;
    Error werr;
    if (err == EAGAIN) {
      werr = WaitFd(-1, 0, o, deadline, kBacklogRetry);
      if (!werr) continue;
    } else if (err == EINPROGRESS) {
      werr = WaitFd(fd, POLLOUT, o, deadline);
      socklen_t len = sizeof err;
      if (!werr && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        return {fd, {}};
      }
    }
    ::close(fd);
    if (werr.Is(ErrInterrupted())) return {-1, werr};
    return {-1, NoServer(path, werr ? Wrap("connect: ", werr) : SyscallError("connect", err))};
  }
}

// The request's body: {"jsonrpc":"2.0","id":ID,"method":M[,"params":P]}.
std::string RequestBody(uint64_t id, std::string_view method,
                        const std::optional<std::string>& params) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.Uint(id);
  w.Key("method");
  w.String(method);
  if (params) {
    w.Key("params");
    w.Raw(*params);
  }
  w.EndObject();
  return w.Take();
}

std::string CompactText(std::optional<json::RawValue> v) {
  if (!v) return "null";
  return json::RawMessage(std::string(v->Text())).Compact();
}

// The JSON-RPC error object of a response, as an error.
Error ResponseError(json::RawValue e) {
  rpc::RPCError r;
  if (auto code = e.Find("code"); code && code->GetKind() == json::Value::Kind::kNumber) {
    // A code that is no whole number reads as 0: the console shows the message.
    r.Code = json::NumberToInt64(code->NumberText()).ValueOrFallback();
  }
  if (auto msg = e.Find("message"); msg && msg->GetKind() == json::Value::Kind::kString) {
    r.Message = msg->StringValue();
  }
  return rpc::MakeError(std::move(r));
}

}  // namespace

const Error& ErrInterrupted() {
  static const Error& err = *new Error(Error::New("interrupted"));
  return err;
}

const Error& ErrUnreachable() {
  static const Error& err = *new Error(Error::New("the server cannot be reached"));
  return err;
}

const Error& ErrTimedOut() {
  static const Error& err = *new Error(Error::New("timed out"));
  return err;
}

const Error& ErrServerClosed() {
  static const Error& err = *new Error(Error::New("the server closed the connection"));
  return err;
}

Client::Client(std::string socketPath, int connected, ClientOptions given)
    : path(std::move(socketPath)), options(std::move(given)), stream(connected), fd(connected) {}

Client::~Client() { stream.Close(); }

Result<std::unique_ptr<Client>> Client::Connect(const std::string& path, ClientOptions options,
                                                TimePoint deadline) {
  if (options.Cancel != nullptr && options.Cancel->Raised()) return {nullptr, ErrInterrupted()};
  auto [fd, err] = ConnectSocket(path, options, deadline);
  if (err) return {nullptr, err};
  return {std::unique_ptr<Client>(new Client(path, fd, std::move(options))), Error()};
}

Result<std::unique_ptr<Client>> Client::Dial(const control::SocketAddress& address,
                                             ClientOptions options, TimePoint deadline) {
  auto first = Connect(address.Path, options, deadline);
  if (!first.Err || address.Fallback.empty() || first.Err.Errno() != ENOENT) return first;
  auto second = Connect(address.Fallback, std::move(options), deadline);
  if (!second.Err || second.Err.Errno() != ENOENT) return second;
  return first;
}

Error Client::waitReady(short events) { return WaitFd(fd, events, options, deadline); }

Result<size_t> Client::Source::Read(char* buf, size_t n) {
  for (;;) {
    if (Error err = c->waitReady(POLLIN)) return {0, err};
    auto [got, err] = c->stream.Read(buf, n);
    if (err.Errno() == EAGAIN) continue;
    return {got, err};
  }
}

Error Client::Sink::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(c->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
    } else if (errno == EAGAIN) {
      if (Error err = c->waitReady(POLLOUT)) return err;
    } else if (errno != EINTR) {
      return SyscallError("write", errno);
    }
  }
  return Error();
}

Error Client::fail(Error err) {
  if (!broken) {
    broken = err;
    (void)stream.Shutdown();
  }
  return err;
}

Result<std::string> Client::Call(std::string_view method, const std::optional<std::string>& params,
                                 TimePoint callDeadline, const NotificationFunc& onNotification) {
  if (broken) return {std::string(), broken};
  if (options.Cancel != nullptr && options.Cancel->Raised())
    return {std::string(), fail(ErrInterrupted())};
  deadline = callDeadline;
  uint64_t id = ++lastID;
  if (Error err = writer.WriteFrame(RequestBody(id, method, params))) {
    if (err.Errno() != EPIPE && err.Errno() != ECONNRESET) return {std::string(), fail(err)};
    // The server closed before it read the request, and may have said why
    // (a server at its limit of clients does).
    auto [ignored, why] = readResponse(id, onNotification);
    return {std::string(), fail(rpc::AsRPCError(why) != nullptr ? why : ErrServerClosed())};
  }
  return readResponse(id, onNotification);
}

Result<std::string> Client::readResponse(uint64_t id, const NotificationFunc& onNotification) {
  for (;;) {
    auto [body, err] = reader.ReadFrame();
    if (err.Is(rpc::ErrEndOfStream()) || err.Errno() == ECONNRESET) err = ErrServerClosed();
    if (err && !err.Is(ErrServerClosed()) && !err.Is(ErrTimedOut()) && !err.Is(ErrInterrupted())) {
      err = Wrap("reading from the server: ", err);
    }
    if (err) return {std::string(), fail(err)};
    auto [v, perr] = json::ParseRawAll(body);
    Result<rpc::MessageType> type{rpc::MessageType::kRequest, perr};
    if (!perr) type = rpc::Classify(v);
    if (type.Err) {
      return {std::string(), fail(Wrap("the server sent an unreadable message: ", type.Err))};
    }
    if (type.Value == rpc::MessageType::kRequest) {
      auto method = v.Find("method");
      // Requests with an id are not the server's to send; they are ignored.
      if (v.Find("id") || !method || method->GetKind() != json::Value::Kind::kString ||
          !onNotification) {
        continue;
      }
      if (Error nerr = onNotification(method->StringValue(), CompactText(v.Find("params")))) {
        return {std::string(), fail(nerr)};
      }
      continue;
    }
    auto rid = v.Find("id");
    if (auto e = v.Find("error"); rid && rid->IsNull() && e && !e->IsNull()) {
      // An error that answers no request in particular (the server turned
      // the connection away before it read anything) ends the connection.
      return {std::string(), fail(ResponseError(*e))};
    }
    if (!rid || rid->NumberText() != std::to_string(id)) {
      return {std::string(), fail(Error::New("the server answered request " +
                                             std::string(rid ? rid->Text() : "null") + ", not " +
                                             std::to_string(id)))};
    }
    if (auto e = v.Find("error"); e && !e->IsNull()) return {std::string(), ResponseError(*e)};
    return {CompactText(v.Find("result")), Error()};
  }
}

}  // namespace opsagent::console::client
