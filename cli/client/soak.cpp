/*
 * Parses the reconnect-pause override, accepting only plain decimal milliseconds below one second.
 */
#include "cli/client/soak.h"

#include <charconv>
#include <cstring>

namespace opsagent::cli {

std::optional<std::chrono::milliseconds> ShortReconnectPause(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* end = value + std::strlen(value);
  unsigned ms = 0;
  auto [ptr, ec] = std::from_chars(value, end, ms);
  // from_chars rejects a leading sign or space; trailing text leaves ptr short, and overflow sets
  // ec. "0999" gives 999.
  if (value == end || ec != std::errc() || ptr != end || ms >= 1000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace opsagent::cli
