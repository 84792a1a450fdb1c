#include "server/transport/framed_conn.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <new>
#include <utility>

#include "pkg/timeutil/duration.h"

namespace opsagent::server {
namespace {

// An output queue this long after it empties gives its room back.
constexpr size_t kKeptQueueCapacity = 8;

}  // namespace

FramedConn::FramedConn(std::unique_ptr<Link> conn, Loop* eventLoop, ConnLimits connLimits)
    : link(std::move(conn)), loop(eventLoop), limits(connLimits), parser(connLimits.Frame) {}

FramedConn::~FramedConn() {
  loop->Reclaimer.Freed(MemoryReclaimer::kConnection + parser.Buffered() + queued);
  if (current) release(*current);
  for (size_t i = next; i < waiting.size(); ++i) release(*waiting[i]);
}

void FramedConn::StartReading() { readMore(); }

void FramedConn::PauseReading() {
  if (pauses++ > 0 || bodyRoom > 0) return;
  loop->Deadlines.Cancel(&frameDeadline);
  link->Hold(true);
}

void FramedConn::ResumeReading() {
  if (pauses == 0 || --pauses > 0 || closed) return;
  if (!waitsForRoom) {
    link->Hold(false);
  } else if (bodyRoom == 0) {
    // It left the queue when it was paused.
    loop->Bodies.Resumed(parser.BodyLength(), shared_from_this(), &waitTicket);
  }
  watchFrame();
  if (!reading) readMore();
}

void FramedConn::readMore() {
  // Not while what the last read got is being fed: a read may fill the
  // link's buffer at once, under the bytes still to be fed. Whoever feeds
  // reads on afterwards.
  if (closed || (pauses > 0 && bodyRoom == 0) || reading || waitsForRoom || consuming) return;
  reading = true;
  link->Read([self = shared_from_this()](const asio::error_code& ec, std::string_view data) {
    self->reading = false;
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
    self->watchFrame();
    self->readMore();
  });
}

void FramedConn::consume(std::string_view data) {
  consuming = true;
  struct Done {
    bool& Flag;
    ~Done() { Flag = false; }
  } done{consuming};
  while (!data.empty() && !closed && !finishing) {
    auto [event, err] = parser.Feed(&data);
    if (err) {
      Drop(err.Message());
      return;
    }
    if (event == rpc::FrameParser::Event::kHeader) {
      uint64_t length = parser.BodyLength();
      if (Error refused = HeaderEnded(length)) {
        Drop(refused.Message());
        return;
      }
      if (length >= MemoryReclaimer::kLargeBlock) {
        if (loop->Bodies.Take(length, shared_from_this(), pauses > 0, &waitTicket)) {
          bodyRoom = length;
          link->InBody(true);
        } else {
          // The body waits, and so does what this read got of it: fed to
          // the parser now, it would make the parser take room for the
          // whole body. Its frame's deadline still runs.
          waitsForRoom = true;
          unfed.assign(data.data(), data.size());
          link->Hold(true);
          return;
        }
      }
    } else if (event == rpc::FrameParser::Event::kFrame) {
      std::string body = parser.TakeFrame();
      size_t size = body.size();
      FrameRead(std::move(body));
      if (bodyRoom > 0 && pauses > 0) link->Hold(true);  // the pause begins now
      giveBodyBack();
      if (size >= MemoryReclaimer::kLargeBlock) loop->Reclaimer.Freed(size);
    }
  }
}

void FramedConn::watchFrame() {
  DeadlineQueue& deadlines = loop->Deadlines;
  if (parser.Idle() || (pauses > 0 && bodyRoom == 0)) {
    deadlines.Cancel(&frameDeadline);
    return;
  }
  if (deadlines.Pending(frameDeadline)) return;
  std::weak_ptr<FramedConn> weak = weak_from_this();
  deadlines.ScheduleIn(&frameDeadline, limits.FrameTimeout, [weak, limit = limits.FrameTimeout] {
    if (auto self = weak.lock()) {
      self->Drop("no complete frame within " + timeutil::FormatDuration(limit) +
                 " of its first byte");
    }
  });
}

bool FramedConn::Send(Pieces body) {
  if (closed || finishing) return false;
  auto frame = std::make_unique<OutFrame>();
  int n =
      std::snprintf(frame->Head, sizeof frame->Head, "Content-Length: %zu\r\n\r\n", body.Size());
  frame->HeadSize = static_cast<size_t>(n);
  frame->Body = std::move(body);
  size_t size = frame->Size();
  // Counted behind the frame being written, whose bytes are on their way:
  // two requests of the largest size queued at once are no sign that the
  // peer does not read, a third behind them is.
  size_t behind = queued - (current ? current->Size() : 0);
  if (behind > 0 && behind + size > limits.OutputBytes) {
    Drop("more than " + std::to_string(limits.OutputBytes) +
         " bytes waiting to be sent (it does not read)");
    return false;
  }
  queued += size;
  if (limits.Account != nullptr) limits.Account->Add(frame->Owned());
  waiting.push_back(std::move(frame));
  if (!writing) writeNext();
  return true;
}

void FramedConn::release(const OutFrame& f) {
  queued -= f.Size();
  if (limits.Account != nullptr) limits.Account->Remove(f.Owned());
}

void FramedConn::FinishWith(std::vector<std::string> bodies) {
  if (closed || finishing) return;
  for (std::string& b : bodies) Send(std::move(b));
  finishing = true;
  if (!writing) Stop();
}

size_t FramedConn::QueueBuffers(std::unordered_set<const void*>* seen) const {
  size_t n = 0;
  auto count = [&](const OutFrame& f) {
    n += f.Body.OwnedCapacity();
    f.Body.ForEachShared([&](const void* keeper, size_t bytes) {
      if (seen->insert(keeper).second) n += bytes;
    });
  };
  if (current) count(*current);
  for (size_t i = next; i < waiting.size(); ++i) count(*waiting[i]);
  return n;
}

void FramedConn::writeNext() {
  writing = true;
  current = std::move(waiting[next]);
  if (++next == waiting.size()) {
    waiting.clear();
    if (waiting.capacity() > kKeptQueueCapacity) waiting.shrink_to_fit();
    next = 0;
  }
  link->Write(std::string_view(current->Head, current->HeadSize), current->Body,
              [self = shared_from_this()](const asio::error_code& ec) {
                // Let go now, so that its buffers (and its share of shared
                // bytes) go at once, not when the queue runs dry.
                std::unique_ptr<OutFrame> sent = std::move(self->current);
                self->release(*sent);
                size_t size = sent->Size();
                sent.reset();
                if (self->closed) return;
                if (ec) {
                  self->finish(End{End::Kind::kFailed, "write: " + ErrorText(ec)});
                  return;
                }
                self->written += size;
                if (size >= MemoryReclaimer::kLargeBlock) self->loop->Reclaimer.Freed(size);
                self->Written();
                if (self->closed) return;
                if (self->next < self->waiting.size()) {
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

bool FramedConn::WaitsForRoom(uint64_t ticket) const {
  return !closed && waitsForRoom && bodyRoom == 0 && pauses == 0 && waitTicket == ticket;
}

void FramedConn::RoomGiven(size_t bytes) {
  bodyRoom = bytes;
  link->InBody(true);
  // Later on the loop, not inside the budget's hands: what was held back
  // may complete a frame, which gives room back. Nothing is read until it
  // has been fed.
  asio::post(loop->IO, [self = shared_from_this()] {
    if (self->closed) return;
    self->waitsForRoom = false;
    std::string held = std::move(self->unfed);
    self->unfed = std::string();
    try {
      self->consume(held);
    } catch (const std::bad_alloc&) {
      self->Drop("out of memory");
    }
    if (self->closed || self->waitsForRoom) return;
    if (self->pauses == 0 || self->bodyRoom > 0) self->link->Hold(false);
    self->watchFrame();
    self->readMore();
  });
}

void FramedConn::giveBodyBack() {
  if (bodyRoom == 0) return;
  size_t room = std::exchange(bodyRoom, 0);
  link->InBody(false);
  loop->Bodies.Give(room);
}

void FramedConn::finish(End end) {
  if (closed) return;
  closed = true;
  loop->Deadlines.Cancel(&frameDeadline);
  giveBodyBack();
  if (std::exchange(waitsForRoom, false)) loop->Bodies.Give(0);
  Ending();
  // Operations in progress end with operation_aborted and touch nothing;
  // the frame being written stays until its handler has run.
  link->Close();
  for (size_t i = next; i < waiting.size(); ++i) release(*waiting[i]);
  waiting.clear();
  waiting.shrink_to_fit();
  next = 0;
  asio::post(loop->IO, [self = shared_from_this(), end = std::move(end)] { self->Ended(end); });
}

}  // namespace opsagent::server
