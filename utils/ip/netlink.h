// The kernel's listing of interface addresses, read over a netlink route
// socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace opsagent::utils {

// One configured interface address.
struct IfAddr {
  int Family = 0;      // AF_INET or AF_INET6
  uint32_t Index = 0;  // index of the interface that holds it
  // The address bytes: 4 for IPv4, 16 for IPv6. For a point-to-point address
  // this is the local end, never the peer.
  std::vector<uint8_t> IP;
  // The network mask as a prefix length. Absent when the entry is not an
  // interface address with a mask; the kernel's listing always sets it.
  std::optional<int> PrefixLen;

  friend bool operator==(const IfAddr&, const IfAddr&) = default;
};

// Every address configured on every interface, of every family, whatever the
// interface's state, in the order of one RTM_GETADDR dump (the kernel's
// order). On failure the list is empty and the error is
//   "route ip+net: netlinkrib: <system text>" when the dump cannot be
//       requested or received, or the kernel answers with an error;
//   "route ip+net: parsenetlinkmessage: invalid argument" or
//   "route ip+net: parsenetlinkrouteattr: invalid argument" when a reply
//       cannot be parsed (a DONE or ERROR status below -4095 included: no
//       errno value is that large).
// Opens its own socket on every call; safe to call from any thread.
Result<std::vector<IfAddr>> ListInterfaceAddrs();

namespace netlink {

// Parses one datagram of the reply to the address dump request with
// sequence number `seq`, sent from the socket bound to `portID`. Appends one
// entry per RTM_NEWADDR message of family AF_INET or AF_INET6 that carries an
// address (IFA_LOCAL preferred over IFA_ADDRESS) to `out`, and sets `done`
// on NLMSG_DONE (what follows it is ignored). Every length is checked against
// the datagram; nothing outside it is read. Errors as for ListInterfaceAddrs.
Error ParseAddrDump(std::string_view datagram, uint32_t seq, uint32_t portID,
                    std::vector<IfAddr>& out, bool& done);

}  // namespace netlink
}  // namespace opsagent::utils
