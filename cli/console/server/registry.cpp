/*
 * Holds identified agents in a hash map keyed by id. When one leaves, its id, leave time and host
 * name are packed into one byte record in a ring, which drops its oldest records beyond the
 * remembered count. Resolve turns a target set into a sorted list of ids with no repeats: it
 * checks ids against the map and host patterns through HostMatches. It uses the ring and lastID to
 * word why a name reaches nobody.
 */
#include "cli/console/server/registry.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "cli/console/server/labels.h"
#include "pkg/logger/log.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::console::server {
namespace {

// Agents named in the message for a target set that names none of several.
constexpr size_t kListedAgents = 10;

// Bytes of the UTF-8 character at `i` (1 for a byte that starts none).
size_t CharLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Classifies the lead byte by its UTF-8 pattern: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3,
  // 11110xxx 4, and a continuation or invalid byte counts as 1. The min keeps a sequence cut off
  // at the end inside the string: a lone 0xC3 as the last byte gives 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return std::min(n, s.size() - i);
}

Error NoTarget(std::string message) { return Error::New(std::move(message)); }

}  // namespace

bool IsGlob(std::string_view pattern) { return pattern.find_first_of("*?") != pattern.npos; }

bool HostMatches(std::string_view pattern, std::string_view host) {
  constexpr size_t kNone = std::string_view::npos;
  // A greedy matcher with one backtrack point: on a mismatch it returns to just after the last '*'
  // and lets that star take one more host character. For 'a*b*c' against 'aXXbYYc', the first star
  // grows over 'XX', 'b' matches, the second star grows over 'YY', and 'c' ends both strings
  // together.
  size_t p = 0, h = 0;
  // The last '*' seen, and where in `host` its run now ends.
  size_t star = kNone, starEnd = 0;
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starEnd = h;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      h += CharLength(host, h);
    } else if (p < pattern.size() &&
               strutil::LowerASCII(pattern[p]) == strutil::LowerASCII(host[h])) {
      ++p;
      ++h;
    } else if (star != kNone) {
      // The '*' takes one more character, and the rest is tried again.
      p = star + 1;
      starEnd += CharLength(host, starEnd);
      h = starEnd;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void Registry::Add(control::AgentRecord record, AgentConn* conn) {
  int64_t id = record.ID;
  agents[id] = Entry{std::move(record), conn};
}

Registry::Entry* Registry::Find(int64_t id) {
  auto it = agents.find(id);
  return it == agents.end() ? nullptr : &it->second;
}

void Registry::Remove(int64_t id, int64_t when) {
  auto it = agents.find(id);
  if (it == agents.end()) return;
  const std::string& host = it->second.Record.Hostname;
  // The host name follows the two integers without a terminator, so a host 'web1' makes a 20-byte
  // record.
  std::string record(2 * sizeof(int64_t) + host.size(), '\0');
  std::memcpy(record.data(), &id, sizeof id);
  std::memcpy(record.data() + sizeof id, &when, sizeof when);
  std::memcpy(record.data() + 2 * sizeof(int64_t), host.data(), host.size());
  // The erase comes after the copy because `host` refers into the entry being erased.
  agents.erase(it);
  gone.Add(record);
  while (gone.Size() > goneRemembered) gone.DropOldest();
}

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
  // An id at or below 0, or above lastID, was never given out; the empty Error lets Resolve call
  // it an unknown id instead.
  if (id <= 0 || id > lastID) return Error();
  for (size_t i = gone.Size(); i-- > 0;) {
    Gone g = decodeGone(gone.At(i));
    if (g.ID == id) return goneError(g);
  }
  // Given out once, not connected now: gone, longer ago than remembered.
  return NoTarget(AgentLabel(id, "") + " is gone");
}

Error Registry::hostError(const std::string& host) const {
  // Scans newest first, so when a host name has left more than once, its latest departure is the
  // one reported.
  for (size_t i = gone.Size(); i-- > 0;) {
    Gone g = decodeGone(gone.At(i));
    if (strutil::EqualFold(g.Host, host)) return goneError(g);
  }
  return NoTarget("no agent has the host name " + strutil::Quote(host));
}

Result<std::vector<int64_t>> Registry::Resolve(const control::TargetSet& t) const {
  using Out = Result<std::vector<int64_t>>;
  // An empty map refuses 'all' and the empty set at once. Explicit ids or hosts go on, so that
  // they can still be reported as gone or unknown.
  if (agents.empty() && (t.All || (t.IDs.empty() && t.Hosts.empty()))) {
    return Out{{}, NoTarget("no agent is connected")};
  }
  if (!t.All && t.IDs.empty() && t.Hosts.empty()) {
    if (agents.size() == 1) return Out{{agents.begin()->first}, Error()};
    std::string list;
    size_t shown = 0;
    for (int64_t id : sortedIDs()) {
      // The post-increment lets ten labels through. On the eleventh it appends ', ...' and stops,
      // so twelve agents list ids 1 to 10.
      if (shown++ == kListedAgents) {
        list += ", ...";
        break;
      }
      // substr(6) drops the leading 'agent ' that the gone messages keep, as the tests' expected
      // texts show.
      list += (list.empty() ? "" : ", ") + AgentLabel(id, agents.at(id).Record.Hostname).substr(6);
    }
    return Out{{},
               NoTarget(std::to_string(agents.size()) + " agents are connected: " + list +
                        "; name one by id or host name")};
  }
  // A std::set keeps the union free of repeats and ordered by id.
  std::set<int64_t> chosen;
  if (t.All) {
    for (const auto& [id, e] : agents) chosen.insert(id);
  }
  for (int64_t id : t.IDs) {
    if (agents.count(id) != 0) {
      chosen.insert(id);
    } else if (Error left = goneByID(id)) {
      return Out{{}, left};
    } else {
      return Out{{}, NoTarget("no agent has the id " + std::to_string(id))};
    }
  }
  std::string unmatchedGlob;
  for (const std::string& pattern : t.Hosts) {
    bool matched = false;
    for (const auto& [id, e] : agents) {
      if (HostMatches(pattern, e.Record.Hostname)) {
        chosen.insert(id);
        matched = true;
      }
    }
    if (matched) continue;
    // A plain name that matches nothing is an error at once. An unmatched glob is only remembered,
    // the first such one, for the message used when nothing at all is chosen.
    if (!IsGlob(pattern)) return Out{{}, hostError(pattern)};
    if (unmatchedGlob.empty()) unmatchedGlob = pattern;
  }
  if (chosen.empty()) return Out{{}, NoTarget("no agent matches " + strutil::Quote(unmatchedGlob))};
  return Out{std::vector<int64_t>(chosen.begin(), chosen.end()), Error()};
}

}  // namespace opsagent::console::server
