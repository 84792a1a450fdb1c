// Every bound of the server in one place, with its default. A peer that goes
// past one is dropped with one log line that names the bound; nothing a peer
// sends can make the server hold more than these allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace opsagent::server {

// Bytes that may wait for a control client before the agents of its calls
// are held back.
inline constexpr size_t kControlPauseBytes = 4 * 1024 * 1024;

// Connections not yet identified held at once, when Limits::MaxUnidentified
// leaves it to -max-agents: as many as that, but at least this many.
inline constexpr int64_t kMinUnidentified = 1024;

struct Limits {
  // Identified agents held at once (-max-agents); past it a new agent is
  // refused once it has identified.
  int64_t MaxAgents = 1000;
  // An agent connection must finish its TLS handshake and answer
  // system.os_info within this time from its accept.
  std::chrono::nanoseconds IdentifyTimeout = std::chrono::seconds(10);
  // Connections that have not yet identified (TLS handshake or
  // system.os_info in progress) are held apart from the agents and do not
  // count against -max-agents: at most this many at once (0: as many as
  // -max-agents, and at least kMinUnidentified, so that all of them may
  // dial at once). At that bound the oldest of them is closed to make room
  // once it has been there UnidentifiedGrace; until then new connections
  // wait in the kernel's queue. When the process is out of descriptors, the
  // oldest is closed at once for a connection that waits.
  size_t MaxUnidentified = 0;
  std::chrono::nanoseconds UnidentifiedGrace = std::chrono::seconds(2);
  // A frame whose first byte has arrived must be complete within this time
  // (header block and body): a peer that trickles bytes is cut.
  std::chrono::nanoseconds FrameTimeout = std::chrono::seconds(30);

  // What an agent may make the server buffer for one frame: as the agent's
  // own reader, plus a bound on the number of header lines.
  size_t MaxHeaderLine = 64 * 1024;
  size_t MaxHeaderLines = 32;
  uint64_t MaxBody = 64 * 1024 * 1024;
  // Larger bodies are refused unless an operator's call to that agent is in
  // flight: only answers to the server's own requests may be large.
  uint64_t MaxUnaskedBody = 64 * 1024;
  // Longest host name, OS and architecture an agent may report, and longest
  // heartbeat client id the server keeps.
  size_t MaxIdentityField = 255;
  // With TLS: an agent whose reported host name is not among its
  // certificate's names is refused (otherwise it is marked).
  bool RequireNameMatch = false;

  // Bytes of large bodies (MemoryReclaimer::kLargeBlock and up) the server
  // reads at once, over all connections: a connection whose body would pass
  // it waits, its bytes in the kernel, until bodies being read are done.
  size_t BodiesInFlight = 16 * 1024 * 1024;

  // Bytes that may wait unsent for one agent behind the frame being written
  // to it; one that stops reading is dropped when more would wait.
  size_t AgentOutputBytes = 1024 * 1024;
  // Bytes queued for all agents together: the frames' own texts, and each
  // request's params once however many agents it goes to (they are shared,
  // not copied). A call whose request would pass it is refused (-32002);
  // an agent whose own requests' answers would pass it is dropped.
  size_t AgentQueueBytes = 32 * 1024 * 1024;

  // Control clients: how many at once, what one frame may hold, and how many
  // bytes may wait unsent for one (a client past it is dropped).
  size_t MaxControlClients = 64;
  // Places beyond MaxControlClients that only root and the control socket's
  // owner may take, so that their commands get in when others hold every
  // other place.
  size_t ReservedControlClients = 4;
  // A client turned away is told why in the answer to its first request
  // (-32002); at most this many are waited for at once, each for at most
  // TurnAwayTimeout. Others are told at once, before anything is read.
  size_t MaxTurnedAway = 16;
  std::chrono::nanoseconds TurnAwayTimeout = std::chrono::seconds(5);
  // A control client that has no call in progress and no watch, and sends
  // nothing for this long, is closed; so is a watcher that takes none of
  // the events waiting for it for this long (one that waits for events
  // stays).
  std::chrono::nanoseconds ControlIdleTimeout = std::chrono::seconds(60);
  size_t ControlMaxHeaderLine = 4096;
  uint64_t ControlMaxBody = 1024 * 1024;
  size_t ControlOutputBytes = 64 * 1024 * 1024;
  // Back-pressure on a caller that reads slowly: while more than
  // ControlPauseBytes wait to be sent to it, the answers of its calls are
  // held back (AgentPort::Hold): an agent that owes it one is read no more
  // (its answers wait in the kernel) while no other caller's request is in
  // flight to it; below ControlResumeBytes they are read again. An agent
  // another caller waits on is read at once, and so is what it sent ahead
  // of that caller's answer: an answer begun with room from BodiesInFlight
  // is likewise read to its end. Such answers of the caller held back go to
  // it while no more than ControlHeldBytes wait for it; past that, the
  // agent's outcome for it is an error (-32002), counted in its summary.
  // A caller must come back under ControlResumeBytes within
  // ControlStallTimeout of being held back, whatever it takes meanwhile, or
  // it is dropped, which cancels its calls: no agent is held back for one
  // caller for longer, and no other caller's answer waits for it at all.
  size_t ControlPauseBytes = kControlPauseBytes;
  size_t ControlResumeBytes = kControlPauseBytes / 4;
  size_t ControlHeldBytes = 32 * 1024 * 1024;
  std::chrono::nanoseconds ControlStallTimeout = std::chrono::seconds(30);
  // A control client's next request is taken only while at most this many
  // bytes wait to be sent to it: one that sends requests and reads nothing
  // costs the loop one answer (the answers of its calls still flow).
  size_t ControlRequestBacklog = 64 * 1024;
  // Calls in progress (those whose targets are still being found
  // included): per control client, and in all.
  size_t MaxCallsPerClient = 16;
  size_t MaxCalls = 256;
  // Different host names and globs one call may name.
  size_t MaxTargetHosts = 4096;
  // The targets of a call are found in slices, each a turn of the loop: a
  // slice tests agents until it has spent this much (Registry::Advance's
  // budget: about the bytes of host names tested, once for every 64
  // characters of each glob they were tested against; a millisecond or
  // two of the loop's time).
  size_t ResolveSlice = 256 * 1024;
  // Longest deadline a call may ask for.
  std::chrono::milliseconds MaxCallTimeout = std::chrono::hours(24);

  // Watchers in all; a watcher whose connection holds more than
  // WatcherBacklog unsent bytes misses events, and is told how many.
  size_t MaxWatchers = 64;
  size_t WatcherBacklog = 256 * 1024;
  // The event history, in bytes of its records.
  size_t HistoryBytes = 256 * 1024;
  // Longest reason an event carries; longer ones are cut.
  size_t MaxEventDetail = 256;
  // Agents that have gone, remembered for the message to a call that names one,
  // in at most GoneBytesEach bytes each on the average.
  size_t GoneRemembered = 4096;
  static constexpr size_t kGoneBytesEach = 64;
  // An agent's answers that come after their call gave up on them are read
  // and dropped: the last MaxLateAnswers such calls of each agent are
  // remembered for LateAnswerWait each.
  size_t MaxLateAnswers = 16;
  std::chrono::nanoseconds LateAnswerWait = std::chrono::minutes(2);

  // After a failed accept (out of descriptors or memory), accepting pauses
  // this long.
  std::chrono::nanoseconds AcceptPause = std::chrono::milliseconds(100);
  // Floods (connections over the cap, failed accepts) are logged at most
  // once per this period, as a count.
  std::chrono::nanoseconds FloodLogPeriod = std::chrono::seconds(1);
  // How long a stop waits for control clients to take their last answers.
  std::chrono::nanoseconds StopWrites = std::chrono::seconds(1);

  // The loop's one read buffer, shared by every plain connection, and the
  // read buffer of each plain link of its own (a heartbeat fits in it whole).
  static constexpr size_t kLoopReadBuffer = 64 * 1024;
  static constexpr size_t kPlainLinkReadBuffer = 256;
};

// Descriptors kept free for control clients, the listeners, the loop and
// files when -max-agents is derived from the descriptor limit.
inline constexpr int64_t kReservedDescriptors = 128;

}  // namespace opsagent::server
