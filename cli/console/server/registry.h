// The agents the server holds, by id, and those that have gone; and how a
// call's target set becomes a list of agents. Ids are given out once each
// (1, 2, ...) and never reused, so a name that meant an agent that has gone
// says so and never reaches another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/console/control/control.h"
#include "cli/console/server/record_ring.h"
#include "pkg/errors/error.h"

namespace opsagent::console::server {

class AgentConn;

// `host` matches `pattern`, a host name or a glob ('*' any run of
// characters, '?' one character), without regard to ASCII letter case.
bool HostMatches(std::string_view pattern, std::string_view host);
// True when `pattern` holds '*' or '?'.
bool IsGlob(std::string_view pattern);

// Used only on the loop thread (or by one thread in tests).
class Registry {
 public:
  struct Entry {
    control::AgentRecord Record;
    AgentConn* Conn = nullptr;  // owned by the server's table of connections
  };

  // Remembers the last `remembered` agents that have gone, in at most
  // kGoneBytesEach bytes each on the average.
  explicit Registry(size_t remembered)
      : goneRemembered(remembered), gone(remembered * kGoneBytesEach) {}

  static constexpr size_t kGoneBytesEach = 64;

  // The id for the next agent identified.
  int64_t NextID() { return ++lastID; }
  // Adds an identified agent under an id from NextID.
  void Add(control::AgentRecord record, AgentConn* conn);
  Entry* Find(int64_t id);
  // Removes an agent that has gone at `when` (seconds since the epoch),
  // remembering its id and host name.
  void Remove(int64_t id, int64_t when);

  size_t Size() const { return agents.size(); }
  // The agents in the order of their ids.
  std::vector<control::AgentRecord> List() const;

  // The agents `targets` names, in the order of their ids, or a message for
  // the operator:
  //   no agent is connected
  //   3 agents are connected: 1 (web1), 2 (db1), 3 (db2); name one by id or host name
  //   agent 3 (web1) is gone: it disconnected at 2026/12/15 04:42:12
  //   no agent has the id 7
  //   no agent has the host name "web9"
  //   no agent matches "web-*"
  // An empty set names the only agent connected; "all" every agent. An id
  // and a host name that is not a glob must each name a connected agent; a
  // glob may match none as long as the set as a whole names some agent.
  Result<std::vector<int64_t>> Resolve(const control::TargetSet& targets) const;

 private:
  struct Gone {
    int64_t ID = 0;
    std::string_view Host;  // in the record it was read from
    int64_t When = 0;       // seconds since the epoch
  };

  // A remembered agent; its record in `gone` is its id and when it went
  // (8 bytes each, as the machine stores them), then its host name.
  static Gone decodeGone(std::string_view record);
  Error goneError(const Gone& g) const;
  // The agent given out as `id` that has gone, when one was.
  Error goneByID(int64_t id) const;
  Error hostError(const std::string& host) const;
  // The ids of the agents held, in increasing order.
  std::vector<int64_t> sortedIDs() const;

  // Constant after construction.
  const size_t goneRemembered;

  int64_t lastID = 0;
  // Found by id for every heartbeat, so hashed; listings sort the ids.
  std::unordered_map<int64_t, Entry> agents;
  RecordRing gone;  // the last goneRemembered (at most), oldest first
};

}  // namespace opsagent::console::server
