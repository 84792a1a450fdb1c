/*
 * Tests the procfs facility against the test data tree and temporary directories. It covers the
 * environment parsing of the roots, the defaults FS fills in, buffer growth and limits in ReadFile
 * and ReadFileUpTo, the two boot-time sources, the container facts and the once-only verdict.
 * ScopedEnv restores each variable it changes, so loop cases run one after another without leaking
 * settings. Tests that need a container guest write a PID 1 environ holding container=lxc and
 * point LxcVersionPath at a missing path.
 */
#include "pkg/procfs/proc_fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/procfs/os_release.h"
#include "pkg/testing/temp_dir.h"

namespace opsagent::procfs {
namespace {

using namespace std::string_literals;

// Root of the test data tree. Its proc and guest/proc directories hold the stat, uptime, environ
// and cgroup files whose values the tests below expect.
const std::string kTestdata = PROCFS_TESTDATA;

using testing::TempDir;

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* variable, const char* value) : name(variable) {
    // Copied because the pointer getenv returns may not survive the setenv that follows.
    if (const char* prev = ::getenv(name)) old = prev;
    // A null value unsets the variable for the life of the object.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Restores the previous value, or unsets the variable when there was none before.
  ~ScopedEnv() { old ? ::setenv(name, old->c_str(), 1) : ::unsetenv(name); }

 private:
  // Not copied, so the name must outlive the object; string literals do.
  const char* name;
  std::optional<std::string> old;
};

TEST(ConfigFromEnvTest, EmptyCountsAsUnset) {
  struct Case {
    const char* Proc;
    const char* Etc;
    const char* WantProc;
    const char* WantEtc;
    const char* WantOSReleaseFallback;
  };
  // The last case shows that HOST_ETC set explicitly to /etc still drops the fallback, because
  // only an unset or empty variable means the host's own configuration.
  const Case cases[] = {
      {nullptr, nullptr, "/proc", "/etc", "/usr/lib/os-release"},
      {"", "", "/proc", "/etc", "/usr/lib/os-release"},
      {"/host/proc", "/host/etc", "/host/proc", "/host/etc", ""},
      {"/host/proc", nullptr, "/host/proc", "/etc", "/usr/lib/os-release"},
      {nullptr, "/etc", "/proc", "/etc", ""},
  };
  for (const Case& c : cases) {
    // Both guards are destroyed at the end of each iteration, so every case starts from the outer
    // environment.
    ScopedEnv proc("HOST_PROC", c.Proc);
    ScopedEnv etc("HOST_ETC", c.Etc);
    Config config = ConfigFromEnv();
    EXPECT_EQ(config.ProcRoot, c.WantProc);
    EXPECT_EQ(config.EtcRoot, c.WantEtc);
    EXPECT_EQ(config.OSReleaseFallbackPath, c.WantOSReleaseFallback);
  }
}

TEST(FSTest, DefaultsPageSizeAndClock) {
  FS fs(Config{});
  EXPECT_EQ(fs.PageSize(), static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  auto before = std::chrono::system_clock::now();
  // The default clock can only be checked to be no earlier than a moment taken before the call.
  EXPECT_GE(fs.Now(), before);
}

TEST(ReadFileTest, ReadsFilesLargerThanTheBuffer) {
  TempDir dir;
  std::string content;
  // About 200,000 bytes, far beyond the 4096-byte start, so the buffer doubles several times.
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  dir.Write("big", content);
  std::string buf;
  auto [text, err] = ReadFile(dir.Path() + "/big", buf);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text, content);
  // A second, smaller file reuses the grown buffer.
  size_t capacity = buf.size();
  dir.Write("small", "abc");
  auto [small, smallErr] = ReadFile(dir.Path() + "/small", buf);
  EXPECT_EQ(small, "abc");
  // The buffer never shrinks, so the second read keeps the grown size.
  EXPECT_EQ(buf.size(), capacity);
}

TEST(ReadFileTest, ReportsTheFailingCall) {
  std::string buf;
  auto [missing, openErr] = ReadFile("/nonexistent/file", buf);
  EXPECT_EQ(missing, "");
  EXPECT_EQ(openErr.Message(), "open /nonexistent/file: no such file or directory");
  // Opening a directory succeeds and read fails with EISDIR, so the message names read.
  auto [dir, readErr] = ReadFile(kTestdata, buf);
  EXPECT_EQ(readErr.Message(), "read " + kTestdata + ": is a directory");
  auto [target, linkErr] = ReadLink(kTestdata + "/proc/2/exe");
  EXPECT_EQ(target, "");
  EXPECT_EQ(linkErr.Message(), "readlink " + kTestdata + "/proc/2/exe: no such file or directory");
}

TEST(ReadFileTest, ReadsUpToItsLimit) {
  TempDir dir;
  const std::string content(10000, 'x');
  dir.Write("big", content);
  struct Case {
    size_t Limit;
    size_t BufferBefore;  // the size of the caller's buffer
    size_t Want;
  };
  // Worked cases: {5000, 4096} fills 4096 bytes, then grows to min(8192, 5000) = 5000. {100,
  // 65536} keeps the large buffer but reads only 100 bytes, since room is min(65536, 100) - n.
  // {20000, 0} stops at end of file after 10000 bytes.
  const Case cases[] = {
      {100, 0, 100}, {9000, 0, 9000},   {10000, 0, 10000},  {20000, 0, 10000},
      {0, 0, 0},     {100, 65536, 100}, {5000, 4096, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Limit) + " bytes, buffer of " + std::to_string(c.BufferBefore));
    std::string buf(c.BufferBefore, '\0');
    auto [text, err] = ReadFileUpTo(dir.Path() + "/big", c.Limit, buf);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(text, content.substr(0, c.Want));
    // The buffer never grows past the larger of the limit and its starting size.
    EXPECT_LE(buf.size(), std::max(c.Limit, c.BufferBefore));
  }
  // A file without end gives its first bytes.
  std::string buf;
  // /dev/zero never returns 0 from read, so only the limit ends the loop.
  auto [zeros, err] = ReadFileUpTo("/dev/zero", 65536, buf);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(zeros, std::string(65536, '\0'));
  EXPECT_EQ(ReadFileUpTo("/nonexistent/file", 10, buf).Err.Message(),
            "open /nonexistent/file: no such file or directory");
}

TEST(BootTimeTest, ComesFromBtimeOutsideAContainer) {
  Config config;
  config.ProcRoot = kTestdata + "/proc";
  config.EtcRoot = kTestdata + "/etc";
  // A missing path, so this test of the verdict does not depend on the host's programs.
  config.LxcVersionPath = kTestdata + "/no-such-program";
  FS fs(config);
  std::string buf;
  EXPECT_FALSE(fs.IsContainerGuest());
  // The btime recorded in the test tree's stat file.
  EXPECT_EQ(fs.BootTime(buf), 1700000000);

  config.ProcRoot = kTestdata + "/no-such-proc";
  // An unreadable stat yields 0 rather than an error.
  EXPECT_EQ(FS(config).BootTime(buf), 0);
}

TEST(BootTimeTest, ComesFromTheUptimeInAContainer) {
  Config config;
  config.ProcRoot = kTestdata + "/guest/proc";
  config.EtcRoot = kTestdata + "/etc";
  config.LxcVersionPath = kTestdata + "/no-such-program";
  // A fixed clock makes the uptime-derived boot time exact.
  config.Now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  };
  FS fs(config);
  std::string buf;
  EXPECT_TRUE(fs.IsContainerGuest());
  // The uptime 1000.99 is truncated to 1000 seconds.
  EXPECT_EQ(fs.BootTime(buf), 1800000000 - 1000);
}

TEST(BootTimeTest, StatBootTimeIsTheBtimeAlsoInAContainer) {
  Config config;
  config.ProcRoot = kTestdata + "/guest/proc";
  config.EtcRoot = kTestdata + "/etc";
  config.LxcVersionPath = kTestdata + "/no-such-program";
  config.Now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  };
  FS fs(config);
  std::string buf;
  EXPECT_TRUE(fs.IsContainerGuest());
  EXPECT_EQ(fs.BootTime(buf), 1800000000 - 1000);
  // StatBootTime reads the btime whatever the verdict, while BootTime uses the uptime.
  EXPECT_EQ(fs.StatBootTime(buf), 1700000000);

  config.ProcRoot = kTestdata + "/no-such-proc";
  EXPECT_EQ(FS(config).StatBootTime(buf), 0);
}

TEST(BootTimeTest, ZeroWhenTheUptimeIsMalformed) {
  TempDir dir;
  // The length 14 keeps the trailing NUL, which a plain C-string constructor would drop.
  dir.Write("1/environ", std::string("container=lxc\0", 14));
  // ParseUptime rejects a two-line uptime, so BootTime gives 0.
  dir.Write("uptime", "100.5 3.0\n200.5 4.0\n");
  Config config;
  config.ProcRoot = dir.Path();
  config.EtcRoot = dir.Path();
  config.LxcVersionPath = dir.Path() + "/no-such-program";
  FS fs(config);
  std::string buf;
  EXPECT_TRUE(fs.IsContainerGuest());
  EXPECT_EQ(fs.BootTime(buf), 0);
}

TEST(ReadContainerFactsTest, ReadsTheFilesBelowTheRoots) {
  Config config;
  config.ProcRoot = kTestdata + "/proc";
  config.EtcRoot = kTestdata + "/etc";
  config.LxcVersionPath = kTestdata + "/no-such-program";
  ContainerFacts facts = ReadContainerFacts(config);
  EXPECT_EQ(facts.InitEnviron, "HOME=/\0TERM=linux\0BOOT_IMAGE=/vmlinuz\0"s);
  EXPECT_EQ(facts.SelfCgroup, "0::/user.slice/user-1000.slice/session-2.scope\n");
  EXPECT_FALSE(facts.LxcVersionExists);
  ASSERT_TRUE(facts.OSRelease.has_value());
  EXPECT_EQ(OsReleaseID(*facts.OSRelease), "debian");

  config.ProcRoot = kTestdata + "/guest/proc";
  config.EtcRoot = kTestdata + "/no-such-etc";
  // Any existing file makes LxcVersionExists true, since only stat is checked.
  config.LxcVersionPath = kTestdata + "/etc/os-release";  // any existing file
  facts = ReadContainerFacts(config);
  EXPECT_EQ(facts.InitEnviron, "container=lxc\0PATH=/usr/bin\0"s);
  // The guest tree has no self/cgroup, so the unreadable file shows up as nullopt.
  EXPECT_EQ(facts.SelfCgroup, std::nullopt);
  EXPECT_TRUE(facts.LxcVersionExists);
  EXPECT_EQ(facts.OSRelease, std::nullopt);
}

TEST(FSTest, ContainerVerdictIsComputedOnceAndKept) {
  TempDir dir;
  dir.Write("1/environ", std::string("container=lxc\0", 14));
  Config config;
  config.ProcRoot = dir.Path();
  config.EtcRoot = dir.Path();
  config.LxcVersionPath = dir.Path() + "/no-such-program";
  FS fs(config);
  EXPECT_TRUE(fs.IsContainerGuest());
  // The environ is removed after the first call. The same FS keeps true, while a fresh FS reads
  // again and answers false.
  std::filesystem::remove(dir.Path() + "/1/environ");
  EXPECT_TRUE(fs.IsContainerGuest());
  EXPECT_FALSE(FS(config).IsContainerGuest());
}

TEST(FSTest, ThreadsShareOneVerdict) {
  TempDir dir;
  dir.Write("1/environ", std::string("container=lxc\0", 14));
  dir.Write("uptime", "100.5 3.0\n");
  Config config;
  config.ProcRoot = dir.Path();
  config.EtcRoot = dir.Path();
  config.LxcVersionPath = dir.Path() + "/no-such-program";
  config.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(5000)); };
  FS fs(config);
  constexpr int kThreads = 8;
  std::atomic<int> guests{0}, rightBoot{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // All threads race on the first IsContainerGuest. Each must see the single verdict and the
    // boot time 5000 - 100 = 4900.
    threads.emplace_back([&] {
      std::string buf;
      if (fs.IsContainerGuest()) ++guests;
      if (fs.BootTime(buf) == 5000 - 100) ++rightBoot;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(guests, kThreads);
  EXPECT_EQ(rightBoot, kThreads);
}

}  // namespace
}  // namespace opsagent::procfs
