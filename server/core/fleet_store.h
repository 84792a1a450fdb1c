// What the fleet core keeps across restarts, behind a narrow interface: the
// hosts ever seen, with what they said of themselves and when they were last
// seen. The core reads them all once at start and then only tells the store
// what changed; the store writes on its own time, never on the loop's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"

namespace opsagent::server {

// One host as stored.
struct StoredHost {
  // What it is known by: its machine id when it has one, else its host name.
  std::string Key;
  std::string Host;                              // its host name, as last reported
  std::optional<protocol::FactsResponse> Facts;  // none when it never gave any
  int64_t LastSeen = 0;                          // seconds since the epoch
  friend bool operator==(const StoredHost&, const StoredHost&) = default;
};

// Implementations are safe to call from any thread; Save and Forget never
// block on the disk (they queue what they are told and return).
class FleetStore {
 public:
  virtual ~FleetStore() = default;
  // Every host stored, by key; nothing when the store is degraded.
  virtual std::vector<StoredHost> LoadHosts() = 0;
  // Records `host` under its key, replacing what was stored for it.
  virtual void SaveHost(const StoredHost& host) = 0;
  // Removes the host stored under `key`, if any.
  virtual void ForgetHost(const std::string& key) = 0;
  // "" while all is well; otherwise "degraded: WHY", and nothing more is
  // written (live service goes on without the store).
  virtual std::string Health() const = 0;
  // Waits until everything queued before has been written or dropped.
  virtual void Flush() = 0;
};

}  // namespace opsagent::server
