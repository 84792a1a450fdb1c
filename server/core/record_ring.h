// Records of varying size kept oldest first in one buffer made once, the
// oldest dropped to make room for the newest. Long-lived small records kept
// this way sit together rather than one allocation each among the
// connections' memory, where, once the connections have gone, each would
// keep a page of it resident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

namespace opsagent::server {

// Used by one thread.
class RecordRing {
 public:
  // Holds at most `capacity` bytes of records; the buffer is made at the
  // first Add.
  explicit RecordRing(size_t capacity) : cap(capacity) {}

  // Keeps `record`, dropping the oldest records until it fits. A record
  // longer than the capacity is not kept, and the ring is left empty.
  void Add(std::string_view record);
  // Drops the oldest record; none when empty.
  void DropOldest();

  size_t Size() const { return index.size(); }
  bool Empty() const { return index.empty(); }
  // Bytes of the records kept.
  size_t Bytes() const { return bytes; }
  // The i-th record, oldest first; valid until the next Add or DropOldest.
  std::string_view At(size_t i) const {
    return std::string_view(data.get() + index[i].Offset, index[i].Length);
  }

 private:
  struct Span {
    uint32_t Offset = 0;
    uint32_t Length = 0;
  };

  // Constant after construction.
  const size_t cap;

  std::unique_ptr<char[]> data;
  // Where each record lies: they follow each other from the oldest, going
  // on from the buffer's start when the next would not fit before its end.
  std::deque<Span> index;
  size_t bytes = 0;
};

}  // namespace opsagent::server
