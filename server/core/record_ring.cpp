#include "server/core/record_ring.h"

#include <cstring>

namespace opsagent::server {

void RecordRing::Add(std::string_view record) {
  size_t n = record.size();
  if (n > cap) {
    while (!index.empty()) DropOldest();
    return;
  }
  if (!data) data.reset(new char[cap]);
  size_t at = 0;
  while (!index.empty()) {
    size_t oldest = index.front().Offset;
    size_t end = size_t{index.back().Offset} + index.back().Length;
    if (end > oldest) {
      // In one run [oldest, end): room after it, or before it at the start.
      if (cap - end >= n) {
        at = end;
        break;
      }
      if (oldest >= n) {
        at = 0;
        break;
      }
    } else if (oldest - end >= n) {
      // Gone round: the room is between the newest and the oldest.
      at = end;
      break;
    }
    DropOldest();
  }
  std::memcpy(data.get() + at, record.data(), n);
  index.push_back(Span{static_cast<uint32_t>(at), static_cast<uint32_t>(n)});
  bytes += n;
}

void RecordRing::DropOldest() {
  if (index.empty()) return;
  bytes -= index.front().Length;
  index.pop_front();
}

}  // namespace opsagent::server
