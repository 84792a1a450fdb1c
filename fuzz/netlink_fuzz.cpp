// The parser of the kernel's reply to an address dump, on an arbitrary
// datagram. The sequence number and port id it expects are those of the
// first message's header, as in a real reply, so that mutations reach the
// messages' bodies. Properties: every entry is an IPv4 address of 4 bytes
// or an IPv6 address of 16 with a prefix length; a failure leaves the
// expected texts; nothing outside the datagram is read (AddressSanitizer:
// the datagram is copied to a buffer of exactly its size).
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "utils/ip/netlink.h"

namespace {

using namespace opsagent;
using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seq = 0, portID = 0;
  if (size >= sizeof(nlmsghdr)) {
    nlmsghdr hdr;
    std::memcpy(&hdr, data, sizeof hdr);
    seq = hdr.nlmsg_seq;
    portID = hdr.nlmsg_pid;
  }
  std::unique_ptr<char[]> copy(new char[size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  std::vector<utils::IfAddr> out;
  bool done = false;
  Error err =
      utils::netlink::ParseAddrDump(std::string_view(copy.get(), size), seq, portID, out, done);
  if (err) {
    Check(err.Message().rfind("route ip+net: ", 0) == 0, "a failure names the listing");
    return 0;
  }
  for (const utils::IfAddr& a : out) {
    Check((a.Family == AF_INET && a.IP.size() == 4) || (a.Family == AF_INET6 && a.IP.size() == 16),
          "an entry is an IPv4 or IPv6 address of its size");
    Check(a.PrefixLen.has_value(), "an entry has a prefix length");
  }
  return 0;
}
