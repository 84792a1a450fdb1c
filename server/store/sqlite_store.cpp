#include "server/store/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "pkg/logger/log.h"

namespace opsagent::server {
namespace {

// Each entry takes the schema from the version of its index to the next.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the hosts.
    "CREATE TABLE hosts ("
    " key TEXT PRIMARY KEY NOT NULL,"
    " host TEXT NOT NULL,"
    " last_seen INTEGER NOT NULL,"
    " has_facts INTEGER NOT NULL,"
    " machine_id TEXT NOT NULL,"
    " os_id TEXT NOT NULL,"
    " os_version_id TEXT NOT NULL,"
    " os_pretty_name TEXT NOT NULL,"
    " kernel_release TEXT NOT NULL,"
    " boot_time INTEGER NOT NULL,"
    " agent_version TEXT NOT NULL)",
};
// The schema version is the count of migrations, so a new entry needs kSchemaVersion raised with
// it or the build fails.
static_assert(std::size(kMigrations) == SqliteStore::kSchemaVersion);

std::string Message(sqlite3* db, const std::string& what) {
  // sqlite3_open_v2 leaves the handle null when it cannot allocate one, so there is no connection
  // to ask for a message.
  return what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Runs `sql` (statements without results); "" or why it failed.
std::string Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
  // The message in `err` is allocated by SQLite and must go back through sqlite3_free; without
  // one, the text for the connection's last error code is used.
  std::string why = err != nullptr ? err : sqlite3_errstr(sqlite3_errcode(db));
  sqlite3_free(err);
  return why;
}

// A prepared statement, finalized when it goes.
class Statement {
 public:
  // A failed prepare leaves `stmt` null; callers check Get() before stepping, and finalizing a
  // null statement does nothing.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* Get() const { return stmt; }
  void Text(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `s` may go before the step; the explicit
    // length keeps embedded NUL bytes.
    sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  std::string Column(int i) const {
    // SQL NULL gives nullptr here; the length comes from sqlite3_column_bytes rather than a
    // terminator, so embedded NULs survive.
    const unsigned char* t = sqlite3_column_text(stmt, i);
    if (t == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  }

 private:
  sqlite3_stmt* stmt = nullptr;
};

}  // namespace

SqliteStore::SqliteStore(std::string file, size_t maxOps)
    : path(std::move(file)), maxQueued(maxOps) {}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path, size_t maxQueued) {
  std::unique_ptr<SqliteStore> s(new SqliteStore(path, maxQueued));
  // A store that failed to open is still returned, degraded, and its writer still starts, so the
  // destructor's join holds in every case.
  if (std::string why = s->open(); !why.empty()) s->degrade(why);
  // The thread gets a raw pointer to the store; the destructor joins it before the store goes.
  s->writer = std::thread([p = s.get()] { p->writerLoop(); });
  return s;
}

SqliteStore::~SqliteStore() {
  {
    // Setting `stopping` and signalling under `mu` keeps the writer from missing it between its
    // check and its Wait.
    sync::MutexLock lock(&mu);
    stopping = true;
    changed.SignalAll();
  }
  // Joining first lets the writer finish what is queued before the connection it uses is closed.
  writer.join();
  sqlite3_close(db);
}

std::string SqliteStore::open() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // Only a folder that does not exist yet is created and set to 0700; an existing one keeps its
  // mode.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return "storage " + path + ": " + ec.message();
    ::chmod(dir.c_str(), 0700);
  }
  // Created here, so that it is 0600 whatever the umask; SQLite gives its
  // journal files the mode of the database's.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "storage " + path + ": " + std::strerror(errno);
  ::close(fd);
  // READWRITE without CREATE, since the file exists by now; FULLMUTEX serializes use of the one
  // connection across threads.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    return "storage " + path + ": " + Message(db, "open");
  }
  // Waits up to 1000 ms on a lock held by another connection before returning a busy error.
  sqlite3_busy_timeout(db, 1000);
  // Each step runs only when the one before returned "", so the first failure is the one reported.
  std::string why = Exec(db, "PRAGMA journal_mode=WAL");
  if (why.empty()) why = Exec(db, "PRAGMA synchronous=NORMAL");
  if (why.empty()) why = migrate();
  return why.empty() ? "" : "storage " + path + ": " + why;
}

// A file newer than this server is refused untouched. Each missing step runs in its own
// transaction together with its version bump, so a failure leaves the file at the last version
// completed; e.g. a new file reads 0, runs kMigrations[0] and is set to 1.
std::string SqliteStore::migrate() {
  Statement v(db, "PRAGMA user_version");
  if (sqlite3_step(v.Get()) != SQLITE_ROW) return Message(db, "schema version");
  int version = sqlite3_column_int(v.Get(), 0);
  if (version > kSchemaVersion) {
    return "schema version " + std::to_string(version) + " is newer than this server's " +
           std::to_string(kSchemaVersion);
  }
  for (int at = version; at < kSchemaVersion; ++at) {
    std::string why = Exec(db, std::string("BEGIN IMMEDIATE;") + kMigrations[at] +
                                   ";PRAGMA user_version=" + std::to_string(at + 1) + ";COMMIT");
    if (!why.empty()) {
      // sqlite3_exec stops at the first failing statement, which can leave the BEGIN open, so it
      // is rolled back here.
      Exec(db, "ROLLBACK");
      return "migration to schema version " + std::to_string(at + 1) + ": " + why;
    }
  }
  return "";
}

std::vector<StoredHost> SqliteStore::LoadHosts() {
  sync::MutexLock lock(&mu);
  while (writing) changed.Wait();
  std::vector<StoredHost> hosts;
  if (!degraded.empty()) return hosts;
  Statement q(db,
              "SELECT key, host, last_seen, has_facts, machine_id, os_id, os_version_id,"
              " os_pretty_name, kernel_release, boot_time, agent_version FROM hosts ORDER BY key");
  // `rc` starts as an error so a failed prepare, where the loop never steps, counts as a failed
  // read.
  int rc = SQLITE_ERROR;
  while (q.Get() != nullptr && (rc = sqlite3_step(q.Get())) == SQLITE_ROW) {
    StoredHost h;
    h.Key = q.Column(0);
    h.Host = q.Column(1);
    h.LastSeen = sqlite3_column_int64(q.Get(), 2);
    // has_facts alone decides whether Facts is set; the fact columns of a host without facts hold
    // empty strings and zero.
    if (sqlite3_column_int(q.Get(), 3) != 0) {
      protocol::FactsResponse f;
      f.MachineID = q.Column(4);
      f.OSID = q.Column(5);
      f.OSVersionID = q.Column(6);
      f.OSPrettyName = q.Column(7);
      f.KernelRelease = q.Column(8);
      f.BootTime = sqlite3_column_int64(q.Get(), 9);
      f.AgentVersion = q.Column(10);
      h.Facts = std::move(f);
    }
    hosts.push_back(std::move(h));
  }
  if (rc != SQLITE_DONE) {
    // Nothing read from a file that cannot be read whole.
    hosts.clear();
    degradeLocked("storage " + path + ": " + Message(db, "reading the hosts"));
  }
  return hosts;
}

void SqliteStore::SaveHost(const StoredHost& host) { push(Op{false, host}); }

void SqliteStore::ForgetHost(const std::string& key) {
  // A forget op carries only the key.
  Op op{true, StoredHost()};
  op.Host.Key = key;
  push(std::move(op));
}

void SqliteStore::push(Op op) {
  sync::MutexLock lock(&mu);
  // Ops on a degraded or stopping store are dropped at once, so callers never wait.
  if (!degraded.empty() || stopping) return;
  // Once a host has an op in `overflow`, each later op for it replaces that one even if the queue
  // has room again, so the latest is written last; e.g. with maxQueued 2, saves of k0, k1, k2, k0
  // put k0 and k1 in the queue and k2 and the second k0 in `overflow`, written after the queue.
  if (auto it = overflow.find(op.Host.Key); it != overflow.end()) {
    it->second = std::move(op);
  } else if (queue.size() < maxQueued) {
    queue.push_back(std::move(op));
  } else {
    std::string key = op.Host.Key;
    overflow.insert_or_assign(std::move(key), std::move(op));
  }
  changed.SignalAll();
}

std::string SqliteStore::Health() const {
  sync::MutexLock lock(&mu);
  return degraded.empty() ? "" : "degraded: " + degraded;
}

void SqliteStore::Flush() {
  sync::MutexLock lock(&mu);
  while (writing || ((!queue.empty() || !overflow.empty()) && degraded.empty())) changed.Wait();
}

size_t SqliteStore::Queued() const {
  sync::MutexLock lock(&mu);
  return queue.size() + overflow.size();
}

void SqliteStore::degrade(const std::string& why) {
  sync::MutexLock lock(&mu);
  degradeLocked(why);
}

void SqliteStore::degradeLocked(const std::string& why) {
  // Only the first reason is kept and logged; later failures add nothing. Clearing the queue and
  // signalling wakes Flush waiters.
  if (!degraded.empty()) return;
  degraded = why;
  queue.clear();
  overflow.clear();
  logger::Print(why + "; the fleet is no longer stored, live service goes on");
  changed.SignalAll();
}

void SqliteStore::writerLoop() {
  for (;;) {
    std::vector<Op> batch;
    {
      sync::MutexLock lock(&mu);
      // Each pass first reports the previous batch as done, then waits for the next; it returns
      // only when stopping and nothing is left.
      writing = false;
      changed.SignalAll();
      while (queue.empty() && overflow.empty() && !stopping) changed.Wait();
      if (queue.empty() && overflow.empty()) return;  // stopping, all written
      batch.reserve(queue.size() + overflow.size());
      for (Op& op : queue) batch.push_back(std::move(op));
      // Overflow ops go after the queue's, which keeps each host's latest op last.
      for (auto& [key, op] : overflow) batch.push_back(std::move(op));
      queue.clear();
      overflow.clear();
      writing = true;
    }
    // degrade takes `mu` itself; the write ran without it.
    if (std::string why = write(batch); !why.empty()) degrade("storage " + path + ": " + why);
  }
}

// BEGIN IMMEDIATE takes the write lock at the start. Both statements are prepared once per batch,
// and any failure rolls the whole batch back.
std::string SqliteStore::write(const std::vector<Op>& batch) {
  if (std::string why = Exec(db, "BEGIN IMMEDIATE"); !why.empty()) return why;
  Statement save(db,
                 "INSERT OR REPLACE INTO hosts (key, host, last_seen, has_facts, machine_id, os_id,"
                 " os_version_id, os_pretty_name, kernel_release, boot_time, agent_version)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  Statement forget(db, "DELETE FROM hosts WHERE key = ?1");
  std::string why;
  if (save.Get() == nullptr || forget.Get() == nullptr) why = Message(db, "prepare");
  for (size_t i = 0; why.empty() && i < batch.size(); ++i) {
    const Op& op = batch[i];
    Statement& st = op.Forget ? forget : save;
    // Resetting and clearing bindings keeps one op's values from carrying into the next use of the
    // same statement.
    sqlite3_reset(st.Get());
    sqlite3_clear_bindings(st.Get());
    st.Text(1, op.Host.Key);
    if (!op.Forget) {
      static const protocol::FactsResponse kNone;
      // A host without facts gets empty strings and a zero boot time, which the NOT NULL columns
      // need; has_facts 0 tells LoadHosts to skip them.
      const protocol::FactsResponse& f = op.Host.Facts ? *op.Host.Facts : kNone;
      st.Text(2, op.Host.Host);
      sqlite3_bind_int64(st.Get(), 3, op.Host.LastSeen);
      sqlite3_bind_int(st.Get(), 4, op.Host.Facts ? 1 : 0);
      st.Text(5, f.MachineID);
      st.Text(6, f.OSID);
      st.Text(7, f.OSVersionID);
      st.Text(8, f.OSPrettyName);
      st.Text(9, f.KernelRelease);
      sqlite3_bind_int64(st.Get(), 10, f.BootTime);
      st.Text(11, f.AgentVersion);
    }
    if (sqlite3_step(st.Get()) != SQLITE_DONE) why = Message(db, "write");
  }
  if (why.empty()) why = Exec(db, "COMMIT");
  // Also reached when COMMIT itself fails.
  if (!why.empty()) Exec(db, "ROLLBACK");
  return why;
}

}  // namespace opsagent::server
