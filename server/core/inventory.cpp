/*
 * Tracks hosts by key for the loop. Hosts loaded from the store start with no agents. Arrived
 * files an agent under its host name, and Learned moves it under its machine id when the facts
 * give a different one. Left takes the agent off, and its host stays as gone. agentKey maps each
 * connected agent to its host's key, and changes go to the store when there is one.
 */
#include "server/core/inventory.h"

#include <algorithm>

#include "pkg/strutil/strutil.h"

namespace opsagent::server {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Inventory::Inventory(FleetStore* s) : store(s) {
  if (store == nullptr) return;
  for (StoredHost& h : store->LoadHosts()) {
    std::string key = h.Key;
    // A later stored host with the same key replaces an earlier one.
    hosts[key].Stored = std::move(h);
  }
}

Inventory::Host& Inventory::attach(const std::string& key, int64_t id, const std::string& host,
                                   int64_t now) {
  // Reuses a host already known under key, including one loaded as gone, so its stored facts
  // survive a reconnect.
  Host& h = hosts[key];
  h.Stored.Key = key;
  h.Stored.Host = host;
  h.Stored.LastSeen = now;
  h.Agents.push_back(Agent{id, host});
  agentKey[id] = key;
  return h;
}

void Inventory::detach(const std::string& key, int64_t id) {
  auto it = hosts.find(key);
  if (it == hosts.end()) return;
  std::erase_if(it->second.Agents, [id](const Agent& a) { return a.ID == id; });
}

void Inventory::save(const Host& h) {
  if (store != nullptr) store->SaveHost(h.Stored);
}

void Inventory::Arrived(int64_t id, const std::string& host, int64_t now) {
  save(attach(host, id, host, now));
}

void Inventory::Learned(int64_t id, const protocol::FactsResponse& facts, int64_t now) {
  auto at = agentKey.find(id);
  if (at == agentKey.end()) return;
  std::string key = at->second;
  Host* h = &hosts[key];
  std::string name;
  for (const Agent& a : h->Agents) {
    if (a.ID == id) name = a.Host;
  }
  // Example: agent 7 arrived as web1 under key web1. Facts with machine id m1 take it off web1 and
  // attach it under m1, still named web1. The same facts sent again find key m1 and only refresh
  // it.
  if (!facts.MachineID.empty() && facts.MachineID != key) {
    detach(key, id);
    // The record under its host name was only this agent's until its
    // facts came (or an older agent's of the same host that gave none): it
    // is known by its machine id from now on.
    auto old = hosts.find(key);
    // The host-name record is dropped only when no agent is left on it, it is keyed by that name,
    // and it holds no machine id.
    if (old != hosts.end() && old->second.Agents.empty() && key == name &&
        (!old->second.Stored.Facts || old->second.Stored.Facts->MachineID.empty())) {
      hosts.erase(old);
      if (store != nullptr) store->ForgetHost(key);
    }
    // h pointed at the old entry, which may have just been erased. attach also points agentKey at
    // the new key.
    h = &attach(facts.MachineID, id, name, now);
  }
  h->Stored.Facts = facts;
  h->Stored.LastSeen = now;
  save(*h);
}

void Inventory::Left(int64_t id, int64_t now) {
  auto at = agentKey.find(id);
  if (at == agentKey.end()) return;
  std::string key = at->second;
  agentKey.erase(at);
  detach(key, id);
  auto it = hosts.find(key);
  if (it == hosts.end()) return;
  it->second.Stored.LastSeen = now;
  save(it->second);
}

std::vector<const Inventory::Host*> Inventory::List() const {
  std::vector<std::pair<std::string, const Host*>> byName;
  byName.reserve(hosts.size());
  // The map yields hosts by key, and stable_sort keeps that order among equal lowered names.
  for (const auto& [key, h] : hosts) byName.emplace_back(Lower(h.Stored.Host), &h);
  std::stable_sort(byName.begin(), byName.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Host*> out;
  out.reserve(byName.size());
  for (const auto& [name, h] : byName) out.push_back(h);
  return out;
}

// The first pass checks every name and collects keys, returning on any failure before anything is
// removed, so the removal is all or none.
Result<std::vector<std::string>> Inventory::Forget(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  for (const std::string& n : names) {
    std::string want = Lower(n);
    size_t found = 0;
    for (const auto& [key, h] : hosts) {
      // A name matches by exact key or by host name ignoring ASCII case, and it may match several
      // hosts.
      if (key != n && Lower(h.Stored.Host) != want) continue;
      ++found;
      if (!h.Agents.empty()) {
        return {{},
                Error::New("host " + strutil::Quote(n) +
                           " is connected: only a gone host can be forgotten")};
      }
      keys.push_back(key);
    }
    if (found == 0) return {{}, Error::New("no host " + strutil::Quote(n) + " is known")};
  }
  std::vector<std::string> removed;
  for (const std::string& key : keys) {
    auto it = hosts.find(key);
    if (it == hosts.end()) continue;  // named twice
    removed.push_back(it->second.Stored.Host);
    hosts.erase(it);
    if (store != nullptr) store->ForgetHost(key);
  }
  return {std::move(removed), Error()};
}

}  // namespace opsagent::server
