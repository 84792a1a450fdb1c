// One framed connection on the event loop, agent or control client alike:
// it reads what the socket has and feeds its frame parser, cuts a frame that
// does not complete within its deadline, and writes frames from a queue whose
// size is bounded. A peer past a bound is dropped with the reason; nothing
// else ever waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cli/console/server/link.h"
#include "cli/console/server/timers.h"
#include "pkg/errors/error.h"
#include "pkg/rpc/frame.h"

namespace opsagent::console::server {

// Gives freed memory back to the system once the loop has freed nothing
// more for a moment, or a few seconds after the first of what is still to
// give back, whichever comes first. Not at once: memory freed while the loop
// is busy (a fan-out's answers, a wave of connections) is taken again by
// what comes next, and giving it back and faulting it in anew would only
// cost time. Used only on the loop thread.
class MemoryReclaimer {
 public:
  explicit MemoryReclaimer(Timers& timers) : deadlines(timers) {}
  // Notes that `bytes` were just freed, or are about to be within this turn
  // of the loop.
  void Freed(size_t bytes);
  // A trim waits for its deadline.
  bool TrimDue() const { return deadlines.Pending(settled); }
  // Frames smaller than this are not counted: they come and go without
  // leaving the heap in pieces.
  static constexpr size_t kLargeBlock = 64 * 1024;
  // About what a connection takes besides its buffers (its object, socket,
  // parser, the loop's state for it, its record), counted when it goes.
  static constexpr size_t kConnection = 2048;
  // How long the loop must free nothing more before a trim, and the longest
  // what was freed waits for one.
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::seconds kLongestWait{3};

 private:
  void trim();

  Timers& deadlines;
  size_t freed = 0;              // since the last trim
  Timers::TimePoint firstFreed;  // of what `freed` counts
  Timers::Deadline settled;
};

class FramedConn;

// Room for the large bodies being read on the loop, so that many peers that
// answer at once cannot make the server hold all their answers at once. A
// connection whose header announces a large body takes its length; when that
// would pass the bound while other bodies are being read, it waits, reading
// nothing more (the deadline of its frame still runs), and connections are
// given room in the order they came. A connection paused while it waits
// leaves the queue and joins its end again when resumed, so that it neither
// holds room it would not read into nor holds up those behind it.
// While any wait, or no room is left, the loop's buffer is scarce: plain
// links read no further than their own small buffer unless they read a body
// given room, so that the next answers wait in the kernel. Used only on the
// loop thread.
class BodyBudget {
 public:
  BodyBudget(size_t limit, ReadBuffer& buffer) : bound(limit), shared(buffer) {}

  // Takes room for a body of `bytes` for `conn`: true when given at once;
  // false when `conn` must wait, and is given room later (grantBody) once
  // it is queued: at once unless it is paused, else when it is resumed.
  bool Take(size_t bytes, const std::shared_ptr<FramedConn>& conn);
  // `conn`, which waits for room for `bytes`, was resumed: it joins the
  // queue again.
  void Resumed(size_t bytes, const std::shared_ptr<FramedConn>& conn);
  // Gives back room taken, and gives it to those waiting that now fit.
  void Give(size_t bytes);

  size_t InUse() const { return used; }
  // Connections waiting for room, paused ones not counted.
  size_t Waiting() const;

 private:
  struct Waiter {
    std::weak_ptr<FramedConn> Conn;
    size_t Bytes = 0;
    uint64_t Ticket = 0;  // the connection's waitTicket when it was queued
  };
  bool fits(size_t bytes) const { return used == 0 || used + bytes <= bound; }
  void enqueue(size_t bytes, const std::shared_ptr<FramedConn>& conn);
  // Whether `w` no longer stands for a connection that waits unpaused: it
  // ended, was given room, was paused, or was queued again since.
  static bool stale(const Waiter& w);
  // Gives room, in order, to the waiting that fit; drops stale entries on
  // the way, so that the queue's first entry, if any, is one that waits.
  void grant();
  void update() { shared.Scarce = used >= bound || !waiting.empty(); }

  // Constant after construction.
  const size_t bound;

  ReadBuffer& shared;
  size_t used = 0;
  // Oldest first. Stale entries are dropped when they come first, so each
  // costs its removal once.
  std::deque<Waiter> waiting;
  uint64_t tickets = 0;  // the last ticket given
};

// The bytes queued for all agents together, bounded so that a request sent
// to every agent, or agents that read slowly, cannot make the server hold
// more than the bound however many agents there are: each frame's own texts,
// and each shared text once for as long as any frame holds it (ShareText).
// Used only on the loop thread.
class QueuedBytes {
 public:
  explicit QueuedBytes(size_t limit) : bound(limit) {}
  // Whether `bytes` more would stay within the bound.
  bool Fits(size_t bytes) const { return used + bytes <= bound; }
  void Add(size_t bytes) { used += bytes; }
  void Remove(size_t bytes) { used -= bytes; }
  size_t Used() const { return used; }
  size_t Bound() const { return bound; }

 private:
  const size_t bound;
  size_t used = 0;
};

// `text` made immutable and shared, counted in `account` (when not null)
// once, from now until the last holder lets it go.
std::shared_ptr<const std::string> ShareText(std::string text, QueuedBytes* account);

// What every connection of one loop shares. Owned by the server; outlives
// every connection.
struct Loop {
  asio::io_context& IO;
  Timers& Deadlines;
  MemoryReclaimer& Reclaimer;
  ReadBuffer& Buffer;  // for plain links
  BodyBudget& Bodies;
  QueuedBytes& AgentQueues;
};

// How a connection ended.
struct End {
  enum class Kind {
    kClosedByPeer,  // the peer closed it
    kFailed,        // a read or write failed (reset...)
    kDropped,       // the server ended it: a bound, a fault, a deadline
    kStopped,       // the server is stopping
  };
  Kind What = Kind::kClosedByPeer;
  std::string Why;  // "" for kClosedByPeer
};

struct ConnBounds {
  rpc::FrameLimits Frame;
  std::chrono::nanoseconds FrameTimeout{0};
  size_t OutputBytes = 0;  // bytes that may wait unsent
  // Where the bytes its frames own are counted, with those of its kind
  // (agents'); none when not set. The server's; outlives the connection.
  QueuedBytes* Account = nullptr;
};

// Used only on the loop thread. Owned by shared pointers: the server's
// table and each operation in progress hold one.
class FramedConn : public std::enable_shared_from_this<FramedConn> {
 public:
  FramedConn(std::unique_ptr<Link> link, Loop* loop, ConnBounds bounds);
  virtual ~FramedConn();
  FramedConn(const FramedConn&) = delete;
  FramedConn& operator=(const FramedConn&) = delete;

  // Queues a frame with `body`. When more than the bound would then wait
  // unsent behind the frame being written, the connection is dropped
  // instead and this returns false. A frame always fits when nothing but
  // the frame being written is queued. Bytes of the frame's own texts
  // are counted in the account of its kind, if any, until it is written or
  // the connection ends.
  bool Send(Pieces body);
  bool Send(std::string body) { return Send(Pieces(std::move(body))); }
  // Ends the connection at once: nothing more is read or written, and the
  // reason goes to Ended, which runs later on the loop (never inside the
  // caller's own call chain).
  void Drop(std::string why) { finish(End{End::Kind::kDropped, std::move(why)}); }
  void Stop() { finish(End{End::Kind::kStopped, "the server is stopping"}); }
  // Reads no more, queues a frame for each of `bodies`, and stops once
  // everything queued is written (the caller bounds how long that may take).
  void FinishWith(std::vector<std::string> bodies);
  bool Closed() const { return closed; }
  // Bytes queued and not yet written.
  size_t Backlog() const { return queued; }
  // Bytes written since the connection began.
  uint64_t BytesWritten() const { return written; }
  // Bytes the buffers of the output queue take: its frames' own texts, and
  // the shared bytes they hold that are not in `seen` yet (added to it), so
  // that shared bytes are counted once over many connections.
  size_t QueueBuffers(std::unordered_set<const void*>* seen) const;

  // Reads nothing more until as many ResumeReading as PauseReading calls
  // have been made: what the peer sends waits in the kernel, and the peer
  // is held back by its own full send buffer. A read in progress still
  // delivers what it got. The deadline of a frame in progress is set aside
  // while paused and starts anew on resuming. A body that has taken room
  // from the loop's budget is read to its end first, its deadline running:
  // paused, it would keep that room from every other connection for as
  // long as the pause lasts.
  void PauseReading();
  void ResumeReading();
  bool ReadingPaused() const { return pauses > 0; }

 protected:
  // Starts the read loop.
  void StartReading();
  Link& GetLink() { return *link; }
  Loop& GetLoop() { return *loop; }

  // A header block ended and its body of `length` bytes follows: an error
  // refuses it (the connection is dropped with the error's text).
  virtual Error HeaderEnded(uint64_t length) = 0;
  // One frame's body.
  virtual void FrameRead(std::string body) = 0;
  // The connection is ending: called at once, when nothing more will be
  // read or written, for what must stop with it (deadlines).
  virtual void Ending() {}
  // The connection has ended; called once, in a handler of its own.
  virtual void Ended(const End& end) = 0;
  // The output queue has become empty.
  virtual void Drained() {}
  // A frame of the output queue has been written (the queue made progress).
  virtual void Written() {}

 private:
  void readMore();
  void consume(std::string_view data);
  // Sets or clears the deadline of the frame in progress.
  void watchFrame();
  void writeNext();
  void finish(End end);
  friend class BodyBudget;
  // The loop's budget gave room for the body this connection waits for.
  void grantBody(size_t bytes);
  // Gives back the room of the body being read, if it took any.
  void giveBodyBack();

  const std::unique_ptr<Link> link;
  Loop* const loop;
  const ConnBounds bounds;

  rpc::FrameParser parser;
  Timers::Deadline frameDeadline;
  struct OutFrame {
    // "Content-Length: N\r\n\r\n", N of at most 20 digits.
    char Head[40];
    size_t HeadSize = 0;
    Pieces Body;
    size_t Size() const { return HeadSize + Body.Size(); }
    // What the frame counts in its connection's account.
    size_t Owned() const { return HeadSize + Body.OwnedSize(); }
  };
  // Lets `f`'s bytes go from the count of bytes queued and the account.
  void release(const OutFrame& f);
  std::unique_ptr<OutFrame> current;  // the frame being written, while `writing`
  // Frames waiting, from `next` on; those before it have been moved out.
  std::vector<std::unique_ptr<OutFrame>> waiting;
  size_t next = 0;
  size_t queued = 0;  // bytes of `current` and the waiting frames
  uint64_t written = 0;
  bool writing = false;
  bool reading = false;     // a read of the link is in progress
  bool consuming = false;   // consume runs: no read starts meanwhile
  size_t pauses = 0;        // PauseReading calls not yet resumed
  size_t bodyRoom = 0;      // taken from the loop's budget for the body being read
  uint64_t waitTicket = 0;  // of this connection's entry in the budget's queue
  // Waiting for room for a body, or given room and not yet fed what was
  // read after its header (`unfed`): nothing more is read meanwhile, and
  // the frame's deadline runs on.
  bool waitsForRoom = false;
  std::string unfed;
  bool finishing = false;  // FinishWith ran: nothing more is read or queued
  bool closed = false;
};

}  // namespace opsagent::console::server
