/*
 * Tests the address choice two ways: PickLocalIP against hand-built listings, and GetLocalIP
 * against the kernel, once with netlink sockets refused by a system call filter and once inside
 * fresh network namespaces set up with ip(8) commands. The filter is installed in a forked child
 * so that it stays out of the test process.
 */
#include "utils/ip/ip.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "pkg/testing/emulation.h"
#include "utils/ip/testutil.h"

namespace opsagent::utils {
namespace {

using testing::Entry;

IfAddr WithoutMask(IfAddr a) {
  a.PrefixLen.reset();
  return a;
}

// Prefix length 0 keeps the mask present, so only the byte length decides what happens to the
// entry.
IfAddr RawBytes(std::vector<uint8_t> ip) {
  IfAddr a;
  a.Index = 2;
  a.IP = std::move(ip);
  a.PrefixLen = 0;
  return a;
}

TEST(PickLocalIPTest, TakesFirstNonLoopbackIPv4InListingOrder) {
  struct Case {
    const char* Name;
    std::vector<IfAddr> Listing;
    std::string Want;
  };
  const Case cases[] = {
      {"nothing listed", {}, "127.0.0.1"},
      {"only loopback", {Entry(1, "127.0.0.1", 8), Entry(1, "::1", 128)}, "127.0.0.1"},
      {"IPv6 first, then IPv4",
       {Entry(1, "::1", 128), Entry(2, "2001:db8::1", 64), Entry(2, "fe80::1", 64),
        Entry(3, "192.0.2.7", 24)},
       "192.0.2.7"},
      {"127.0.0.2 on another interface is loopback",
       {Entry(2, "127.0.0.2", 8), Entry(2, "127.255.255.254", 8), Entry(3, "198.51.100.1", 24)},
       "198.51.100.1"},
      {"link-local is taken",
       {Entry(1, "127.0.0.1", 8), Entry(2, "169.254.3.4", 16)},
       "169.254.3.4"},
      {"first of several, by order not by value",
       {Entry(3, "203.0.113.9", 24), Entry(2, "10.0.0.1", 8)},
       "203.0.113.9"},
      {"IPv4-mapped 16-byte form",
       {Entry(1, "::ffff:127.0.0.1", 104), Entry(2, "::ffff:10.1.2.3", 104)},
       "10.1.2.3"},
      {"almost IPv4-mapped is IPv6",
       {Entry(2, "::fffe:10.1.2.3", 96), Entry(2, "1::ffff:10.1.2.3", 96),
        Entry(2, "::10.1.2.3", 96)},
       "127.0.0.1"},
      {"entry without mask is skipped",
       {WithoutMask(Entry(2, "192.0.2.1", 24)), Entry(3, "192.0.2.2", 24)},
       "192.0.2.2"},
      {"other byte lengths have no IPv4 form",
       {RawBytes({}), RawBytes({10, 0, 0}), RawBytes({10, 0, 0, 1, 0}), Entry(2, "0.0.0.0", 0)},
       "0.0.0.0"},
      {"dotted text without leading zeros", {Entry(2, "10.0.100.255", 8)}, "10.0.100.255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The listing is wrapped as a successful result.
    Result<std::string> got = PickLocalIP({c.Listing, Error()});
    EXPECT_EQ(got.Value, c.Want);
    EXPECT_FALSE(got.Err) << got.Err.Message();
  }
}

TEST(PickLocalIPTest, FailedListingGivesEmptyTextAndItsError) {
  Error listErr = Error::New("route ip+net: netlinkrib: permission denied");
  // The entry must be ignored because the listing carries an error.
  Result<std::string> got = PickLocalIP({{Entry(2, "192.0.2.1", 24)}, listErr});
  EXPECT_EQ(got.Value, "");
  EXPECT_TRUE(got.Err.Is(listErr));
  EXPECT_EQ(got.Err.Message(), "route ip+net: netlinkrib: permission denied");
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// 0 means no filter is built, and the refusal test skips.
constexpr uint32_t kAuditArch = 0;
#endif

// Makes every later socket(AF_NETLINK, ...) of this thread fail with EACCES.
bool RefuseNetlinkSockets() {
  // Trace: a call from another architecture is allowed; a call other than socket jumps to the
  // final allow; socket with family AF_NETLINK returns EACCES, and any other family is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      // The low half of the first argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // No-new-privileges must be set before an unprivileged process may install a filter.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The system refuses the route socket. Runs in a child process so that the
// refusal stays there.
TEST(GetLocalIPTest, RefusedListingGivesEmptyTextAndNetlinkribError) {
  OPSAGENT_SKIP_IF_EMULATED("the emulator refuses to install a system call filter");
  if (kAuditArch == 0) GTEST_SKIP() << "no system call filter for this architecture";
  int fds[2];
  // The child reports over this pipe because its assertions would not reach the parent.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Exit codes tell the parent what failed: 2 for the filter, 3 for a short write, 0 on success.
    if (!RefuseNetlinkSockets()) ::_exit(2);
    Result<std::string> got = GetLocalIP();
    // The brackets make an empty value visible in the report.
    std::string report = "[" + got.Value + "] " + got.Err.Message();
    bool written =
        ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  // Reading stops at end of file, which comes once the child has exited, since the parent closed
  // its own write end first.
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // EACCES from the filter reaches the caller as permission denied under the listing's prefixes.
  EXPECT_EQ(report, "[] route ip+net: netlinkrib: permission denied");
}

TEST(GetLocalIPTest, AnswersFromTheKernelListingInsideANamespace) {
  // A non-empty reason means namespaces cannot be made here.
  if (std::string why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  using testing::AddLink;
  using testing::Ip;
  struct Case {
    const char* Name;
    std::vector<std::string> Commands;  // ip(8) arguments, run in order
    std::string Want;
  };
  const Case cases[] = {
      {"only loopback", {"link set lo up"}, "127.0.0.1"},
      {"address on a down interface",
       {"link set lo up", "-6 addr add 2001:db8::1/64 dev x0 nodad",
        "addr add 198.51.100.20/24 dev x0", "addr add 192.0.2.1/24 dev x1"},
       "198.51.100.20"},
      {"local end of a point-to-point link after a loopback address",
       {"link set lo up", "addr add 127.0.0.2/8 dev x0",
        "addr add 10.9.0.1 peer 10.9.0.2/32 dev x0", "link set x0 up",
        "addr add 192.0.2.1/24 dev x1"},
       "10.9.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own namespace, so addresses from one case do not reach the next; the
    // returned text is empty when the namespace was made.
    std::string unshareErr = testing::RunInNewNetns([&] {
      // x0 and x1 exist before the commands, which refer to them.
      ASSERT_TRUE(AddLink("x0") && AddLink("x1"));
      for (const std::string& cmd : c.Commands) ASSERT_TRUE(Ip(cmd));
      Result<std::string> got = GetLocalIP();
      EXPECT_FALSE(got.Err) << got.Err.Message();
      EXPECT_EQ(got.Value, c.Want);
    });
    ASSERT_EQ(unshareErr, "");
  }
}

}  // namespace
}  // namespace opsagent::utils
