/*
 * Runs one call from send to summary. Start shares the params once, arms the deadline for the
 * whole call, and sends the request to each target. Each reply passes through outcome, which turns
 * it into an Answer or a busy error, and then into settle. settle counts each target once into the
 * summary, drops any hold, and hands the answer on. finish runs onDone once no target is unsettled
 * and Start has stopped sending. expire settles the rest as timed out, and Cancel stops without
 * running either function again. Every callback holds only a weak pointer, so a Call that is gone
 * ignores late replies and its deadline.
 */
#include "server/core/call.h"

#include <utility>

namespace opsagent::server {

Call::Call(DeadlineQueue* queue, QueuedBytes* agentQueues, Request request,
           std::vector<CallTarget> who, DeadlineQueue::TimePoint by, AnswerFunc answered,
           DoneFunc finished)
    : deadlines(queue),
      queues(agentQueues),
      req(std::move(request)),
      deadline(by),
      onAnswer(std::move(answered)),
      onDone(std::move(finished)) {
  targets.reserve(who.size());
  // Every target starts unsettled, not held, and with no request id.
  for (CallTarget& t : who) targets.push_back(Target{std::move(t), 0, false, false});
  unsettled = targets.size();
  summary.Targeted = static_cast<int64_t>(targets.size());
}

void Call::Start() {
  sending = true;
  std::weak_ptr<Call> weak = weak_from_this();
  deadlines->Schedule(&timer, deadline, [weak] {
    if (auto self = weak.lock()) self->expire();
  });
  // Held by the agents' queues alone from the end of this function: the
  // text goes, and leaves the count of bytes queued for agents, once the
  // last agent has been sent it.
  std::shared_ptr<const std::string> params;
  if (req.Params) params = ShareText(std::move(*req.Params), queues);
  req.Params.reset();
  for (size_t i = 0; i < targets.size(); ++i) {
    auto answered = [weak, i](Result<rpc::Reply> r) {
      auto self = weak.lock();
      if (!self || self->done) return;
      self->settle(i, self->outcome(i, r));
    };
    std::shared_ptr<AgentPort> conn = targets[i].Who.Conn.lock();
    if (!conn) {
      // A target whose connection is already gone settles right here, inside Start, which is why
      // settle defers finish while sending is set.
      answered(Result<rpc::Reply>{rpc::Reply(), Error::New("the agent has disconnected")});
      continue;
    }
    targets[i].RequestID = conn->Call(req.Method, params, answered);
  }
  sending = false;
  // This covers the case where every target settled during the loop, for example when no
  // connection was left, since settle did not finish then.
  if (unsettled == 0) finish();
}

control::Answer Call::outcome(size_t index, const Result<rpc::Reply>& r) const {
  const Target& t = targets[index];
  auto noRoom = [&](size_t bytes) {
    control::Answer a;
    a.ID = t.Who.ID;
    a.Host = t.Who.Host;
    a.ErrorCode = control::kCodeBusy;
    a.ErrorMessage =
        "the caller reads too slowly: its answers waiting to be sent leave no room "
        "for this one (" +
        std::to_string(bytes) + " bytes)";
    return a;
  };
  // Known too large before it is decoded and written anew: neither is done.
  bool result = !r.Err && !r.Value.Error;
  // The raw result size is checked first, so an answer known to be too large is neither decoded
  // nor rewritten.
  if (result && fits && !fits(r.Value.Result.size())) return noRoom(r.Value.Result.size());
  control::Answer a = MakeAnswer(req, t.Who.ID, t.Who.Host, r);
  if (a.Result && fits && !fits(a.Result->size())) return noRoom(a.Result->size());
  return a;
}

void Call::settle(size_t index, control::Answer a) {
  Target& t = targets[index];
  // A second outcome for a settled target is ignored, for example a reply arriving after expire
  // has settled it.
  if (t.Settled) return;
  a.NameMismatch = t.Who.NameMismatch;
  t.Settled = true;
  release(t);
  --unsettled;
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
  // The loop stops once done turns true, which happens when the last settle finishes the call or
  // when onAnswer cancels it.
  for (size_t i = 0; i < targets.size() && !done; ++i) {
    Target& t = targets[i];
    if (t.Settled) continue;
    // Forget comes before settling, so a reply that still comes is dropped and its callback never
    // runs.
    if (auto conn = t.Who.Conn.lock()) conn->Forget(t.RequestID);
    control::Answer a;
    a.ID = t.Who.ID;
    a.Host = t.Who.Host;
    a.TimedOut = true;
    settle(i, a);
  }
  if (unsettled == 0) finish();
}

void Call::release(Target& t) {
  if (!t.Held) return;
  t.Held = false;
  if (auto conn = t.Who.Conn.lock()) conn->Hold(t.RequestID, false);
}

void Call::Pause() {
  if (paused || done) return;
  paused = true;
  for (Target& t : targets) {
    if (t.Settled) continue;
    if (auto conn = t.Who.Conn.lock()) {
      conn->Hold(t.RequestID, true);
      // Held is set only when Hold was actually called, so release undoes only the holds this call
      // made.
      t.Held = true;
    }
  }
}

void Call::Resume() {
  if (!paused) return;
  paused = false;
  for (Target& t : targets) release(t);
}

void Call::finish() {
  if (done) return;
  done = true;
  // Holds are dropped before onDone, so no connection stays blocked by a finished call.
  Resume();
  deadlines->Cancel(&timer);
  onDone(summary);
}

void Call::Cancel() {
  if (done) return;
  done = true;
  deadlines->Cancel(&timer);
  for (Target& t : targets) {
    if (t.Settled) continue;
    if (auto conn = t.Who.Conn.lock()) conn->Forget(t.RequestID);
  }
  Resume();
}

}  // namespace opsagent::server
