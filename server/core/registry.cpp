/*
 * Matches host names against globs and turns a call's target set into the ids of the agents it
 * names. A HostPattern folds its pattern to a key and compiles it into bit rows. Matches settles
 * the fixed ends and the cheap shapes directly, and otherwise walks the name once, carrying a set
 * of pattern places. CompileTargets drops repeated keys and bounds how many remain.
 * Registry::Prepare settles the ids, "all" and the empty set; Advance tests the agents against the
 * patterns within a budget; Finish checks that each plain name matched, then sorts the chosen
 * agents and removes duplicates. Agents that are removed are packed into the `gone` ring, so a
 * refusal can say when a named agent left.
 */
#include "server/core/registry.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "pkg/logger/log.h"
#include "pkg/strutil/strutil.h"
#include "server/core/labels.h"

namespace opsagent::server {
namespace {

// Agents named in the message for a target set that names none of several.
constexpr size_t kListedAgents = 10;

// Bytes of the UTF-8 character at `i` (1 for a byte that starts none).
size_t CharLength(std::string_view s, size_t i) {
  // The lead byte gives the length, for example 0xC3 >> 5 == 6 gives 2. A continuation or invalid
  // byte counts as 1. A sequence cut short by the end of the string is clipped, so a step never
  // passes s.size().
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return std::min(n, s.size() - i);
}

Error NoTarget(std::string message) { return Error::New(std::move(message)); }

}  // namespace

bool IsGlob(std::string_view pattern) { return pattern.find_first_of("*?") != pattern.npos; }

// Only runs of '*' are merged; '?' marks are kept one each. For example "WEB-**1" becomes
// "web-*1", the same key as "web-*1".
std::string HostPattern::KeyOf(std::string_view pattern) {
  std::string key;
  key.reserve(pattern.size());
  for (char c : pattern) {
    if (c == '*' && !key.empty() && key.back() == '*') continue;
    key.push_back(strutil::LowerASCII(c));
  }
  return key;
}

HostPattern::HostPattern(std::string_view pattern) : key(KeyOf(pattern)) {
  glob = IsGlob(key);
  // Each literal and each '?' needs at least one byte of the name. For example "db?" gives 3.
  minBytes = key.size() - static_cast<size_t>(std::count(key.begin(), key.end(), '*'));
  if (!glob) return;
  // This is the glob case, so both finds succeed. For "web-*1", prefix is 4 and suffix is 1.
  prefix = key.find_first_of("*?");
  suffix = key.size() - 1 - key.find_last_of("*?");
  // There are key.size() + 1 places, one of them the end. A 63-byte key fits in 1 word; a 64-byte
  // key needs 2.
  words = (key.size() + 1 + 63) / 64;
  anyChar.assign(words, 0);
  anyRun.assign(words, 0);
  literalRow.fill(-1);
  for (size_t i = 0; i < key.size(); ++i) {
    uint64_t bit = uint64_t{1} << (i % 64);
    auto c = static_cast<unsigned char>(key[i]);
    if (c == '?') {
      anyChar[i / 64] |= bit;
    } else if (c == '*') {
      anyRun[i / 64] |= bit;
    } else {
      // Each distinct literal byte gets its own row of `words` words. At most 254 byte values can
      // be literals, so an int16_t row number is enough.
      if (literalRow[c] < 0) {
        literalRow[c] = static_cast<int16_t>(literals.size() / words);
        literals.resize(literals.size() + words, 0);
      }
      literals[static_cast<size_t>(literalRow[c]) * words + i / 64] |= bit;
    }
  }
}

bool HostPattern::Matches(std::string_view host) const {
  auto same = [&](size_t at, size_t from, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (strutil::LowerASCII(host[at + i]) != key[from + i]) return false;
    }
    return true;
  };
  // With no wildcard, the name must have the same length and equal bytes once ASCII letters are
  // folded.
  if (!glob) return host.size() == key.size() && same(0, 0, key.size());
  // What the pattern fixes at either end is looked at first.
  if (host.size() < minBytes || !same(0, 0, prefix) ||
      !same(host.size() - suffix, key.size() - suffix, suffix)) {
    return false;
  }
  // A single '*' between the ends matches whatever lies between them, as
  // long as that is whole characters.
  if (prefix + suffix + 1 == key.size() && key[prefix] == '*') {
    // The middle part must end on a character boundary. If the last step overshoots host.size() -
    // suffix, the '*' would have split a character.
    size_t h = prefix;
    while (h < host.size() - suffix) h += CharLength(host, h);
    return h == host.size() - suffix;
  }
  // Keys of up to 8 words keep their five sets on the stack; longer keys put them in a vector.
  if (words == 1) return walkOneWord(host);
  constexpr size_t kOnStack = 8;
  if (words <= kOnStack) {
    uint64_t sets[5 * kOnStack];
    std::fill_n(sets, 5 * words, 0);
    return walk(host, sets);
  }
  std::vector<uint64_t> sets(5 * words, 0);
  return walk(host, sets.data());
}

// Place i of the key is where a match stands before it has matched key[i];
// place key.size() is the end. The set of places a match may stand at each
// byte of `host` is kept in a ring of five (a character is at most four
// bytes ahead): the set at byte h gives, to byte h + 1, the places after
// the literals that match host[h], and to the next character, the places
// after each '?' and every '*' (which stays). A '*' may also match nothing:
// the place after it joins each set that holds it (no two '*' are
// adjacent, so once is enough).
bool HostPattern::walk(std::string_view host, uint64_t* sets) const {
  const size_t n = words;
  size_t reached = 0;  // the farthest byte a set was given to
  size_t slot = 0;     // of byte h in the ring
  // A match starts at place 0 before byte 0.
  sets[0] = 1;
  for (size_t h = 0;; ++h, slot = slot == 4 ? 0 : slot + 1) {
    uint64_t* now = sets + slot * n;
    uint64_t carry = 0, live = 0;
    for (size_t w = 0; w < n; ++w) {
      // This adds the place after each '*' that the set holds. carry moves bit 63 into bit 0 of
      // the next word.
      uint64_t run = now[w] & anyRun[w];
      now[w] |= (run << 1) | carry;
      carry = run >> 63;
      live |= now[w];
    }
    // The name matches only when the end place, bit key.size(), is set.
    if (h == host.size()) return (now[key.size() / 64] >> (key.size() % 64)) & 1;
    // An empty set here does not mean failure if an earlier byte has given a set to a later byte,
    // as a '?' over a multibyte character does. Only when nothing reaches past h is the name lost.
    if (live == 0) {
      if (h >= reached) return false;
      continue;
    }
    int16_t row = literalRow[static_cast<unsigned char>(strutil::LowerASCII(host[h]))];
    const uint64_t* same = row < 0 ? nullptr : literals.data() + static_cast<size_t>(row) * n;
    size_t step = CharLength(host, h);
    uint64_t* byte = sets + (slot == 4 ? 0 : slot + 1) * n;
    // step is at most 4, so (slot + step) % 5 never lands on the current slot.
    uint64_t* character = sets + (slot + step) % 5 * n;
    uint64_t carryByte = 0, carryChar = 0;
    for (size_t w = 0; w < n; ++w) {
      uint64_t lit = same != nullptr ? now[w] & same[w] : 0;
      uint64_t one = now[w] & anyChar[w];
      uint64_t stays = now[w] & anyRun[w];
      byte[w] |= (lit << 1) | carryByte;
      carryByte = lit >> 63;
      character[w] |= (one << 1) | carryChar | stays;
      carryChar = one >> 63;
      // The slot is cleared so that it is empty when the ring comes back to it five bytes later.
      now[w] = 0;
    }
    reached = std::max(reached, h + step);
  }
}

// The walk above for a key of at most 63 characters: each set one word.
bool HostPattern::walkOneWord(std::string_view host) const {
  // words == 1 means key.size() <= 63, so the shift that makes `end` stays inside 64 bits.
  const uint64_t run = anyRun[0], one = anyChar[0], end = uint64_t{1} << key.size();
  uint64_t sets[5] = {1, 0, 0, 0, 0};
  size_t reached = 0, slot = 0;
  for (size_t h = 0;; ++h, slot = slot == 4 ? 0 : slot + 1) {
    uint64_t now = sets[slot];
    // The slot is cleared as it is read, for the same reason walk clears `now`.
    sets[slot] = 0;
    now |= (now & run) << 1;
    if (h == host.size()) return (now & end) != 0;
    if (now == 0) {
      if (h >= reached) return false;
      continue;
    }
    int16_t row = literalRow[static_cast<unsigned char>(strutil::LowerASCII(host[h]))];
    uint64_t lit = row < 0 ? 0 : now & literals[static_cast<size_t>(row)];
    sets[slot == 4 ? 0 : slot + 1] |= lit << 1;
    uint64_t ahead = ((now & one) << 1) | (now & run);
    size_t step = 1;
    // CharLength is worked out only when a '?' or '*' needs to jump a whole character; literals
    // always move by one byte.
    if (ahead != 0) {
      step = CharLength(host, h);
      sets[(slot + step) % 5] |= ahead;
    }
    reached = std::max(reached, h + step);
  }
}

// The pattern is compiled again on each call.
bool HostMatches(std::string_view pattern, std::string_view host) {
  return HostPattern(pattern).Matches(host);
}

// A repeated key is skipped before the limit is checked, so duplicates never count. With maxHosts
// 3, it is the fourth distinct key that fails. Given keeps the first spelling, which is used in
// messages.
Result<TargetNames> CompileTargets(const control::TargetSet& t, size_t maxHosts) {
  TargetNames out;
  out.IDs = t.IDs;
  out.All = t.All;
  std::unordered_set<std::string> seen;
  for (const std::string& given : t.Hosts) {
    std::string key = HostPattern::KeyOf(given);
    if (seen.count(key) != 0) continue;
    if (seen.size() == maxHosts) {
      return {TargetNames(), Error::New("targets name more than " + std::to_string(maxHosts) +
                                        " different host names and patterns (the limit of one "
                                        "call)")};
    }
    seen.insert(std::move(key));
    out.Given.push_back(given);
    out.Patterns.emplace_back(given);
  }
  return {std::move(out), Error()};
}

void Registry::Add(control::AgentRecord record, AgentPort* conn) {
  int64_t id = record.ID;
  agents[id] = Entry{std::move(record), conn};
}

Registry::Entry* Registry::Find(int64_t id) {
  auto it = agents.find(id);
  return it == agents.end() ? nullptr : &it->second;
}

// The record is id, then when, then the host bytes. It is built before erase because `host` refers
// into the entry that erase frees. The ring's byte capacity may also drop records, so fewer than
// goneRemembered may be kept.
void Registry::Remove(int64_t id, int64_t when) {
  auto it = agents.find(id);
  if (it == agents.end()) return;
  const std::string& host = it->second.Record.Hostname;
  std::string record(2 * sizeof(int64_t) + host.size(), '\0');
  std::memcpy(record.data(), &id, sizeof id);
  std::memcpy(record.data() + sizeof id, &when, sizeof when);
  std::memcpy(record.data() + 2 * sizeof(int64_t), host.data(), host.size());
  agents.erase(it);
  gone.Add(record);
  while (gone.Size() > goneRemembered) gone.DropOldest();
}

// Host is a view into `record`; it stays valid only until the ring next changes. Records come only
// from Remove, so each holds at least 16 bytes.
Registry::Gone Registry::decodeGone(std::string_view record) {
  Gone g;
  std::memcpy(&g.ID, record.data(), sizeof g.ID);
  std::memcpy(&g.When, record.data() + sizeof g.ID, sizeof g.When);
  g.Host = record.substr(2 * sizeof(int64_t));
  return g;
}

std::vector<int64_t> Registry::sortedIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(agents.size());
  for (const auto& [id, e] : agents) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<control::AgentRecord> Registry::List() const {
  std::vector<control::AgentRecord> out;
  out.reserve(agents.size());
  for (int64_t id : sortedIDs()) out.push_back(agents.at(id).Record);
  return out;
}

Error Registry::goneError(const Gone& g) const {
  return NoTarget(AgentLabel(g.ID, g.Host) + " is gone: it disconnected at " +
                  logger::FormatLocalTime(static_cast<std::time_t>(g.When)));
}

Error Registry::goneByID(int64_t id) const {
  // Error() is the no-error value. For an id that was never given out, the caller falls through to
  // "no agent has the id".
  if (id <= 0 || id > lastID) return Error();
  // Ids are unique, so at most one record matches. An id in 1..lastID that is not connected is
  // gone even after its record has been dropped.
  for (size_t i = gone.Size(); i-- > 0;) {
    Gone g = decodeGone(gone.At(i));
    if (g.ID == id) return goneError(g);
  }
  // Given out once, not connected now: gone, longer ago than remembered.
  return NoTarget(AgentLabel(id, "") + " is gone");
}

Error Registry::hostError(const std::string& host) const {
  // The search runs newest first, so the agent that most recently left under that name is
  // reported.
  for (size_t i = gone.Size(); i-- > 0;) {
    Gone g = decodeGone(gone.At(i));
    if (strutil::EqualFold(g.Host, host)) return goneError(g);
  }
  return NoTarget("no agent has the host name " + strutil::Quote(host));
}

Result<std::vector<int64_t>> Registry::Resolve(const control::TargetSet& t) const {
  using Out = Result<std::vector<int64_t>>;
  auto [names, cerr] = CompileTargets(t, std::numeric_limits<size_t>::max());
  if (cerr) return Out{{}, cerr};
  auto [r, err] = Prepare(std::move(names));
  if (err) return Out{{}, err};
  // With an unlimited budget, one call to Advance finishes the walk.
  while (!Advance(r, std::numeric_limits<size_t>::max())) {
  }
  auto [chosen, ferr] = Finish(r);
  if (ferr) return Out{{}, ferr};
  std::vector<int64_t> ids;
  ids.reserve(chosen.size());
  for (const Resolution::Chosen& c : chosen) ids.push_back(c.ID);
  return Out{std::move(ids), Error()};
}

Result<Resolution> Registry::Prepare(TargetNames names) const {
  using Out = Result<Resolution>;
  bool none = names.IDs.empty() && names.Patterns.empty();
  // Only "all" and the empty set fail here when no agent is connected. Named ids and hosts go on
  // and get their own messages.
  if (agents.empty() && (names.All || none)) return Out{{}, NoTarget("no agent is connected")};
  Resolution r;
  // The single agent is returned with empty names and no walk, so Finish has nothing to check and
  // passes.
  if (!names.All && none) {
    if (agents.size() == 1) {
      const auto& [id, e] = *agents.begin();
      r.chosen.push_back({id, e.Record.Hostname});
      return Out{std::move(r), Error()};
    }
    std::string list;
    size_t shown = 0;
    for (int64_t id : sortedIDs()) {
      // Ten agents are listed, and the eleventh adds ", ..." instead of a label. substr(6) drops
      // the label's first six bytes, giving "1 (web1)".
      if (shown++ == kListedAgents) {
        list += ", ...";
        break;
      }
      list += (list.empty() ? "" : ", ") + AgentLabel(id, agents.at(id).Record.Hostname).substr(6);
    }
    return Out{{},
               NoTarget(std::to_string(agents.size()) + " agents are connected: " + list +
                        "; name one by id or host name")};
  }
  if (names.All) {
    r.chosen.reserve(agents.size());
    for (const auto& [id, e] : agents) r.chosen.push_back({id, e.Record.Hostname});
  }
  // Ids are still checked under "all", so an unknown or departed id fails even then.
  for (int64_t id : names.IDs) {
    if (auto it = agents.find(id); it != agents.end()) {
      if (!names.All) r.chosen.push_back({id, it->second.Record.Hostname});
    } else if (Error left = goneByID(id)) {
      return Out{{}, left};
    } else {
      return Out{{}, NoTarget("no agent has the id " + std::to_string(id))};
    }
  }
  r.names = std::move(names);
  r.matched.assign(r.names.Patterns.size(), 0);
  for (size_t i = 0; i < r.names.Patterns.size(); ++i) {
    const HostPattern& p = r.names.Patterns[i];
    if (p.Glob()) {
      r.globs.push_back(i);
    } else {
      r.plain.emplace(p.Key(), i);
    }
  }
  // With every agent chosen, a glob has nothing to add; a plain name must
  // still name somebody.
  if (r.names.All) r.globs.clear();
  // This is a sorted snapshot of the ids, so agents added after Prepare are never walked.
  if (!r.globs.empty() || !r.plain.empty()) r.walk = sortedIDs();
  return Out{std::move(r), Error()};
}

bool Registry::Advance(Resolution& r, size_t budget) const {
  size_t spent = 0;
  std::string folded;
  // The budget is checked before each agent, so one agent may overshoot it. For example "web-50"
  // with one lookup and two one-word globs costs (6 + 1) × 3 = 21 against a budget of 20.
  while (r.next < r.walk.size() && spent < budget) {
    int64_t id = r.walk[r.next++];
    auto it = agents.find(id);
    if (it == agents.end()) continue;  // gone meanwhile
    const std::string& host = it->second.Record.Hostname;
    size_t cost = 1;
    bool chosen = false;
    if (!r.plain.empty()) {
      folded.assign(host);
      for (char& c : folded) c = strutil::LowerASCII(c);
      if (auto p = r.plain.find(folded); p != r.plain.end()) {
        r.matched[p->second] = 1;
        chosen = true;
      }
    }
    // Once chosen, an agent needs no more tests: a glob that matched
    // nothing matters only when no agent is chosen at all, and then every
    // glob matched nothing.
    for (size_t i = 0; i < r.globs.size() && !chosen; ++i) {
      const HostPattern& glob = r.names.Patterns[r.globs[i]];
      cost += glob.CostPerByte();
      chosen = glob.Matches(host);
    }
    spent += (host.size() + 1) * cost;
    // Under "all" every agent is already in `chosen`. The walk then only marks which plain names
    // matched.
    if (chosen && !r.names.All) r.chosen.push_back({id, host});
  }
  return r.next == r.walk.size();
}

Result<std::vector<Resolution::Chosen>> Registry::Finish(Resolution& r) const {
  using Out = Result<std::vector<Resolution::Chosen>>;
  std::string unmatchedGlob;
  for (size_t i = 0; i < r.names.Patterns.size(); ++i) {
    if (!r.names.Patterns[i].Glob()) {
      // Plain names are checked in the order they were given; the first one that matched no agent
      // decides the error.
      if (!r.matched[i]) return Out{{}, hostError(r.names.Given[i])};
    } else if (unmatchedGlob.empty()) {
      unmatchedGlob = r.names.Given[i];
    }
  }
  if (r.chosen.empty())
    return Out{{}, NoTarget("no agent matches " + strutil::Quote(unmatchedGlob))};
  std::vector<Resolution::Chosen> out = std::move(r.chosen);
  // An agent named both by id and by pattern appears twice in `chosen`. Sorting by id puts the
  // copies next to each other so that unique can remove them.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const auto& a, const auto& b) { return a.ID == b.ID; }),
            out.end());
  return Out{std::move(out), Error()};
}

}  // namespace opsagent::server
