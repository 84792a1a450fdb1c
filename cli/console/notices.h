// What the prompt shows before it asks for the next command: the agents that
// connected, disconnected or were refused meanwhile, followed on the
// server's event stream by a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/console/client/client.h"
#include "cli/console/client/interrupt.h"
#include "pkg/sync/mutex.h"

namespace opsagent::console {

// Opens the connection that the events come on; its waits end when the
// given interrupt is raised.
using DialFunc = std::function<Result<std::unique_ptr<client::Client>>(client::Interrupt* cancel)>;

// Take and Ended are safe to call from any thread; the follower thread is
// the object's own, started by the constructor (with SIGINT and SIGTERM
// blocked, so that they reach the caller's thread) and joined by the
// destructor.
class Notices {
 public:
  // Lines kept for the next prompt; past that they are counted and shown
  // as "N events dropped".
  static constexpr size_t kMaxLines = 1000;

  explicit Notices(DialFunc dial);
  // Stops following (at once: the wait is interrupted) and joins the thread.
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // The lines that came since the last call, each ending in a line feed.
  std::vector<std::string> Take() EXCLUDES(mu);
  // True once no more events will come: the server went away, or it could
  // not be reached (a line says which).
  bool Ended() const EXCLUDES(mu);

 private:
  // The thread: follows events.watch until it ends or is stopped.
  void follow();
  void add(std::string line) EXCLUDES(mu);
  void addDropped(uint64_t count) EXCLUDES(mu);
  // Adds the line that says why no more events come.
  void end(const std::string& why) EXCLUDES(mu);

  // Constant after construction.
  const DialFunc dial;
  // Raised by the destructor; ends the thread's waits.
  client::Interrupt stop;
  mutable sync::Mutex mu;
  std::deque<std::string> lines GUARDED_BY(mu);
  uint64_t dropped GUARDED_BY(mu) = 0;  // not kept since the last Take
  bool ended GUARDED_BY(mu) = false;
  // Started last, joined by the destructor.
  std::thread thread;
};

}  // namespace opsagent::console
