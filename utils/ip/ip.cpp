/*
 * Picks the host's address from an interface listing: each entry is reduced to its IPv4 form when
 * it has one, loopback entries are dropped, and the first remaining IPv4 form is written as dotted
 * decimal.
 */
#include "utils/ip/ip.h"

#include <array>
#include <cstdint>
#include <optional>

namespace opsagent::utils {
namespace {

constexpr const char* kLoopbackIPv4 = "127.0.0.1";

// The IPv4 form of an address: its 4 bytes, or the last 4 of an IPv4-mapped
// IPv6 address.
std::optional<std::array<uint8_t, 4>> Ipv4Form(const std::vector<uint8_t>& ip) {
  size_t offset;
  if (ip.size() == 4) {
    offset = 0;
  } else if (ip.size() == 16) {
    for (size_t i = 0; i < 10; i++) {
      if (ip[i] != 0) return std::nullopt;
    }
    if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
    offset = 12;
  } else {
    return std::nullopt;
  }
  return std::array<uint8_t, 4>{ip[offset], ip[offset + 1], ip[offset + 2], ip[offset + 3]};
}

bool IsIPv6Loopback(const std::vector<uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 15; i++) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

std::string Dotted(const std::array<uint8_t, 4>& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

Result<std::string> PickLocalIP(const Result<std::vector<IfAddr>>& listing) {
  if (listing.Err) return {"", listing.Err};
  for (const IfAddr& entry : listing.Value) {
    // Only an absent mask skips the entry; a prefix length of 0 still counts as a mask.
    if (!entry.PrefixLen) continue;
    std::optional<std::array<uint8_t, 4>> v4 = Ipv4Form(entry.IP);
    // 127.x.x.x in either form, or ::1, is loopback; other IPv6 addresses fall through and are
    // never returned.
    if (v4 ? (*v4)[0] == 127 : IsIPv6Loopback(entry.IP)) continue;
    if (v4) return {Dotted(*v4), Error()};
  }
  // Falling back to loopback is not an error.
  return {kLoopbackIPv4, Error()};
}

Result<std::string> GetLocalIP() { return PickLocalIP(ListInterfaceAddrs()); }

}  // namespace opsagent::utils
