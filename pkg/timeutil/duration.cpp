#include "pkg/timeutil/duration.h"

#include <cstdint>

namespace opsagent::timeutil {
namespace {

// Writes v / 10^prec with trailing fractional zeros (and a bare point) dropped.
std::string FormatFraction(uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    significant = significant || digit != 0;
    if (significant) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Two's complement: the magnitude of the smallest value still fits in uint64.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: a single unit.
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FormatFraction(u, 3) + "\xC2\xB5s";  // µs
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    std::string secs = FormatFraction(u % 60'000'000'000ULL, 9) + "s";
    uint64_t minutes = u / 60'000'000'000ULL;
    if (minutes > 0) {
      uint64_t hours = minutes / 60;
      secs = std::to_string(minutes % 60) + "m" + secs;
      if (hours > 0) secs = std::to_string(hours) + "h" + secs;
    }
    out = secs;
  }
  return neg ? "-" + out : out;
}

}  // namespace opsagent::timeutil
