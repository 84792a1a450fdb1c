// What the fleet core asks of one agent's connection: send it a request,
// give up on one, hold back an answer for a caller that cannot take it yet.
// The transport's agent connection is one; the core knows no other side of
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/rpc/message.h"

namespace opsagent::server {

// Used only on the loop thread.
class AgentPort {
 public:
  // The outcome of one call: the agent's reply, or why there is none.
  using ReplyFunc = std::function<void(Result<rpc::Reply>)>;

  // Sends a request with the params' JSON text (none when null), which is
  // shared, not copied. Returns the request's id. `done` runs once, never
  // within this call: with the reply, or with why there is none (the
  // connection ended).
  virtual uint64_t Call(std::string_view method, const std::shared_ptr<const std::string>& params,
                        ReplyFunc done) = 0;
  // Gives up on call `id`: `done` will not run, and its answer, should it
  // still come, is read and dropped.
  virtual void Forget(uint64_t id) = 0;
  // Holds back (or lets go) the answer to call `id`, for a caller that
  // cannot take it yet: while every call in flight to the agent is held
  // back, nothing more is read from it; as soon as one is not, it is read
  // again. Nothing when `id` is not in flight.
  virtual void Hold(uint64_t id, bool held) = 0;

 protected:
  ~AgentPort() = default;
};

}  // namespace opsagent::server
