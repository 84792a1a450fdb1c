/*
 * Tests SqliteStore against real files in a temporary folder. One test round-trips hosts through a
 * close and reopen and checks the file's mode, schema version and journal mode through a read-only
 * connection of its own. Others check that a queue smaller than the number of hosts keeps each
 * host's latest operation, and that a file unusable at open or spoiled while open degrades the
 * store with exactly one log line.
 */
#include "server/store/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "pkg/testing/log_capture.h"
#include "pkg/testing/temp_dir.h"

namespace opsagent::server {
namespace {

// With facts, MachineID repeats the key so each host's facts differ.
StoredHost Host(const std::string& key, const std::string& name, int64_t seen, bool facts) {
  StoredHost h;
  h.Key = key;
  h.Host = name;
  h.LastSeen = seen;
  if (facts) {
    protocol::FactsResponse f;
    f.MachineID = key;
    f.OSID = "debian";
    f.OSVersionID = "12";
    f.OSPrettyName = "Debian GNU/Linux 12 (bookworm)";
    f.KernelRelease = "6.1.0-18-amd64";
    f.BootTime = 1765000000;
    f.AgentVersion = "1.2.3";
    h.Facts = f;
  }
  return h;
}

// The schema version and journal mode of the file, read on a connection of
// the test's own.
std::pair<int, std::string> FileState(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  int version = -1;
  std::string mode;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    version = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return {version, mode};
}

TEST(SqliteStoreTest, RoundTripFromAnEmptyFileAcrossReopen) {
  testing::TempDir dir;
  testing::LogCapture log;
  // The folders on this path do not exist yet; with umask 022 set next, a 0600 file can only come
  // from Open creating it so.
  std::string path = dir.Path() + "/state/opsconsole/fleet.db";
  ::umask(022);
  {
    auto s = SqliteStore::Open(path);
    EXPECT_EQ(s->Health(), "");
    EXPECT_TRUE(s->LoadHosts().empty());
    s->SaveHost(Host("a1", "web1", 100, true));
    s->SaveHost(Host("web2", "web2", 101, false));
    s->SaveHost(Host("gone", "old", 1, false));
    s->SaveHost(Host("nul", std::string("a\0b", 3), 7, false));  // read back whole
    s->SaveHost(Host("a1", "web1-renamed", 150, true));          // the latest wins
    s->ForgetHost("gone");
    s->Flush();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FileState(path), (std::pair<int, std::string>{SqliteStore::kSchemaVersion, "wal"}));

  auto s = SqliteStore::Open(path);
  std::vector<StoredHost> want = {Host("a1", "web1-renamed", 150, true),
                                  Host("nul", std::string("a\0b", 3), 7, false),
                                  Host("web2", "web2", 101, false)};
  // LoadHosts orders by key, so a1, nul, web2; "gone" was forgotten.
  EXPECT_EQ(s->LoadHosts(), want);
  // A healthy store logs nothing.
  EXPECT_TRUE(log.Lines().empty());
}

// A full queue keeps one operation per host, its latest, and never blocks.
TEST(SqliteStoreTest, FullQueueCoalescesPerHost) {
  testing::TempDir dir;
  std::string path = dir.Path() + "/fleet.db";
  // A queue of two with five hosts: at most two queued ops plus one overflow op per host, hence
  // the bound of seven.
  auto s = SqliteStore::Open(path, 2);
  for (int round = 0; round < 200; ++round) {
    for (int h = 0; h < 5; ++h) {
      s->SaveHost(Host("k" + std::to_string(h), "h", round, false));
      EXPECT_LE(s->Queued(), 2u + 5u);
    }
  }
  s->ForgetHost("k4");
  s->Flush();
  auto hosts = s->LoadHosts();
  ASSERT_EQ(hosts.size(), 4u);
  // Every remaining host carries round 199, its latest save; k4 was forgotten, leaving four.
  for (const StoredHost& h : hosts) EXPECT_EQ(h.LastSeen, 199) << h.Key;
}

// A file that cannot be used: one log line, the store degraded, and calls
// on it still return at once.
TEST(SqliteStoreTest, UnusableFileDegradesWithOneLine) {
  const struct {
    const char* Name;
    std::string Content;  // written first; "" for none
    bool ReadOnly;
  } cases[] = {
      {"corrupt", std::string(8192, 'x'), false},
      {"newer schema", "", false},
      {"read-only", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.ReadOnly && ::geteuid() == 0) continue;  // root writes whatever the mode
    testing::TempDir dir;
    std::string path = dir.Path() + "/fleet.db";
    if (!c.Content.empty()) {
      std::ofstream(path) << c.Content;
    } else {
      {
        // A healthy file holding one host comes first, then is spoiled per case.
        auto s = SqliteStore::Open(path);
        s->SaveHost(Host("a1", "web1", 100, true));
        s->Flush();
      }
      if (std::string(c.Name) == "newer schema") {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // 99 is above kSchemaVersion, so migrate refuses the file.
        sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
      }
      // The open with O_RDWR fails on a 0400 file.
      if (c.ReadOnly) {
        ::chmod(path.c_str(), 0400);
        ::chmod(dir.Path().c_str(), 0500);
      }
    }
    testing::LogCapture log;
    auto s = SqliteStore::Open(path);
    s->SaveHost(Host("b", "web2", 1, false));
    s->Flush();
    EXPECT_TRUE(s->LoadHosts().empty());
    // rfind at position 0 returning 0 tests for a prefix.
    EXPECT_EQ(s->Health().rfind("degraded: storage " + path + ": ", 0), 0u) << s->Health();
    // One line for the degradation; the dropped SaveHost logs nothing more.
    EXPECT_EQ(log.Lines().size(), 1u);
    // Restores write access to the folder for the next case.
    if (c.ReadOnly) ::chmod(dir.Path().c_str(), 0700);
  }
}

// A file spoiled while the store has it open: the write that finds it out
// is not committed, one line is logged, and the store is degraded.
TEST(SqliteStoreTest, AFileSpoiledUnderTheStoreDegradesItWithOneLine) {
  testing::TempDir dir;
  std::string path = dir.Path() + "/fleet.db";
  testing::LogCapture log;
  auto s = SqliteStore::Open(path);
  s->SaveHost(Host("a1", "web1", 100, true));
  s->Flush();
  ASSERT_EQ(s->Health(), "");
  // The database, its WAL and its shared-memory file are all overwritten with junk.
  for (const char* f : {"", "-wal", "-shm"}) {
    std::ofstream(path + f, std::ios::trunc) << std::string(65536, 'x');
  }
  s->SaveHost(Host("b", "web2", 1, false));
  s->Flush();
  EXPECT_EQ(s->Health().rfind("degraded: storage " + path + ": ", 0), 0u) << s->Health();
  s->SaveHost(Host("c", "web3", 1, false));  // dropped at once
  s->Flush();
  // A degraded store drops pushes, so nothing stays queued.
  EXPECT_EQ(s->Queued(), 0u);
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
}  // namespace opsagent::server
