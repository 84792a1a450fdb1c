// One agents.call: the request goes to every target at once, under one
// deadline for the whole call; each agent's outcome is handed on as soon as
// it is known, and once every target has one, the summary. Every targeted
// agent has exactly one outcome: answered, an error, timed out, or
// disconnected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/control/control.h"
#include "server/core/agent_port.h"
#include "server/core/deadline_queue.h"
#include "server/core/queued_bytes.h"
#include "server/core/request.h"

namespace opsagent::server {

struct CallTarget {
  int64_t ID = 0;
  std::string Host;
  bool NameMismatch = false;  // its host name is not among its certificate's
  std::weak_ptr<AgentPort> Conn;
};

// Used only on the loop thread. Owned by shared pointers: its caller's and
// those of the agents' pending outcomes.
class Call : public std::enable_shared_from_this<Call> {
 public:
  using AnswerFunc = std::function<void(const control::Answer&)>;
  using DoneFunc = std::function<void(const control::Summary&)>;
  // Whether an answer with a result of this many bytes may go to the caller.
  using RoomFunc = std::function<bool(size_t)>;

  // The request's params are held once, shared by every agent's queue and
  // counted in `queues` while any holds them.
  Call(DeadlineQueue* deadlines, QueuedBytes* queues, Request req, std::vector<CallTarget> targets,
       DeadlineQueue::TimePoint deadline, AnswerFunc onAnswer, DoneFunc onDone);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Sends the request to every target and starts the deadline. The
  // functions run later, on the loop: onAnswer once per target, then onDone
  // once.
  void Start();
  // Gives up: the agents forget the request, and neither function runs
  // again. Nothing when the call is done.
  void Cancel();
  bool Done() const { return done; }

  // Holds back the answers of the agents that have not answered yet (see
  // AgentPort::Hold): an agent's connection reads nothing more while only
  // calls held back wait on it, and reads on as soon as another caller's
  // request is in flight to it. The deadline still holds. Used while the
  // caller has more waiting to be sent than it should. Nothing when paused
  // already or done.
  void Pause();
  void Resume();
  bool Paused() const { return paused; }
  // From now on an answer whose result `room` refuses is not handed on:
  // that agent's outcome is an error (kCodeBusy) that says so, counted
  // with the errors.
  void SetRoom(RoomFunc room) { fits = std::move(room); }

 private:
  struct Target {
    CallTarget Who;
    uint64_t RequestID = 0;
    bool Settled = false;
    bool Held = false;  // its answer held back by this call (AgentPort::Hold)
  };

  // Lets target `t`'s connection read again, when this call paused it.
  void release(Target& t);

  void settle(size_t index, control::Answer a);
  void expire();
  void finish();

  // The outcome of target `index` for reply `r`.
  control::Answer outcome(size_t index, const Result<rpc::Reply>& r) const;

  DeadlineQueue* const deadlines;
  QueuedBytes* const queues;
  Request req;  // its params are moved out by Start
  std::vector<Target> targets;
  const DeadlineQueue::TimePoint deadline;
  const AnswerFunc onAnswer;
  const DoneFunc onDone;
  RoomFunc fits;

  DeadlineQueue::Deadline timer;
  size_t unsettled = 0;
  bool sending = false;  // Start is sending the request
  bool paused = false;
  control::Summary summary;
  bool done = false;
};

}  // namespace opsagent::server
