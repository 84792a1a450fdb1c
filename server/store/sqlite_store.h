// The fleet's store in one SQLite database file: WAL, a schema version in
// PRAGMA user_version brought up to date by migrations from an empty file,
// the file created mode 0600 (what it holds may be private). Writes run on a
// writer thread of its own, fed by a bounded queue and committed in
// batches, so that whoever records a change never waits for the disk.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/sync/mutex.h"
#include "server/core/fleet_store.h"

struct sqlite3;

namespace opsagent::server {

class SqliteStore final : public FleetStore {
 public:
  // Queued operations held at most in order; beyond that, each host's
  // latest state is kept apart, one per host.
  static constexpr size_t kDefaultQueue = 4096;
  // The schema version this server writes.
  static constexpr int kSchemaVersion = 1;

  // Opens (or creates, with its folder) the database at `path` and starts
  // the writer. Never fails: a file that cannot be opened, read or brought
  // to the current schema gives a store that is degraded from the start,
  // which logs one line saying why and keeps nothing.
  static std::unique_ptr<SqliteStore> Open(const std::string& path,
                                           size_t maxQueued = kDefaultQueue);
  // Writes what is queued, then stops the writer and closes the file.
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  std::vector<StoredHost> LoadHosts() override;
  void SaveHost(const StoredHost& host) override;
  void ForgetHost(const std::string& key) override;
  std::string Health() const override;
  void Flush() override;

  // Operations waiting for the writer (in order, and kept apart per host).
  size_t Queued() const;

 private:
  struct Op {
    bool Forget = false;
    StoredHost Host;  // only the key when Forget
  };

  SqliteStore(std::string path, size_t maxQueued);
  // Opens the file and brings its schema up; "" or why it failed.
  std::string open();
  std::string migrate();
  void writerLoop();
  // Writes `batch` in one transaction; "" or why it failed.
  std::string write(const std::vector<Op>& batch);
  void push(Op op);
  // Marks the store degraded for `why`, logging it once, and drops what is
  // queued.
  void degrade(const std::string& why);
  void degradeLocked(const std::string& why) REQUIRES(mu);

  // Constant after construction.
  const std::string path;
  const size_t maxQueued;

  // The connection: used by the constructor's thread until the writer
  // starts (Open, LoadHosts under `mu` to keep the writer off), then by the
  // writer thread alone, and closed by the destructor after joining it.
  sqlite3* db = nullptr;

  // Guards the queue, the state, and the writer's progress below. The
  // writer holds it only to take a batch and to report having written it,
  // never while it writes.
  mutable sync::Mutex mu;
  // Signalled when something is queued, the writer is asked to stop, or a
  // batch has been written.
  sync::CondVar changed{&mu};
  std::deque<Op> queue GUARDED_BY(mu);  // at most maxQueued, in order
  // Once `queue` is full: each host's latest operation, by key, written
  // after `queue`. A host found here has every later operation of its put
  // here too, so the latest always wins.
  std::unordered_map<std::string, Op> overflow GUARDED_BY(mu);
  std::string degraded GUARDED_BY(mu);  // "" while healthy
  bool stopping GUARDED_BY(mu) = false;
  bool writing GUARDED_BY(mu) = false;  // the writer holds a batch taken out

  // The writer thread: started by Open, joined by the destructor.
  std::thread writer;
};

}  // namespace opsagent::server
