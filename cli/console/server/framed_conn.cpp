/*
 * Runs one framed connection on the loop. Reads form a chain, each started only after the last
 * one's data has gone through the parser; each partial frame has a deadline; and writes go out one
 * frame at a time from a bounded queue. Every callback holds a shared pointer to the connection
 * and returns at once when closed is set. finish sets closed only once, closes the link and posts
 * Ended. Large buffers freed along the way are reported to the loop's MemoryReclaimer, which
 * batches them into one release.
 */
#include "cli/console/server/framed_conn.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <new>
#include <utility>

#include "cli/client/memory.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::console::server {
namespace {

// An output queue this long after it empties gives its room back.
constexpr size_t kKeptQueueCapacity = 8;

}  // namespace

void MemoryReclaimer::Freed(size_t bytes) {
  freed += bytes;
  // Only one release is posted however many frees come before it runs. It runs after the handlers
  // already queued and resets the count.
  if (freed < kWorthTrim || posted) return;
  posted = true;
  asio::post(io, [this] {
    posted = false;
    freed = 0;
    cli::ReleaseFreedMemory();
  });
}

FramedConn::FramedConn(std::unique_ptr<Link> link, Loop* loop, ConnBounds bounds)
    : link(std::move(link)), loop(loop), bounds(bounds), parser(bounds.Frame) {}

FramedConn::~FramedConn() {
  // Everything that goes with the connection is counted as freed: a fixed estimate plus whatever
  // its parser and output queue still hold.
  loop->Reclaimer.Freed(MemoryReclaimer::kConnection + parser.Buffered() + queued);
}

void FramedConn::StartReading() { readMore(); }

void FramedConn::readMore() {
  if (closed) return;
  // The handler keeps the connection alive while the read is in progress.
  link->Read([self = shared_from_this()](const asio::error_code& ec, std::string_view data) {
    if (self->closed) return;
    if (ec == asio::error::eof) {
      self->finish(End{End::Kind::kClosedByPeer, ""});
      return;
    }
    if (ec) {
      self->finish(End{End::Kind::kFailed, "read: " + ErrorText(ec)});
      return;
    }
    try {
      self->consume(data);
    } catch (const std::bad_alloc&) {
      // What this peer sent cannot be held; the others go on.
      self->Drop("out of memory");
    }
    if (self->closed) return;
    // Only now is the next read started, so at most one read is in flight at a time.
    self->watchFrame();
    self->readMore();
  });
}

void FramedConn::consume(std::string_view data) {
  // Once FinishWith has run, any bytes still in data are left unread.
  while (!data.empty() && !closed && !finishing) {
    auto [event, err] = parser.Feed(&data);
    if (err) {
      Drop(err.Message());
      return;
    }
    if (event == rpc::FrameParser::Event::kHeader) {
      if (Error refused = HeaderEnded(parser.BodyLength())) {
        Drop(refused.Message());
        return;
      }
    } else if (event == rpc::FrameParser::Event::kFrame) {
      std::string body = parser.TakeFrame();
      size_t size = body.size();
      FrameRead(std::move(body));
      // The size is taken before the body is moved into FrameRead.
      if (size >= MemoryReclaimer::kLargeBlock) loop->Reclaimer.Freed(size);
    }
  }
}

void FramedConn::watchFrame() {
  Timers& timers = loop->Deadlines;
  if (parser.Idle()) {
    timers.Cancel(&frameDeadline);
    return;
  }
  // A pending deadline is left alone, so its time runs from the frame's first byte, not from the
  // latest read.
  if (timers.Pending(frameDeadline)) return;
  // The timer holds only a weak pointer, so it does not keep an ended connection alive.
  std::weak_ptr<FramedConn> weak = weak_from_this();
  timers.ScheduleIn(&frameDeadline, bounds.FrameTimeout, [weak, limit = bounds.FrameTimeout] {
    if (auto self = weak.lock()) {
      self->Drop("no complete frame within " + timeutil::FormatDuration(limit) +
                 " of its first byte");
    }
  });
}

bool FramedConn::Send(std::string body) {
  if (closed || finishing) return false;
  std::string head = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  size_t size = head.size() + body.size();
  // When nothing is queued, any frame is taken, however large. Example: with OutputBytes 100 and
  // 60 bytes queued, a 50-byte frame makes 110 and drops the connection.
  if (queued > 0 && queued + size > bounds.OutputBytes) {
    Drop("more than " + std::to_string(bounds.OutputBytes) +
         " bytes waiting to be sent (it does not read)");
    return false;
  }
  queued += size;
  waiting.push_back(OutFrame{std::move(head), std::move(body)});
  if (!writing) writeNext();
  return true;
}

void FramedConn::FinishWith(std::vector<std::string> bodies) {
  if (closed || finishing) return;
  for (std::string& b : bodies) Send(std::move(b));
  // Set only after sending, because Send refuses frames once finishing is set.
  finishing = true;
  // If a write is in progress, its handler calls Stop when the queue empties.
  if (!writing) Stop();
}

void FramedConn::writeNext() {
  writing = true;
  // Requires a frame at waiting[next]. When the last one is taken, the queue is emptied (and
  // shrunk if large), so next is a valid index whenever waiting is not empty.
  current = std::move(waiting[next]);
  if (++next == waiting.size()) {
    waiting.clear();
    if (waiting.capacity() > kKeptQueueCapacity) waiting.shrink_to_fit();
    next = 0;
  }
  link->Write(current.head, current.body, [self = shared_from_this()](const asio::error_code& ec) {
    if (self->closed) return;
    if (ec) {
      self->finish(End{End::Kind::kFailed, "write: " + ErrorText(ec)});
      return;
    }
    size_t size = self->current.head.size() + self->current.body.size();
    self->current = OutFrame();
    // queued drops only once a frame is written, so Send's bound also counts the frame in flight.
    self->queued -= size;
    if (size >= MemoryReclaimer::kLargeBlock) self->loop->Reclaimer.Freed(size);
    if (!self->waiting.empty()) {
      self->writeNext();
      return;
    }
    self->writing = false;
    if (self->finishing) {
      self->Stop();
      return;
    }
    self->Drained();
  });
}

void FramedConn::finish(End end) {
  if (closed) return;
  // Set first, so that every callback still pending returns without touching the connection.
  closed = true;
  loop->Deadlines.Cancel(&frameDeadline);
  Ending();
  // Operations in progress end with operation_aborted and touch nothing.
  link->Close();
  // Posted, so Ended never runs inside the caller's own call chain; self keeps the connection
  // alive until it does.
  asio::post(loop->IO, [self = shared_from_this(), end = std::move(end)] { self->Ended(end); });
}

}  // namespace opsagent::console::server
