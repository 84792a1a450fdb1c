#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace opsagent::server {

// The bytes queued for all agents together, bounded so that a request sent
// to every agent, or agents that read slowly, cannot make the server hold
// more than the bound however many agents there are: each frame's own texts,
// and each shared text once for as long as any frame holds it (ShareText).
// Used only on the loop thread.
class QueuedBytes {
 public:
  explicit QueuedBytes(size_t limit) : bound(limit) {}
  // Whether `bytes` more would stay within the bound.
  bool Fits(size_t bytes) const { return used + bytes <= bound; }
  void Add(size_t bytes) { used += bytes; }
  void Remove(size_t bytes) { used -= bytes; }
  size_t Used() const { return used; }
  size_t Bound() const { return bound; }

 private:
  const size_t bound;
  size_t used = 0;
};

// `text` made immutable and shared, counted in `account` (when not null)
// once, from now until the last holder lets it go.
std::shared_ptr<const std::string> ShareText(std::string text, QueuedBytes* account);

}  // namespace opsagent::server
