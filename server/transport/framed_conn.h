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

#include "pkg/errors/error.h"
#include "pkg/rpc/frame.h"
#include "server/core/deadline_queue.h"
#include "server/transport/body_budget.h"
#include "server/transport/link.h"
#include "server/transport/loop.h"

namespace opsagent::server {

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

struct ConnLimits {
  rpc::FrameLimits Frame;
  std::chrono::nanoseconds FrameTimeout{0};
  size_t OutputBytes = 0;  // bytes that may wait unsent
  // Where the bytes its frames own are counted, with those of its kind
  // (agents'); none when not set. The server's; outlives the connection.
  QueuedBytes* Account = nullptr;
};

// Used only on the loop thread. Owned by shared pointers: the server's
// table and each operation in progress hold one.
class FramedConn : public std::enable_shared_from_this<FramedConn>, public BodyWaiter {
 public:
  FramedConn(std::unique_ptr<Link> link, Loop* loop, ConnLimits limits);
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
  // BodyWaiter: the loop's budget asks whether this connection still waits
  // in the place `ticket` was given for, and gives room for its body.
  bool WaitsForRoom(uint64_t ticket) const override;
  void RoomGiven(size_t bytes) override;
  // Gives back the room of the body being read, if it took any.
  void giveBodyBack();

  const std::unique_ptr<Link> link;
  Loop* const loop;
  const ConnLimits limits;

  rpc::FrameParser parser;
  DeadlineQueue::Deadline frameDeadline;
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

}  // namespace opsagent::server
