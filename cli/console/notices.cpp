/*
 * Collects the lines the prompt shows: agent events that the server streams on an events.watch
 * call, followed on a thread that the constructor starts. The thread dials through the given
 * function and feeds event lines and dropped counts into a mutex-guarded deque. When the watch
 * ends for any reason other than an interrupt, the thread adds one last line saying why. Take
 * drains the deque from any thread. The destructor raises the interrupt handed to the dial
 * function, then joins.
 */
#include "cli/console/notices.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

#include "cli/console/view.h"
#include "pkg/control/control.h"

namespace opsagent::console {

Notices::Notices(DialFunc dialer) : dial(std::move(dialer)) {
  // The thread takes no SIGINT or SIGTERM: they must reach the main thread,
  // whose read at the prompt they interrupt. It inherits this mask.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // The mask is set before the thread is created so that the thread is born with it. The old mask
  // is restored right after, so the calling thread keeps receiving the signals.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  thread = std::thread([this] { follow(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Notices::~Notices() {
  stop.Raise();
  thread.join();
}

void Notices::add(std::string line) {
  sync::MutexLock lock(&mu);
  // Past the bound, lines are counted rather than kept. For example, 1005 events arriving between
  // two Takes keep 1000 lines and count 5 as dropped.
  if (lines.size() >= kMaxLines) {
    ++dropped;
    return;
  }
  lines.push_back(std::move(line));
}

void Notices::end(const std::string& why) {
  sync::MutexLock lock(&mu);
  // Said even past the bound: it is the last line.
  lines.push_back(why + "\n");
  ended = true;
}

void Notices::addDropped(uint64_t count) {
  sync::MutexLock lock(&mu);
  dropped += count;
}

std::vector<std::string> Notices::Take() {
  sync::MutexLock lock(&mu);
  std::vector<std::string> out(std::make_move_iterator(lines.begin()),
                               std::make_move_iterator(lines.end()));
  lines.clear();
  // The count goes before the line that says the events ended.
  auto at = ended && !out.empty() ? out.end() - 1 : out.end();
  if (dropped > 0) out.insert(at, std::to_string(dropped) + " events dropped\n");
  dropped = 0;
  return out;
}

bool Notices::Ended() const {
  sync::MutexLock lock(&mu);
  return ended;
}

void Notices::follow() {
  // An interrupted dial means the destructor is stopping the thread, so no line is added and Ended
  // stays false.
  auto [client, err] = dial(&stop);
  if (err) {
    if (!err.Is(client::ErrInterrupted())) end("no events from the server: " + err.Message());
    return;
  }
  control::WatchParams params;
  // There is no deadline: the call lasts until the server ends the watch or stop is raised.
  auto [none, werr] =
      client->Call(control::kEventsWatch, control::ToJSON(params), client::TimePoint::max(),
                   [this](std::string_view method, std::string_view text) {
                     if (method == control::kEventNotification) {
                       auto [e, perr] = control::ParseEvent(text);
                       // Heartbeat events never become lines, and notifications that fail to parse
                       // are skipped; the callback returns no error in either case.
                       if (!perr && e.Kind != "heartbeat") add(EventLine(e));
                     } else if (method == control::kDroppedNotification) {
                       auto [d, perr] = control::ParseDropped(text);
                       if (!perr) addDropped(d.Count);
                     }
                     return Error();
                   });
  // An interrupt is the destructor's doing; any other ending, with an error or without one, is
  // reported as the last line.
  if (!werr.Is(client::ErrInterrupted())) {
    end("no more events from the server: " + (werr ? werr.Message() : "the watch ended"));
  }
}

}  // namespace opsagent::console
