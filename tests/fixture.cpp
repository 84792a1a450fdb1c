/*
 * Builds the expected values that the end-to-end tests compare the agent's answers against: the
 * environment that points the agent's HOST_PROC and HOST_ETC at tests/testdata, and the exact JSON
 * of a full process.scan and of system.facts on that tree. Parts that depend on the machine
 * running the test, such as the host address, the kernel release and the agent version, are
 * spliced into the literal strings. HostIP and AgentVersion mark the test failed through EXPECT
 * when they cannot get their value, but still return, so a caller goes on with an empty or partial
 * string.
 */
#include "tests/fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "utils/ip/ip.h"

namespace opsagent::testing {

std::vector<std::string> FixtureEnv() {
  return {"HOST_PROC=" + kTestdata + "/proc", "HOST_ETC=" + kTestdata + "/etc"};
}

std::string HostIP() {
  // A failed lookup fails the test without stopping it, and the returned ip is whatever GetLocalIP
  // gave alongside the error.
  auto [ip, err] = utils::GetLocalIP();
  EXPECT_FALSE(err) << err.Message();
  return ip;
}

std::string FixtureScanResult(const std::string& hostIP) {
  // The hostIP appears as the local address of both of pid 42's sockets, so the string matches
  // only for the same address the agent reports.
  return R"({"processes":[)"
         R"({"pid":1,"name":"init","cmdline":"/sbin/init splash","cpu_percent":0,)"
         R"("memory_percent":0.033333335,"status":"sleep","create_time":1700000005000,"connections":null},)"
         R"({"pid":42,"name":"web\u003c\u0026\u003e","cmdline":"/usr/bin/web\ufffd --port 8080",)"
         R"("cpu_percent":0,"memory_percent":3.4133334,"status":"running","create_time":1700000010000,)"
         R"("connections":[{"fd":3,"family":2,"type":1,"localaddr":{"ip":")" +
         hostIP +
         R"(","port":8080},"remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"},)"
         R"({"fd":4,"family":1,"type":1,"localaddr":{"ip":")" +
         hostIP + R"(","port":0},"remoteaddr":{"ip":"","port":0},"status":"NONE"}]}]})";
}

std::string AgentVersion() {
  std::ifstream changelog(std::string(OPSAGENT_SOURCE_DIR) + "/debian/changelog");
  std::string top;
  std::getline(changelog, top);
  std::smatch m;
  // Takes the version up to the first ")" or "-" in the top line, e.g. "opsagent (1.4.0-1)
  // unstable" gives "1.4.0" and "opsagent (1.4.0) unstable" also gives "1.4.0".
  EXPECT_TRUE(std::regex_search(top, m, std::regex(R"(^opsagent \(([0-9.]+)[)-])"))) << top;
  // With no match m stays empty and the version is "", which makes every facts comparison fail
  // along with this EXPECT.
  return m.empty() ? "" : m[1].str();
}

std::string FixtureFactsResult(const std::string& kernelRelease) {
  return R"({"machine_id":"5a1e0c3d7f9b4e2a8c6d0b1f3e5a7c9d","os_id":"debian",)"
         R"json("os_version_id":"12","os_pretty_name":"Debian GNU/Linux 12 (bookworm)",)json"
         R"("kernel_release":")" +
         kernelRelease + R"(","boot_time":1700000000,"agent_version":")" + AgentVersion() + R"("})";
}

}  // namespace opsagent::testing
