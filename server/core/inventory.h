// Every host the server has known: those connected now and those gone,
// loaded from the fleet's store at start (all gone until they return) and
// kept in it as they come, give their facts and go. A host is known by its
// machine id once it has given one, else by its host name; until an agent's
// facts are in it is held under its host name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"
#include "server/core/fleet_store.h"

namespace opsagent::server {

// Used only on the loop thread (or by one thread in tests).
class Inventory {
 public:
  struct Agent {
    int64_t ID = 0;
    std::string Host;  // as it reported
  };
  struct Host {
    StoredHost Stored;
    std::vector<Agent> Agents;  // connected now, by the order they came
  };

  // Loads every host `store` holds (none without a store), all gone. The
  // store, when given, outlives this.
  explicit Inventory(FleetStore* store);

  // Agent `id` identified as `host` at `now` (seconds since the epoch).
  void Arrived(int64_t id, const std::string& host, int64_t now);
  // Agent `id` gave its facts: from now on its host is known by its machine
  // id when it has one.
  void Learned(int64_t id, const protocol::FactsResponse& facts, int64_t now);
  // Agent `id` disconnected at `now`.
  void Left(int64_t id, int64_t now);

  // Every host, by host name (ASCII letter case aside), then key.
  std::vector<const Host*> List() const;
  // Removes the hosts named (by host name, or by key), all or none: fails
  // with a message for the operator when one is connected or unknown.
  // Returns the host names removed.
  Result<std::vector<std::string>> Forget(const std::vector<std::string>& names);

  size_t Size() const { return hosts.size(); }

 private:
  Host& attach(const std::string& key, int64_t id, const std::string& host, int64_t now);
  // Takes agent `id` off the host under `key`; the host stays.
  void detach(const std::string& key, int64_t id);
  void save(const Host& h);

  FleetStore* const store;                            // may be null
  std::map<std::string, Host> hosts;                  // by key
  std::unordered_map<int64_t, std::string> agentKey;  // connected agent id -> its host's key
};

// The state of a host shown to operators: "connected", "stale" (connected,
// but nothing has come from any of its agents for kStaleAfter) or "gone".
inline constexpr int64_t kStaleAfterSeconds = 15;  // three heartbeat intervals

}  // namespace opsagent::server
