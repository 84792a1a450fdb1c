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

#include "cli/console/control/control.h"
#include "cli/console/server/answers.h"
#include "cli/console/server/timers.h"

namespace opsagent::console::server {

class AgentConn;

struct CallTarget {
  int64_t ID = 0;
  std::string Host;
  std::weak_ptr<AgentConn> Conn;
};

// Used only on the loop thread. Owned by shared pointers: its caller's and
// those of the agents' pending outcomes.
class Call : public std::enable_shared_from_this<Call> {
 public:
  using AnswerFunc = std::function<void(const control::Answer&)>;
  using DoneFunc = std::function<void(const control::Summary&)>;

  Call(Timers* timers, Request req, std::vector<CallTarget> targets, Timers::TimePoint deadline,
       AnswerFunc onAnswer, DoneFunc onDone);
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

 private:
  struct Target {
    CallTarget who;
    uint64_t requestID = 0;
    bool settled = false;
  };

  void settle(size_t index, const control::Answer& a);
  void expire();
  void finish();

  Timers* const timers;
  const Request req;
  std::vector<Target> targets;
  const Timers::TimePoint deadline;
  const AnswerFunc onAnswer;
  const DoneFunc onDone;

  Timers::Deadline timer;
  size_t unsettled = 0;
  bool sending = false;  // Start is sending the request
  control::Summary summary;
  bool done = false;
};

}  // namespace opsagent::console::server
