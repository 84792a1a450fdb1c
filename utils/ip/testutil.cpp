/*
 * Test helpers for the address listing: a printer that shows an IfAddr as index, address text,
 * prefix and family in gtest messages, a builder of expected entries from address text, and
 * runners for the ip(8) tool through the shell. RunInNewNetns puts code in a fresh network
 * namespace on a thread of its own, so interfaces that Ip and AddLink create there stay off the
 * host.
 */
#include "utils/ip/testutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "pkg/errors/error.h"

namespace opsagent::utils {

void PrintTo(const IfAddr& a, std::ostream* os) {
  char text[INET6_ADDRSTRLEN];
  // The family for printing follows the byte count, not the Family field.
  int family = a.IP.size() == 4 ? AF_INET : AF_INET6;
  if ((a.IP.size() == 4 || a.IP.size() == 16) &&
      ::inet_ntop(family, a.IP.data(), text, sizeof text) != nullptr) {
    *os << a.Index << " " << text;
  } else {
    *os << a.Index << " <" << a.IP.size() << " bytes>";
  }
  if (a.PrefixLen) *os << "/" << *a.PrefixLen;
  *os << " (family " << a.Family << ")";
}

}  // namespace opsagent::utils

namespace opsagent::utils::testing {
namespace {

constexpr const char* kIpPath = "/usr/sbin/ip";

bool Run(const std::string& args, const char* redirect) {
  std::string cmd = std::string(kIpPath) + " " + args + redirect;
  int status = std::system(cmd.c_str());
  // std::system returns -1 when no shell could be started; success needs a normal exit with status
  // 0.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

IfAddr Entry(uint32_t index, const std::string& ip, int prefixLen) {
  IfAddr a;
  a.Index = index;
  a.PrefixLen = prefixLen;
  uint8_t buf[16];
  // IPv4 text is tried first; the 16-byte buffer holds either form.
  if (::inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    a.Family = AF_INET;
    a.IP.assign(buf, buf + 4);
  } else if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    a.Family = AF_INET6;
    a.IP.assign(buf, buf + 16);
  } else {
    // The failure is recorded but the entry is still returned, with Family 0 and no bytes.
    ADD_FAILURE() << "not an address: " << ip;
  }
  return a;
}

std::string NetnsUnavailableReason() {
  if (::geteuid() != 0) return "creating a network namespace needs root; run the tests as root";
  if (::access(kIpPath, X_OK) != 0) return std::string(kIpPath) + " is missing; install iproute2";
  return "";
}

std::string RunInNewNetns(const std::function<void()>& body) {
  std::string err;
  // The namespace belongs to this thread alone and ends with it.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = "unshare(CLONE_NEWNET): " + ErrnoText(errno);
      return;
    }
    body();
  });
  // Joining before the return ensures err is written before it is read and that body, captured by
  // reference, outlives the thread.
  t.join();
  return err;
}

bool Ip(const std::string& args) {
  if (Run(args, " 2>&1")) return true;
  ADD_FAILURE() << "command failed: " << kIpPath << " " << args;
  return false;
}

bool AddLink(const std::string& name) {
  // Not every kernel has the dummy driver; an empty bridge serves as well.
  if (!Run("link add " + name + " type dummy", " >/dev/null 2>&1") &&
      !Ip("link add " + name + " type bridge")) {
    return false;
  }
  // addrgenmode none stops the kernel adding an IPv6 link-local address to the link.
  return Ip("link set " + name + " addrgenmode none");
}

}  // namespace opsagent::utils::testing
