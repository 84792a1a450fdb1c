// Test helpers: listing entries from text, and code run inside a network
// namespace of its own, so that tests can configure interfaces without
// touching the host's.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "utils/ip/netlink.h"

namespace opsagent::utils {

// Shows an entry as "2 192.0.2.10/24" in test failure messages.
void PrintTo(const IfAddr& a, std::ostream* os);

}  // namespace opsagent::utils

namespace opsagent::utils::testing {

// An entry for `ip` (IPv4 or IPv6 text) on interface `index`, as the kernel
// lists it: 4 bytes for IPv4, 16 for IPv6.
IfAddr Entry(uint32_t index, const std::string& ip, int prefixLen);

// Empty when namespaces can be made here; otherwise why not (not root, no
// ip(8)), for GTEST_SKIP.
std::string NetnsUnavailableReason();

// Runs `body` on a new thread that first moves into a fresh network namespace
// (holding only a down loopback interface). The namespace disappears when the
// thread ends. Commands started from `body` run inside it. Returns the error
// text of unshare, or "" when `body` ran.
std::string RunInNewNetns(const std::function<void()>& body);

// Runs "ip <args>"; adds a test failure naming the command when it fails.
// Returns true on success.
bool Ip(const std::string& args);

// Creates a down interface `name` of a standalone kind (dummy where the
// kernel has it, else an empty bridge) that makes no IPv6 link-local address
// of its own.
bool AddLink(const std::string& name);

}  // namespace opsagent::utils::testing
