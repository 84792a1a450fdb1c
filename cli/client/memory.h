// The agent's memory policy: memory freed by a large request (a large body,
// a scan's answer) goes back to the system once the request is done, so that
// one big exchange does not leave the resident size at its peak for good.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "pkg/memory/memory.h"
#include "pkg/rpc/conn.h"

namespace opsagent::cli {

// A request or an answer at least this large (its params and id, or the
// bodies sent while it was handled) leaves enough freed memory behind to be
// worth handing back; a ping or a heartbeat does not.
inline constexpr size_t kLargeMessage = 1 << 20;

// An RPCHandler that hands every message to `inner` and, each time the
// connection's reader is idle, first lets `inner` do its own idle work and
// then, when a request or answer of kLargeMessage or more was handled since
// the last release, calls `release`. Safe to share between connections when
// `inner` is.
std::shared_ptr<rpc::RPCHandler> ReleaseMemoryWhenIdle(
    std::shared_ptr<rpc::RPCHandler> inner,
    std::function<void()> release = memory::ReleaseFreedMemory);

}  // namespace opsagent::cli
