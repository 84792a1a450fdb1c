/*
 * Tests ParseAddrDump on hand-built datagrams and ListInterfaceAddrs against a live kernel. Small
 * builders assemble netlink headers, ifaddrmsg bodies and route attributes byte by byte in host
 * order, with padding that can be left off, and Parse runs the parser on an exact-size copy with
 * the fixed sequence and port numbers below. Table tests walk each rejection path and each class
 * of status value. The last test configures interfaces inside a fresh network namespace through
 * the testutil helpers and compares the whole dump.
 */
#include "utils/ip/netlink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "utils/ip/testutil.h"

namespace opsagent::utils {
namespace {

using ::testing::ElementsAre;
using testing::Entry;

constexpr uint32_t kSeq = 7;
constexpr uint32_t kPort = 4242;

// Copies the object's bytes as they sit in memory, so fields come out in host byte order, which is
// the order the parser reads them in.
template <typename T>
std::string BytesOf(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string IntBytes(int v) { return BytesOf(v); }

// One route attribute, padded to the attribute alignment unless told not to.
std::string Attr(uint16_t type, const std::string& value, bool pad = true) {
  rtattr a{};
  // RTA_LENGTH counts the 4-byte rtattr header plus the value, so a 4-byte IPv4 value gives 8;
  // padding is never counted in the length.
  a.rta_len = static_cast<uint16_t>(RTA_LENGTH(value.size()));
  a.rta_type = type;
  std::string out = BytesOf(a) + value;
  if (pad) out.resize(RTA_ALIGN(out.size()), '\0');
  return out;
}

std::string AddrBody(uint8_t family, uint8_t prefixLen, uint32_t index, const std::string& attrs) {
  ifaddrmsg m{};
  m.ifa_family = family;
  m.ifa_prefixlen = prefixLen;
  m.ifa_index = index;
  return BytesOf(m) + attrs;
}

// One netlink message with `body`, padded unless told not to.
std::string Msg(uint16_t type, const std::string& body, uint32_t seq = kSeq, uint32_t pid = kPort,
                bool pad = true) {
  nlmsghdr h{};
  // The length excludes trailing padding, matching how the parser slices the body from nlmsg_len.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  // ParseAddrDump never reads the flags.
  h.nlmsg_flags = NLM_F_MULTI;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = pid;
  std::string out = BytesOf(h) + body;
  if (pad) out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

// The message with its length field replaced.
std::string WithLen(std::string m, uint32_t len) {
  // The length is the first field of nlmsghdr, so overwriting the first four bytes replaces it.
  std::memcpy(m.data(), &len, sizeof len);
  return m;
}

// Reuses Entry's text-to-bytes conversion; the family follows from the text.
std::string Ip(const std::string& text) {
  IfAddr a = Entry(0, text, 0);
  return std::string(a.IP.begin(), a.IP.end());
}

std::string V4Addr(const std::string& ipText, uint8_t prefixLen, uint32_t index) {
  // Carries IFA_ADDRESS alone, so with no IFA_LOCAL present that attribute supplies the address.
  return Msg(RTM_NEWADDR, AddrBody(AF_INET, prefixLen, index, Attr(IFA_ADDRESS, Ip(ipText))));
}

struct Parsed {
  std::vector<IfAddr> Addrs;
  bool Done = false;
  Error Err;
};

// Parses from a buffer of exactly the datagram's size, so that a read past
// its end is caught by the address sanitizer.
Parsed Parse(const std::string& datagram) {
  std::vector<char> exact(datagram.begin(), datagram.end());
  Parsed p;
  p.Err = netlink::ParseAddrDump(std::string_view(exact.data(), exact.size()), kSeq, kPort, p.Addrs,
                                 p.Done);
  return p;
}

TEST(ParseAddrDumpTest, ListsEntriesInOrderWithLocalEndOfPointToPoint) {
  std::string peerFirst = Attr(IFA_ADDRESS, Ip("10.9.0.2")) + Attr(IFA_LOCAL, Ip("10.9.0.1")) +
                          Attr(IFA_LABEL, std::string("c0\0", 3));
  std::string datagram =
      Msg(RTM_NEWADDR, AddrBody(AF_INET, 32, 4, peerFirst)) +
      Msg(RTM_NEWADDR, AddrBody(AF_INET6, 64, 2, Attr(IFA_ADDRESS, Ip("2001:db8::1")))) +
      V4Addr("192.0.2.10", 24, 3);
  Parsed p = Parse(datagram);
  ASSERT_FALSE(p.Err) << p.Err.Message();
  // No DONE message is present, so the caller would still need to read another datagram.
  EXPECT_FALSE(p.Done);
  EXPECT_THAT(p.Addrs, ElementsAre(Entry(4, "10.9.0.1", 32), Entry(2, "2001:db8::1", 64),
                                   Entry(3, "192.0.2.10", 24)));
}

TEST(ParseAddrDumpTest, SkipsMessagesThatCarryNoIPAddress) {
  // Each message but the last is skipped for its own reason: NOOP and NEWLINK fall to the default
  // case, the ERROR has status 0, AF_PACKET returns before its 6-byte address is length-checked,
  // and the AF_INET one has no address attribute.
  std::string datagram =
      Msg(NLMSG_NOOP, "") + Msg(RTM_NEWLINK, std::string(16, '\0')) +
      Msg(NLMSG_ERROR, IntBytes(0) + std::string(16, '\0')) +  // an acknowledgement
      Msg(RTM_NEWADDR, AddrBody(AF_PACKET, 0, 2, Attr(IFA_ADDRESS, std::string(6, '\x11')))) +
      Msg(RTM_NEWADDR, AddrBody(AF_INET, 24, 2, Attr(IFA_LABEL, std::string("a0\0", 3)))) +
      V4Addr("198.51.100.20", 24, 3);
  Parsed p = Parse(datagram);
  ASSERT_FALSE(p.Err) << p.Err.Message();
  EXPECT_THAT(p.Addrs, ElementsAre(Entry(3, "198.51.100.20", 24)));
}

TEST(ParseAddrDumpTest, DoneEndsTheDumpAndWhatFollowsIsIgnored) {
  // A DONE with a zero status and an empty DONE body both end the dump; a body shorter than an int
  // skips the status check.
  for (const std::string& done : {Msg(NLMSG_DONE, IntBytes(0)), Msg(NLMSG_DONE, "")}) {
    // The four junk bytes would fail as a header cut short if parsing went on past DONE.
    Parsed p = Parse(V4Addr("192.0.2.1", 24, 2) + done + "junk");
    ASSERT_FALSE(p.Err) << p.Err.Message();
    EXPECT_TRUE(p.Done);
    EXPECT_THAT(p.Addrs, ElementsAre(Entry(2, "192.0.2.1", 24)));
  }
}

TEST(ParseAddrDumpTest, AcceptsLastMessageWithoutPadding) {
  std::string attrs =
      Attr(IFA_ADDRESS, Ip("192.0.2.1")) + Attr(IFA_LABEL, std::string("ab\0", 3), false);
  std::string last = Msg(RTM_NEWADDR, AddrBody(AF_INET, 24, 2, attrs), kSeq, kPort, false);
  // Header 16 plus ifaddrmsg 8 plus the address attribute 8 plus the unpadded 7-byte label gives
  // 39 bytes, 3 past a 4-byte boundary; the parser clips the aligned step of 8 to the 7 bytes
  // left.
  ASSERT_NE(last.size() % NLMSG_ALIGNTO, 0u);
  Parsed p = Parse(last);
  ASSERT_FALSE(p.Err) << p.Err.Message();
  EXPECT_THAT(p.Addrs, ElementsAre(Entry(2, "192.0.2.1", 24)));
}

TEST(ParseAddrDumpTest, RejectsRepliesItCannotTrust) {
  const std::string good = V4Addr("192.0.2.1", 24, 2);
  const std::string badMessage = "route ip+net: parsenetlinkmessage: invalid argument";
  const std::string badAttr = "route ip+net: parsenetlinkrouteattr: invalid argument";
  auto v4With = [](const std::string& attrs) {
    return Msg(RTM_NEWADDR, AddrBody(AF_INET, 24, 2, attrs));
  };
  // An attribute claiming 16 bytes in a message that holds 8 of them; the
  // next message's bytes follow in the datagram.
  std::string overlong = Attr(IFA_ADDRESS, Ip("192.0.2.1"));
  // Only the low byte of rta_len changes; the trailing message makes the datagram long enough, so
  // the rejection comes from the check against the message body alone.
  overlong[0] = 16;
  struct Case {
    const char* Name;
    std::string Datagram;
    std::string Want;
  };
  // Worked checks: 10 bytes are fewer than the 16-byte nlmsghdr, a length of 8 is below 16, three
  // trailing zero bytes are too few for a header, a 2-byte ERROR body is shorter than an int, and
  // 6 bytes are shorter than the 8-byte ifaddrmsg. The wrong sequence number is caught before the
  // empty body could reach ParseNewAddr, and the wrong port is caught on the DONE before done is
  // set.
  const Case cases[] = {
      {"empty datagram", "", badMessage},
      {"header cut short", good.substr(0, 10), badMessage},
      {"length below header", WithLen(good, 8), badMessage},
      {"length past datagram", WithLen(good, static_cast<uint32_t>(good.size() + 4)), badMessage},
      {"bytes after last message", good + std::string(3, '\0'), badMessage},
      {"error message cut short", Msg(NLMSG_ERROR, "\x01\x02"), badMessage},
      {"ifaddrmsg cut short", Msg(RTM_NEWADDR, std::string(6, '\0')), badAttr},
      {"attribute header cut short at the datagram's end",
       Msg(RTM_NEWADDR, AddrBody(AF_INET, 24, 2, Attr(IFA_ADDRESS, Ip("192.0.2.1")) + "\x08\x00"),
           kSeq, kPort, false),
       badAttr},
      {"attribute length below header",
       v4With(std::string("\x02\x00\x01\x00", 4) + Ip("192.0.2.1")), badAttr},
      {"attribute past its message", v4With(overlong) + good, badAttr},
      {"IPv4 address of 16 bytes", v4With(Attr(IFA_ADDRESS, Ip("::ffff:192.0.2.1"))), badAttr},
      {"IPv4 address of 3 bytes", v4With(Attr(IFA_LOCAL, "\x0a\x00\x00")), badAttr},
      {"IPv6 address of 4 bytes",
       Msg(RTM_NEWADDR, AddrBody(AF_INET6, 64, 2, Attr(IFA_ADDRESS, Ip("192.0.2.1")))), badAttr},
      {"kernel refuses", Msg(NLMSG_ERROR, IntBytes(-EPERM) + std::string(16, '\0')),
       "route ip+net: netlinkrib: operation not permitted"},
      {"dump fails", good + Msg(NLMSG_DONE, IntBytes(-ENOBUFS)),
       "route ip+net: netlinkrib: no buffer space available"},
      {"other sequence number", Msg(RTM_NEWADDR, "", kSeq + 1),
       "route ip+net: netlinkrib: invalid argument"},
      {"other port", good + Msg(NLMSG_DONE, IntBytes(0), kSeq, kPort + 1),
       "route ip+net: netlinkrib: invalid argument"},
  };
  // No case reaches a DONE that passes its checks, so Done stays false in every one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Parsed p = Parse(c.Datagram);
    EXPECT_EQ(p.Err.Message(), c.Want);
    EXPECT_FALSE(p.Done);
  }
}

// The status of a DONE or ERROR message is a negated errno; every other
// negative value, INT_MIN included, is a reply the kernel never sends.
TEST(ParseAddrDumpTest, StatusOfDoneAndErrorIsReadForEveryValue) {
  const std::string badMessage = "route ip+net: parsenetlinkmessage: invalid argument";
  struct Case {
    int Status;
    std::string Want;  // "" when the status reports no failure
  };
  // INT_MIN and INT_MIN + 1 lie below -4095 and are rejected before any negation, so INT_MIN is
  // never negated; -4095 is the most negative status turned into an errno, which the system text
  // shows as unknown.
  const Case cases[] = {
      {INT_MIN, badMessage},
      {INT_MIN + 1, badMessage},
      {-4096, badMessage},
      {-4095, "route ip+net: netlinkrib: unknown error 4095"},
      {-EACCES, "route ip+net: netlinkrib: permission denied"},
      {-1, "route ip+net: netlinkrib: operation not permitted"},
      {0, ""},
      {1, ""},
      {INT_MAX, ""},
  };
  const std::string good = V4Addr("192.0.2.1", 24, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Status);
    // The address comes before DONE, so for a failing status the entries already appended are
    // still checked to be there.
    Parsed done = Parse(good + Msg(NLMSG_DONE, IntBytes(c.Status)));
    // The ERROR comes first, so for a status of 0 or more parsing goes on to the address after it,
    // and an ERROR never sets Done.
    Parsed error = Parse(Msg(NLMSG_ERROR, IntBytes(c.Status) + std::string(16, '\0')) + good);
    EXPECT_EQ(done.Err.Message(), c.Want);
    EXPECT_EQ(error.Err.Message(), c.Want);
    // DONE sets Done only when its status is not a failure.
    EXPECT_EQ(done.Done, c.Want.empty());
    EXPECT_FALSE(error.Done);
    if (c.Want.empty()) {
      // An acknowledgement is passed over; the entries around it stand.
      EXPECT_THAT(done.Addrs, ElementsAre(Entry(2, "192.0.2.1", 24)));
      EXPECT_THAT(error.Addrs, ElementsAre(Entry(2, "192.0.2.1", 24)));
    }
  }
}

// The kernel lists all IPv4 addresses, interface by interface in index
// order, before all IPv6 ones; on one interface, IPv4 addresses in the order
// added and IPv6 addresses of equal scope newest first.
TEST(ListInterfaceAddrsTest, ListsEveryAddressInKernelOrderInsideANamespace) {
  // Skips rather than fails where namespaces cannot be made.
  if (std::string why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  std::string unshareErr = testing::RunInNewNetns([] {
    Result<std::vector<IfAddr>> before = ListInterfaceAddrs();
    ASSERT_FALSE(before.Err) << before.Err.Message();
    EXPECT_THAT(before.Value, ::testing::IsEmpty()) << "the loopback interface is down";

    using testing::Ip;
    ASSERT_TRUE(Ip("link set lo up"));
    ASSERT_TRUE(testing::AddLink("a0") && Ip("link set a0 up"));
    ASSERT_TRUE(Ip("addr add 192.0.2.10/24 dev a0") &&
                Ip("-6 addr add 2001:db8:a::10/64 dev a0 nodad"));
    // b0 stays down.
    ASSERT_TRUE(testing::AddLink("b0"));
    ASSERT_TRUE(Ip("addr add 198.51.100.20/24 dev b0") &&
                Ip("-6 addr add 2001:db8:b::20/64 dev b0 nodad"));
    ASSERT_TRUE(testing::AddLink("c0") && Ip("link set c0 up"));
    ASSERT_TRUE(Ip("addr add 10.9.0.1 peer 10.9.0.2/32 dev c0") &&
                Ip("addr add 169.254.7.7/16 dev c0"));
    ASSERT_TRUE(Ip("-6 addr add 2001:db8:c::1 peer 2001:db8:c::2/128 dev c0 nodad") &&
                Ip("-6 addr add 2001:db8:c::5/64 dev c0 nodad"));
    // Indexes are read back because the kernel assigns them when the links are created.
    const uint32_t lo = if_nametoindex("lo"), a0 = if_nametoindex("a0"), b0 = if_nametoindex("b0"),
                   c0 = if_nametoindex("c0");
    ASSERT_TRUE(lo != 0 && a0 != 0 && b0 != 0 && c0 != 0);

    Result<std::vector<IfAddr>> got = ListInterfaceAddrs();
    ASSERT_FALSE(got.Err) << got.Err.Message();
    // b0 is down yet its addresses are listed, and no fe80 link-local entries appear because
    // AddLink turns off address generation.
    EXPECT_THAT(got.Value,
                ElementsAre(Entry(lo, "127.0.0.1", 8), Entry(a0, "192.0.2.10", 24),
                            Entry(b0, "198.51.100.20", 24), Entry(c0, "10.9.0.1", 32),
                            Entry(c0, "169.254.7.7", 16), Entry(lo, "::1", 128),
                            Entry(a0, "2001:db8:a::10", 64), Entry(b0, "2001:db8:b::20", 64),
                            Entry(c0, "2001:db8:c::5", 64), Entry(c0, "2001:db8:c::1", 128)));
  });
  // An empty string means the body ran; its own assertions report through gtest from the worker
  // thread.
  ASSERT_EQ(unshareErr, "");
}

}  // namespace
}  // namespace opsagent::utils
