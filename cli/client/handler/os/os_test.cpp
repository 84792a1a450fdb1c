#include "cli/client/handler/os/os.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rpc/test_peer.h"
#include "tests/support/emulation.h"

extern char** environ;

namespace opsagent::handler::os {
namespace {

constexpr const char* kProbeEnv = "OPSAGENT_OS_INFO_PROBE";

std::string expectedJSON(const std::string& hostname, int64_t cpus) {
  return R"({"hostname":")" + hostname + R"(","os":"linux","arch":")" + kArch + R"(","cpus":)" +
         std::to_string(cpus) + "}";
}

class IgnoreAll final : public rpc::RPCHandler {
  void Handle(const sync::StopToken&, rpc::RPCConn&, const rpc::RPCRequest&) override {}
};

// Holds a live connection to hand to the handler.
class OSInfoTest : public ::testing::Test {
 protected:
  OSInfoTest()
      : conn(rpc::NewRPCConn(sync::StopToken::Root(), peer.TakeConnEnd(),
                             std::make_shared<IgnoreAll>())) {}
  ~OSInfoTest() override { conn->Close(); }

  // The handler's answer to `req` as JSON text.
  std::string Answer(const rpc::RPCRequest& req = {}) {
    Result<json::Any> got = HandleGetOSInfo(sync::StopToken::Root(), *conn, req);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_TRUE(got.value.has_value());
    auto [text, err] = json::Marshal(got.value);
    EXPECT_FALSE(err) << err.Message();
    return text;
  }

  rpc::testing::TestPeer peer;
  std::shared_ptr<rpc::RPCConn> conn;
};

TEST(ArchTest, NamesTheBuildTarget) {
  EXPECT_STREQ(kOS, "linux");
#if defined(__aarch64__)
  EXPECT_STREQ(kArch, "arm64");
#elif defined(__x86_64__)
  EXPECT_STREQ(kArch, "amd64");
#else
  GTEST_SKIP() << "no expectation for this target";
#endif
}

TEST_F(OSInfoTest, AnswersAlikeWhateverTheParams) {
  const std::string want = expectedJSON(Hostname(), CPUCount());
  const std::optional<std::string> paramsCases[] = {
      std::nullopt, "null", "{}", R"({"x":[1,2]})", "[1]", R"("text")", "7", "{"};
  for (const auto& params : paramsCases) {
    SCOPED_TRACE(params.value_or("(absent)"));
    rpc::RPCRequest req;
    req.Method = "system.os_info";
    req.Params = params;
    req.ID = rpc::RPCID::Number(3);
    EXPECT_EQ(Answer(req), want);
  }
}

// Runs `body` on a thread of its own in a fresh UTS namespace, so that it may
// set the host name without touching the machine's.
void inNewUTSNamespace(const std::function<void()>& body) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWUTS), 0) << std::strerror(errno);
    body();
  });
  t.join();
}

bool setHostname(const std::string& name) { return ::sethostname(name.data(), name.size()) == 0; }

TEST_F(OSInfoTest, ReadsTheHostNameAfreshOnEveryCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the host name in a UTS namespace needs root";
  inNewUTSNamespace([&] {
    ASSERT_TRUE(setHostname("first-host"));
    EXPECT_EQ(Answer(), expectedJSON("first-host", CPUCount()));
    ASSERT_TRUE(setHostname("second-host"));
    EXPECT_EQ(Answer(), expectedJSON("second-host", CPUCount()));
    // Too long to trust uname's field: the same name comes from the file.
    const std::string longest(64, 'h');
    ASSERT_TRUE(setHostname(longest));
    EXPECT_EQ(Answer(), expectedJSON(longest, CPUCount()));
    ASSERT_TRUE(setHostname(""));
    EXPECT_EQ(Answer(), expectedJSON("", CPUCount()));
  });
}

class HostnameFromTest : public ::testing::Test {
 protected:
  HostnameFromTest() {
    char tmpl[] = "/tmp/os_test.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    dir = made ? made : "";
  }
  ~HostnameFromTest() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The path of a fallback file holding `content`, or of no file at all.
  std::string File(const std::optional<std::string>& content) {
    std::string path = dir + "/hostname" + std::to_string(files++);
    if (content) std::ofstream(path, std::ios::binary) << *content;
    return path;
  }

  std::string dir;
  int files = 0;
};

// A uname result whose node name field starts with `nodename` and is zero
// after it, up to the field's size.
utsname unameWith(const std::string& nodename) {
  utsname u{};
  std::memcpy(u.nodename, nodename.data(), std::min(nodename.size(), sizeof u.nodename));
  return u;
}

TEST_F(HostnameFromTest, TakesNodeNameOrFallsBackToTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> nodename;  // absent: uname failed
    std::optional<std::string> file;      // absent: no file
    std::string want;
  };
  const Case cases[] = {
      {"node name", "web-01", "other\n", "web-01"},
      {"up to the first zero byte", std::string("web\0junk", 8), "other\n", "web"},
      {"63 bytes are whole", std::string(63, 'a'), "other\n", std::string(63, 'a')},
      {"64 bytes may be cut", std::string(64, 'a'), "from-file\n", "from-file"},
      {"field without zero byte", std::string(sizeof(utsname::nodename), 'b'), "from-file\n",
       "from-file"},
      {"empty node name", "", "from-file\n", "from-file"},
      {"uname failed", std::nullopt, "from-file", "from-file"},
      {"one newline removed", std::nullopt, "h\n\n", "h\n"},
      {"only a newline", std::nullopt, "\n", ""},
      {"empty file", std::nullopt, "", ""},
      {"no file", std::nullopt, std::nullopt, ""},
      {"no file, empty node name", "", std::nullopt, ""},
      {"one read of 512 bytes", std::nullopt, std::string(600, 'x'), std::string(512, 'x')},
      {"newline past 512 bytes is not read", std::nullopt, std::string(511, 'x') + "y\n",
       std::string(511, 'x') + "y"},
      {"newline as byte 512 removed", std::nullopt, std::string(511, 'x') + "\nzz",
       std::string(511, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = File(c.file);
    if (c.nodename) {
      utsname u = unameWith(*c.nodename);
      EXPECT_EQ(HostnameFrom(&u, path.c_str()), c.want);
    } else {
      EXPECT_EQ(HostnameFrom(nullptr, path.c_str()), c.want);
    }
  }
}

TEST_F(HostnameFromTest, UnreadableFileGivesEmptyText) {
  EXPECT_EQ(HostnameFrom(nullptr, dir.c_str()), "");  // a directory cannot be read
}

TEST(HostnameTest, IsTheSystemsNodeName) {
  utsname u;
  ASSERT_EQ(::uname(&u), 0);
  ASSERT_LT(std::strlen(u.nodename), 64u) << "a name this long comes from the file instead";
  EXPECT_EQ(Hostname(), u.nodename);
}

int systemCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

TEST(CPUCountTest, CountsTheAffinityMask) {
  EXPECT_EQ(CountAffinityCPUs(0), systemCPUCount());
  EXPECT_EQ(CPUCount(), systemCPUCount());
}

TEST(CPUCountTest, UnreadableMaskCountsOne) {
  EXPECT_EQ(CountAffinityCPUs(INT_MAX), 1);  // above any pid_max: no such process
  EXPECT_EQ(CountAffinityCPUs(-1), 1);
}

TEST(CPUCountTest, LaterAffinityChangeDoesNotAlterTheCount) {
  const int64_t atStart = CPUCount();
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu() < 0 ? 0 : ::sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(CountAffinityCPUs(0), 1);
    EXPECT_EQ(CPUCount(), atStart);
  });
  t.join();
}

// Run by StartsWithTheInheritedMask in a child started with a narrower
// affinity. Widens the mask before anything asks for the count, then prints
// the widened count and the handler's answer.
class OSInfoProbe : public OSInfoTest {};

TEST_F(OSInfoProbe, DISABLED_Report) {
  if (std::getenv(kProbeEnv) == nullptr) GTEST_SKIP() << "run only by StartsWithTheInheritedMask";
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int i = 0; i < CPU_SETSIZE; i++) CPU_SET(i, &all);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  std::cout << "widened: " << CountAffinityCPUs(0) << " " << Answer() << "\n";
}

// Starts this test binary with `mask` as its affinity, running only the
// probe; returns everything it printed, or a failure.
::testing::AssertionResult runProbe(const cpu_set_t& mask, std::string* output) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  env.push_back(std::string(kProbeEnv) + "=1");
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=OSInfoProbe.DISABLED_Report";
  char alsoDisabled[] = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe, filter, alsoDisabled, nullptr};

  int fds[2];
  if (::pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (::sched_setaffinity(0, sizeof mask, &mask) != 0) ::_exit(120);
    if (::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) ::_exit(121);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(exe, argv, envp.data());
    ::_exit(122);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "probe ended with status " << status << ":\n"
                                         << *output;
  }
  return ::testing::AssertionSuccess();
}

// The value of the line that begins with `prefix`, or "(missing)".
std::string lineAfter(const std::string& output, const std::string& prefix) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "(missing)";
}

TEST(CPUCountTest, StartsWithTheInheritedMask) {
  OPSAGENT_SKIP_IF_EMULATED(
      "the probe executes this test binary again, which needs the emulator in front");
  cpu_set_t full;
  CPU_ZERO(&full);
  ASSERT_EQ(::sched_getaffinity(0, sizeof full, &full), 0);
  // The first `n` CPUs of this process's mask.
  auto firstCPUs = [&](int n) {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&s) < n; cpu++) {
      if (CPU_ISSET(cpu, &full)) CPU_SET(cpu, &s);
    }
    return s;
  };
  const std::string host = Hostname();
  const int available = CPU_COUNT(&full);
  for (int n : {1, 2}) {
    if (n > available) continue;
    SCOPED_TRACE("mask of " + std::to_string(n) + " CPUs");
    std::string output;
    ASSERT_TRUE(runProbe(firstCPUs(n), &output));
    std::istringstream widened(lineAfter(output, "widened: "));
    int64_t widenedCount = 0;
    std::string answer;
    widened >> widenedCount >> answer;
    EXPECT_GE(widenedCount, available) << "the probe's mask was not widened";
    EXPECT_EQ(answer, expectedJSON(host, n)) << output;
  }
}

}  // namespace
}  // namespace opsagent::handler::os
