// The agents the server holds, by id, and those that have gone; and how a
// call's target set becomes a list of agents. Ids are given out once each
// (1, 2, ...) and never reused, so a name that meant an agent that has gone
// says so and never reaches another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/control/control.h"
#include "pkg/errors/error.h"
#include "server/core/limits.h"
#include "server/core/record_ring.h"

namespace opsagent::server {

class AgentPort;

// A host name or glob ('*' any run of characters, '?' one character),
// matched without regard to ASCII letter case, compiled once for the many
// names it is matched against. Matching never goes back over the name: it
// walks the name once, keeping the set of the pattern's places a match may
// have reached as bits, so a name of n bytes costs at most n times
// ceil((k + 1) / 64) word operations, k the pattern's length once each run
// of '*' is one. A pattern that needs more bytes than the name has is
// turned down by that alone, so k is never more than twice the name's
// length plus one: with names of at most 255 bytes, at most 8 words a
// byte, whatever the pattern's shape.
class HostPattern {
 public:
  explicit HostPattern(std::string_view pattern);

  bool Matches(std::string_view host) const;
  // True when it holds '*' or '?'.
  bool Glob() const { return glob; }
  // The pattern with ASCII letters in lower case and each run of '*' made
  // one: patterns with the same key match the same names.
  const std::string& Key() const { return key; }
  static std::string KeyOf(std::string_view pattern);
  // What matching costs for each byte of a name, at most: the words of a
  // set of places (1 for a pattern that is no glob).
  size_t CostPerByte() const { return glob ? words : 1; }

 private:
  // The walk over `host`, with room for 5 sets of `words` words.
  bool walk(std::string_view host, uint64_t* sets) const;
  bool walkOneWord(std::string_view host) const;

  std::string key;
  bool glob = false;
  size_t minBytes = 0;  // one for each character of the key but '*'
  size_t prefix = 0;    // bytes of the key before its first '*' or '?'
  size_t suffix = 0;    // bytes of the key after its last '*' or '?'
  size_t words = 0;     // of a set of places: (key.size() + 1 + 63) / 64
  // Per word, the places that hold '?' and '*'; and for each byte that
  // stands for itself somewhere in the key, the places that hold it, in
  // `literals` from row literalRow[byte] (-1 for none) on.
  std::vector<uint64_t> anyChar, anyRun, literals;
  std::array<int16_t, 256> literalRow{};
};

// `host` matches `pattern` (see HostPattern).
bool HostMatches(std::string_view pattern, std::string_view host);
// True when `pattern` holds '*' or '?'.
bool IsGlob(std::string_view pattern);

// A target set checked and compiled: its host names and globs each once
// (by HostPattern::Key), in the order first given.
struct TargetNames {
  std::vector<int64_t> IDs;
  std::vector<std::string> Given;  // each pattern as first given, for messages
  std::vector<HostPattern> Patterns;
  bool All = false;
};
// Compiles `targets`; fails, with a message for a -32602 answer, when it
// names more than `maxHosts` different host names and globs.
Result<TargetNames> CompileTargets(const control::TargetSet& targets, size_t maxHosts);

// One target set being resolved: the agents are walked in slices, so that
// a large registry and many globs never hold the loop for long.
class Resolution {
 public:
  // An agent chosen, with its host name when it was chosen.
  struct Chosen {
    int64_t ID = 0;
    std::string Host;
  };

 private:
  friend class Registry;
  TargetNames names;
  std::vector<char> matched;  // per pattern that is no glob: some agent has that name
  // The host names that are no globs, by key, and the globs: each agent's
  // name is looked up in the one and tested against each of the other.
  std::unordered_map<std::string, size_t> plain;
  std::vector<size_t> globs;
  std::vector<int64_t> walk;   // the ids to test against the patterns
  size_t next = 0;             // in `walk`
  std::vector<Chosen> chosen;  // in no particular order, maybe twice
};
// Used only on the loop thread (or by one thread in tests).
class Registry {
 public:
  struct Entry {
    control::AgentRecord Record;
    AgentPort* Conn = nullptr;  // owned by the server's table of connections
  };

  // Remembers the last `remembered` agents that have gone, in at most
  // Limits::kGoneBytesEach bytes each on the average.
  explicit Registry(size_t remembered)
      : goneRemembered(remembered), gone(remembered * Limits::kGoneBytesEach) {}

  // The id for the next agent identified.
  int64_t NextID() { return ++lastID; }
  // Adds an identified agent under an id from NextID.
  void Add(control::AgentRecord record, AgentPort* conn);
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
  // All at once: Prepare, Advance until done, and Finish.
  Result<std::vector<int64_t>> Resolve(const control::TargetSet& targets) const;

  // The same in steps. Prepare takes what needs no walk over the agents
  // (the ids, "all", the empty set) and fails at once for those; Advance
  // then tests the agents against the patterns, until it has spent about
  // `budget` (for each agent, the bytes of its name and one, times the cost
  // of each pattern it is tested against: HostPattern::CostPerByte, and one
  // for looking up the names that are no globs), and says whether it is
  // done; Finish gives
  // the agents chosen, in the order of their ids, or fails for a name that
  // matched none. Agents that leave between the steps are still among
  // those chosen (with the host name they had); those that come are not.
  Result<Resolution> Prepare(TargetNames names) const;
  bool Advance(Resolution& r, size_t budget) const;
  Result<std::vector<Resolution::Chosen>> Finish(Resolution& r) const;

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

}  // namespace opsagent::server
