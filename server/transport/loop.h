#pragma once

#include <asio/io_context.hpp>

#include "server/core/deadline_queue.h"
#include "server/core/queued_bytes.h"
#include "server/transport/body_budget.h"
#include "server/transport/link.h"
#include "server/transport/memory_reclaimer.h"

namespace opsagent::server {

// What every connection of one loop shares. Owned by the server; outlives
// every connection.
struct Loop {
  asio::io_context& IO;
  DeadlineQueue& Deadlines;
  MemoryReclaimer& Reclaimer;
  ReadBuffer& Buffer;  // for plain links
  BodyBudget& Bodies;
  QueuedBytes& AgentQueues;
};

}  // namespace opsagent::server
