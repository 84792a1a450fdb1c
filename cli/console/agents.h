// The agents connected to the console: who they are, when they came, their
// last heartbeat, and a log of their comings and goings.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console/caller.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"
#include "pkg/sync/mutex.h"

namespace opsagent::console {

using WallClock = std::chrono::system_clock;

struct HeartbeatInfo {
  WallClock::time_point At;  // when the console received it
  std::string ClientID;
  int64_t Timestamp = 0;  // as the agent sent it
};

// What the console knows of one agent.
struct AgentInfo {
  int ID = 0;
  std::string RemoteAddr;  // "127.0.0.1:40412"
  std::string Subject;     // its TLS certificate's subject, "" without one
  WallClock::time_point ConnectedAt;
  // True once its system.os_info has been answered, well or not.
  bool Learned = false;
  protocol::OSInfoResponse OS;
  std::string LearnError;  // why system.os_info failed, or ""
  std::optional<HeartbeatInfo> LastHeartbeat;
  WallClock::time_point DisconnectedAt;  // for agents that are gone
};

// kRefused: a connection that failed its TLS handshake (no agent id).
enum class EventKind { kConnected, kHeartbeat, kDisconnected, kRefused };

// One entry of the log of events.
struct AgentEvent {
  uint64_t Seq = 0;  // 1, 2, ... in the order of the events
  WallClock::time_point At;
  EventKind Kind = EventKind::kConnected;
  AgentInfo Agent;     // as it stood after the event
  std::string Detail;  // why it disconnected ("" when it closed cleanly), or a bad heartbeat
};

// An agent that a command goes to.
struct Target {
  AgentInfo Info;
  std::shared_ptr<Caller> Conn;
};

// Safe to use from any thread. Never calls into a Caller while holding its
// lock, so the connections' reader threads may report to it at any time.
class Agents {
 public:
  Agents() = default;
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  // The id for the next agent that connects: 1, 2, ...
  int NextID() EXCLUDES(mu);
  // Adds a connected agent under an id from NextID; `subject` is that of
  // its TLS certificate, if any.
  void Add(int id, std::shared_ptr<Caller> conn, std::string remoteAddr, std::string subject = "")
      EXCLUDES(mu);
  // Logs a connection from `remoteAddr` that was refused before it became
  // an agent (its TLS handshake failed with `cause`).
  void Refused(std::string remoteAddr, const Error& cause) EXCLUDES(mu);
  // Records the answer to system.os_info (`err` when it failed) and logs
  // the agent's connection.
  void SetOSInfo(int id, const protocol::OSInfoResponse& os, const Error& err) EXCLUDES(mu);
  // Records a heartbeat; `err` says why its params could not be read.
  void SetHeartbeat(int id, const protocol::HeartbeatRequest& hb, const Error& err) EXCLUDES(mu);
  // Removes an agent whose connection ended with `cause`.
  void Remove(int id, const Error& cause) EXCLUDES(mu);

  // The connected agents in the order of their ids.
  std::vector<AgentInfo> List() const EXCLUDES(mu);
  // Ids and host names, for completion.
  std::vector<std::string> Names() const EXCLUDES(mu);

  // The agent named by id or host name (letter case aside), or the only one
  // when `name` is empty. Fails with a message for the operator when there
  // is none, when the name fits several, or when the agent has gone.
  Result<Target> Find(std::string_view name) const EXCLUDES(mu);
  // Like Find, but waits until such an agent has connected and answered
  // system.os_info, until `deadline`, or until `interrupted` returns true
  // (polled a few times a second). `wait` names the time given, for the
  // message when none came.
  Result<Target> WaitFor(std::string_view name, std::chrono::steady_clock::time_point deadline,
                         std::chrono::nanoseconds wait,
                         const std::function<bool()>& interrupted) const EXCLUDES(mu);

  // Events after `seq`, waiting for one until `deadline`. The log keeps the
  // last kMaxEvents.
  std::vector<AgentEvent> EventsAfter(uint64_t seq,
                                      std::chrono::steady_clock::time_point deadline) const
      EXCLUDES(mu);
  uint64_t LastSeq() const EXCLUDES(mu);

  // Closes every connection and waits, up to `timeout`, for their readers
  // to end.
  void CloseAll(std::chrono::milliseconds timeout) EXCLUDES(mu);

  static constexpr size_t kMaxEvents = 1024;
  static constexpr size_t kMaxGone = 256;

 private:
  struct Entry {
    AgentInfo Info;
    std::shared_ptr<Caller> Conn;
  };
  Result<Target> findLocked(std::string_view name) const REQUIRES(mu);
  void logLocked(EventKind kind, const AgentInfo& agent, std::string detail) REQUIRES(mu);

  mutable sync::Mutex mu;
  // Signalled on every change.
  mutable sync::CondVar changed{&mu};
  int lastId GUARDED_BY(mu) = 0;
  std::map<int, Entry> agents GUARDED_BY(mu);
  // Agents that have gone, for the message to a command that names one; the
  // last kMaxGone.
  std::deque<AgentInfo> gone GUARDED_BY(mu);
  std::deque<AgentEvent> events GUARDED_BY(mu);
  uint64_t lastSeq GUARDED_BY(mu) = 0;
};

// "agent 2 (web1)", or with the remote address while the host name is not known.
std::string AgentLabel(const AgentInfo& a);

}  // namespace opsagent::console
