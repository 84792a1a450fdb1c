#include "cli/client/handler/os/os.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rpc/conn.h"
#include "pkg/testing/emulation.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/temp_dir.h"

namespace opsagent::handler::os {
namespace {

// The count the handlers under test are made from; the answer carries it as
// given, whatever the mask of the test process holds.
constexpr int64_t kCPUs = 3;

std::string ExpectedJson(const std::string& hostname, int64_t cpus) {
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
  // Tear-down: how the close went is not what these tests check.
  ~OSInfoTest() override { (void)conn->Close(); }

  // The answer to `req` of the handler made from `cpus`, as JSON text.
  std::string Answer(const rpc::RPCRequest& req = {}, int64_t cpus = kCPUs) {
    Result<json::Any> got = HandleGetOSInfo(cpus, sync::StopToken::Root(), *conn, req);
    EXPECT_FALSE(got.Err) << got.Err.Message();
    EXPECT_TRUE(got.Value.has_value());
    auto [text, err] = json::Marshal(got.Value);
    EXPECT_FALSE(err) << err.Message();
    return text;
  }

  testing::PairedPeer peer;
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
  const std::string want = ExpectedJson(Hostname(), kCPUs);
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
void InNewUtsNamespace(const std::function<void()>& body) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWUTS), 0) << std::strerror(errno);
    body();
  });
  t.join();
}

bool SetHostname(const std::string& name) { return ::sethostname(name.data(), name.size()) == 0; }

TEST_F(OSInfoTest, ReadsTheHostNameAfreshOnEveryCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the host name in a UTS namespace needs root";
  InNewUtsNamespace([&] {
    ASSERT_TRUE(SetHostname("first-host"));
    EXPECT_EQ(Answer(), ExpectedJson("first-host", kCPUs));
    ASSERT_TRUE(SetHostname("second-host"));
    EXPECT_EQ(Answer(), ExpectedJson("second-host", kCPUs));
    // Too long to trust uname's field: the same name comes from the file.
    const std::string longest(64, 'h');
    ASSERT_TRUE(SetHostname(longest));
    EXPECT_EQ(Answer(), ExpectedJson(longest, kCPUs));
    ASSERT_TRUE(SetHostname(""));
    EXPECT_EQ(Answer(), ExpectedJson("", kCPUs));
  });
}

class HostnameFromTest : public ::testing::Test {
 protected:
  // The path of a fallback file holding `content`, or of no file at all.
  std::string File(const std::optional<std::string>& content) {
    std::string name = "hostname" + std::to_string(files++);
    if (content) dir.Write(name, *content);
    return dir.Path() + "/" + name;
  }

  testing::TempDir dir;
  int files = 0;
};

// A uname result whose node name field starts with `nodename` and is zero
// after it, up to the field's size.
utsname UnameWith(const std::string& nodename) {
  utsname u{};
  std::memcpy(u.nodename, nodename.data(), std::min(nodename.size(), sizeof u.nodename));
  return u;
}

TEST_F(HostnameFromTest, TakesNodeNameOrFallsBackToTheFile) {
  struct Case {
    const char* Name;
    std::optional<std::string> Nodename;  // absent: uname failed
    std::optional<std::string> File;      // absent: no file
    std::string Want;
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
    SCOPED_TRACE(c.Name);
    std::string path = File(c.File);
    if (c.Nodename) {
      utsname u = UnameWith(*c.Nodename);
      EXPECT_EQ(HostnameFrom(&u, path.c_str()), c.Want);
    } else {
      EXPECT_EQ(HostnameFrom(nullptr, path.c_str()), c.Want);
    }
  }
}

TEST_F(HostnameFromTest, UnreadableFileGivesEmptyText) {
  EXPECT_EQ(HostnameFrom(nullptr, dir.Path().c_str()), "");  // a directory cannot be read
}

TEST(HostnameTest, IsTheSystemsNodeName) {
  utsname u;
  ASSERT_EQ(::uname(&u), 0);
  ASSERT_LT(std::strlen(u.nodename), 64u) << "a name this long comes from the file instead";
  EXPECT_EQ(Hostname(), u.nodename);
}

int SystemCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

TEST(CPUCountTest, CountsTheAffinityMask) { EXPECT_EQ(CountAffinityCPUs(0), SystemCpuCount()); }

TEST(CPUCountTest, UnreadableMaskCountsOne) {
  EXPECT_EQ(CountAffinityCPUs(INT_MAX), 1);  // above any pid_max: no such process
  EXPECT_EQ(CountAffinityCPUs(-1), 1);
}

TEST_F(OSInfoTest, AnswersTheCountItWasMadeFromWhateverTheMask) {
  const int64_t atStart = CountAffinityCPUs(0);
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu() < 0 ? 0 : ::sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(CountAffinityCPUs(0), 1);
    for (int64_t cpus : {atStart, int64_t{1}, int64_t{64}}) {
      EXPECT_EQ(Answer({}, cpus), ExpectedJson(Hostname(), cpus));
    }
  });
  t.join();
}

}  // namespace
}  // namespace opsagent::handler::os
