#include "utils/ip/netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace opsagent::utils {
namespace {

constexpr const char* kRibOp = "route ip+net: netlinkrib";
constexpr const char* kMessageOp = "route ip+net: parsenetlinkmessage";
constexpr const char* kAttrOp = "route ip+net: parsenetlinkrouteattr";
constexpr uint32_t kDumpSeq = 1;

Error RibError(int errnum) { return SyscallError(kRibOp, errnum); }
Error MessageError() { return SyscallError(kMessageOp, EINVAL); }
Error AttrError() { return SyscallError(kAttrOp, EINVAL); }

// The largest errno value the kernel reports as a negative status.
constexpr int kMaxErrno = 4095;

// The error that the status of a DONE or ERROR message carries: none for 0 or
// more, the errno for -1 to -4095. A status below that is not one the kernel
// sends (and INT_MIN has no positive counterpart), so the reply cannot be
// parsed.
Error StatusError(int status) {
  if (status >= 0) return Error();
  if (status < -kMaxErrno) return MessageError();
  return RibError(-status);
}

// Reads a T from unaligned bytes; the caller has checked the length.
template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Parses the body of one RTM_NEWADDR message: an ifaddrmsg and its
// attributes. Appends an entry unless the family is not IP or no address
// attribute is present.
Error ParseNewAddr(std::string_view body, std::vector<IfAddr>& out) {
  if (body.size() < NLMSG_ALIGN(sizeof(ifaddrmsg))) return AttrError();
  const auto ifa = Load<ifaddrmsg>(body.data());
  std::string_view attrs = body.substr(NLMSG_ALIGN(sizeof(ifaddrmsg)));
  std::optional<std::string_view> local, address;
  while (!attrs.empty()) {
    if (attrs.size() < sizeof(rtattr)) return AttrError();
    const auto rta = Load<rtattr>(attrs.data());
    if (rta.rta_len < sizeof(rtattr) || rta.rta_len > attrs.size()) return AttrError();
    std::string_view value = attrs.substr(RTA_LENGTH(0), rta.rta_len - RTA_LENGTH(0));
    if (rta.rta_type == IFA_LOCAL) local = value;
    if (rta.rta_type == IFA_ADDRESS) address = value;
    // The last attribute may lack its padding.
    attrs.remove_prefix(std::min<size_t>(RTA_ALIGN(rta.rta_len), attrs.size()));
  }
  size_t want;
  if (ifa.ifa_family == AF_INET) {
    want = 4;
  } else if (ifa.ifa_family == AF_INET6) {
    want = 16;
  } else {
    return Error();
  }
  // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our end.
  const std::optional<std::string_view>& chosen = local ? local : address;
  if (!chosen) return Error();
  if (chosen->size() != want) return AttrError();
  IfAddr entry;
  entry.Family = ifa.ifa_family;
  entry.Index = ifa.ifa_index;
  entry.IP.assign(chosen->begin(), chosen->end());
  entry.PrefixLen = ifa.ifa_prefixlen;
  out.push_back(std::move(entry));
  return Error();
}

// Closes a descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int owned) : fd(owned) {}
  ~FdCloser() { ::close(fd); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd;
};

// Opens and binds a route socket; returns its descriptor and port id.
Error OpenRouteSocket(int& fd, uint32_t& portID) {
  fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return RibError(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return RibError(errno);
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return RibError(errno);
  portID = local.nl_pid;
  return Error();
}

Error SendDumpRequest(int fd) {
  struct {
    nlmsghdr Hdr;
    ifaddrmsg Msg;
  } req{};
  req.Hdr.nlmsg_len = sizeof req;
  req.Hdr.nlmsg_type = RTM_GETADDR;
  req.Hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.Hdr.nlmsg_seq = kDumpSeq;
  req.Msg.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return RibError(errno);
  if (static_cast<size_t>(n) != sizeof req) return RibError(EIO);
  return Error();
}

// One recvmsg from the kernel; sets *truncated when the datagram did not fit.
Result<size_t> RecvOnce(int fd, std::vector<char>& buf, int flags, bool* truncated) {
  sockaddr_nl from{};
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, RibError(errno)};
  if (from.nl_pid != 0) return {0, RibError(EINVAL)};  // not from the kernel
  *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return {static_cast<size_t>(n), Error()};
}

// Receives one datagram into buf, growing buf to the datagram's size first.
Result<size_t> Receive(int fd, std::vector<char>& buf) {
  bool truncated = false;
  // With MSG_TRUNC the peek reports the datagram's full size.
  auto [size, peekErr] = RecvOnce(fd, buf, MSG_PEEK | MSG_TRUNC, &truncated);
  if (peekErr) return {0, peekErr};
  if (size > buf.size()) buf.resize(size);
  auto [n, err] = RecvOnce(fd, buf, 0, &truncated);
  if (err) return {0, err};
  if (truncated) return {0, RibError(EMSGSIZE)};
  return {n, Error()};
}

}  // namespace

namespace netlink {

Error ParseAddrDump(std::string_view datagram, uint32_t seq, uint32_t portID,
                    std::vector<IfAddr>& out, bool& done) {
  if (datagram.empty()) return MessageError();
  while (!datagram.empty()) {
    if (datagram.size() < sizeof(nlmsghdr)) return MessageError();
    const auto hdr = Load<nlmsghdr>(datagram.data());
    if (hdr.nlmsg_len < sizeof(nlmsghdr) || hdr.nlmsg_len > datagram.size()) return MessageError();
    if (hdr.nlmsg_seq != seq || hdr.nlmsg_pid != portID) return RibError(EINVAL);
    std::string_view body = datagram.substr(NLMSG_HDRLEN, hdr.nlmsg_len - NLMSG_HDRLEN);
    switch (hdr.nlmsg_type) {
      case NLMSG_DONE:
        // Newer kernels put the dump's outcome after the header.
        if (body.size() >= sizeof(int)) {
          if (Error err = StatusError(Load<int>(body.data()))) return err;
        }
        done = true;
        return Error();
      case NLMSG_ERROR: {
        if (body.size() < sizeof(int)) return MessageError();
        if (Error err = StatusError(Load<int>(body.data()))) return err;
        break;  // an acknowledgement
      }
      case RTM_NEWADDR:
        if (Error err = ParseNewAddr(body, out)) return err;
        break;
      default:
        break;
    }
    // The last message may lack its padding.
    datagram.remove_prefix(std::min<size_t>(NLMSG_ALIGN(hdr.nlmsg_len), datagram.size()));
  }
  return Error();
}

}  // namespace netlink

Result<std::vector<IfAddr>> ListInterfaceAddrs() {
  int fd = -1;
  uint32_t portID = 0;
  Error err = OpenRouteSocket(fd, portID);
  if (fd < 0) return {{}, err};
  FdCloser closer(fd);
  if (err) return {{}, err};
  if (Error sendErr = SendDumpRequest(fd)) return {{}, sendErr};

  std::vector<IfAddr> out;
  std::vector<char> buf(32 * 1024);
  bool done = false;
  while (!done) {
    auto [n, recvErr] = Receive(fd, buf);
    if (recvErr) return {{}, recvErr};
    if (Error parseErr =
            netlink::ParseAddrDump(std::string_view(buf.data(), n), kDumpSeq, portID, out, done)) {
      return {{}, parseErr};
    }
  }
  return {std::move(out), Error()};
}

}  // namespace opsagent::utils
