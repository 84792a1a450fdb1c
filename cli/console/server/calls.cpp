/*
 * Drives one agents.call. Start arms the deadline and sends the request to each target. Every
 * outcome goes through settle, which counts it in the summary and reports it, and finish reports
 * the summary once. When the deadline fires, expire settles the remaining targets as timed out.
 * Cancel stops without further reports, and `done` makes every later callback do nothing.
 */
#include "cli/console/server/calls.h"

#include <utility>

#include "cli/console/server/agent_conn.h"

namespace opsagent::console::server {

Call::Call(Timers* timers, Request req, std::vector<CallTarget> who, Timers::TimePoint deadline,
           AnswerFunc onAnswer, DoneFunc onDone)
    : timers(timers),
      req(std::move(req)),
      deadline(deadline),
      onAnswer(std::move(onAnswer)),
      onDone(std::move(onDone)) {
  targets.reserve(who.size());
  for (CallTarget& t : who) targets.push_back(Target{std::move(t), 0, false});
  unsettled = targets.size();
  summary.Targeted = static_cast<int64_t>(targets.size());
}

void Call::Start() {
  sending = true;
  // The timer and agent callbacks hold weak pointers, so they do nothing once the Call is
  // destroyed.
  std::weak_ptr<Call> weak = weak_from_this();
  timers->Schedule(&timer, deadline, [weak] {
    if (auto self = weak.lock()) self->expire();
  });
  for (size_t i = 0; i < targets.size(); ++i) {
    auto outcome = [weak, i](Result<rpc::Reply> r) {
      auto self = weak.lock();
      if (!self || self->done) return;
      const Target& t = self->targets[i];
      self->settle(i, MakeAnswer(self->req, t.who.ID, t.who.Host, r));
    };
    std::shared_ptr<AgentConn> conn = targets[i].who.Conn.lock();
    if (!conn) {
      // A target already gone is settled as disconnected right away, inside Start; `sending` keeps
      // finish from running before the loop ends.
      outcome(Result<rpc::Reply>{rpc::Reply(), Error::New("the agent has disconnected")});
      continue;
    }
    targets[i].requestID = conn->Call(req.Method, req.Params, outcome);
  }
  sending = false;
  // If every target settled during the loop, for example all of them already disconnected, the
  // summary is sent here.
  if (unsettled == 0) finish();
}

void Call::settle(size_t index, const control::Answer& a) {
  Target& t = targets[index];
  if (t.settled) return;
  t.settled = true;
  --unsettled;
  // Each outcome counts in exactly one summary field, tested in this order.
  if (a.Result) {
    ++summary.Answered;
  } else if (a.ErrorCode) {
    ++summary.Errors;
  } else if (a.TimedOut) {
    ++summary.TimedOut;
  } else {
    ++summary.Disconnected;
  }
  onAnswer(a);
  // Outcomes known while Start still sends wait for its end.
  if (unsettled == 0 && !sending) finish();
}

void Call::expire() {
  // `done` is rechecked at each step because a callback run by settle may end the call.
  for (size_t i = 0; i < targets.size() && !done; ++i) {
    Target& t = targets[i];
    if (t.settled) continue;
    // Forgetting the request makes the agent drop the late answer without running this target's
    // outcome.
    if (auto conn = t.who.Conn.lock()) conn->Forget(t.requestID);
    control::Answer a;
    a.ID = t.who.ID;
    a.Host = t.who.Host;
    a.TimedOut = true;
    settle(i, a);
  }
  if (unsettled == 0) finish();
}

void Call::finish() {
  if (done) return;
  done = true;
  timers->Cancel(&timer);
  onDone(summary);
}

void Call::Cancel() {
  if (done) return;
  done = true;
  timers->Cancel(&timer);
  for (Target& t : targets) {
    if (t.settled) continue;
    if (auto conn = t.who.Conn.lock()) conn->Forget(t.requestID);
  }
}

}  // namespace opsagent::console::server
