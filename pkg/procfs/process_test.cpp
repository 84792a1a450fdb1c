/*
 * Checks ProcessHandle and the listing against a fixture tree under PROCFS_TESTDATA, through a
 * FakeHost whose clock each test sets, so creation times and CPU averages come out as exact
 * numbers. ProcessTest reads the fixed tree with fresh handles; ScratchProcTest writes files into
 * a temporary directory to change them under a handle that is already in use; LiveProcessTest
 * reads the running test process from the real system. Expected error texts spell out which file
 * each operation tried and how it failed.
 */
#include "pkg/procfs/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/testing/emulation.h"
#include "pkg/testing/temp_dir.h"

namespace opsagent::procfs {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Set by the build; the fixtures' proc, etc and guest/proc trees lie beneath it.
const std::string kTestdata = PROCFS_TESTDATA;

// A process file system in `root` with a clock the test sets.
class FakeHost {
 public:
  // The FS keeps a Now that reads `now` through `this`, so SetNow moves the clock of every later
  // read; for the same reason a FakeHost must stay where it was built and not be copied or moved.
  explicit FakeHost(const std::string& root) : fs(makeConfig(root)) {}
  const FS& Fs() const { return fs; }
  void SetNow(system_clock::time_point t) { now = t; }
  ProcessHandle Handle(int32_t pid) const { return ProcessHandle(fs, pid); }

 private:
  Config makeConfig(const std::string& root) {
    Config config;
    config.ProcRoot = root;
    config.EtcRoot = kTestdata + "/etc";
    config.LxcVersionPath = kTestdata + "/no-such-program";
    // Page size for turning the statm page counts into bytes, as the memory figure of process 20
    // below relies on.
    config.PageSize = 4096;
    config.Now = [this] { return now; };
    return config;
  }

  // Default clock, 1800000000 s past the epoch, well after the fixtures' boot time of 1700000000.
  system_clock::time_point now = system_clock::time_point(seconds(1800000000));
  FS fs;
};

class ProcessTest : public ::testing::Test {
 protected:
  const std::string root = kTestdata + "/proc";
  // Declared after `root`, so the path is set before the host is built from it.
  FakeHost host{root};
};

// The creation time of process 20: boot time 1700000000, start 4250 ticks.
constexpr int64_t kCreate20 = (1700000000 + 42) * 1000LL;

TEST_F(ProcessTest, ListsNumericEntriesInAscendingOrder) {
  auto [handles, err] = Processes(host.Fs());
  ASSERT_FALSE(err) << err.Message();
  std::vector<int32_t> pids;
  for (const ProcessHandle& h : handles) pids.push_back(h.Pid());
  // "0", "2147483648", "self", "net" and the plain file "50" drop out;
  // 10 sorts after 2.
  EXPECT_EQ(pids, (std::vector<int32_t>{1, 2, 10, 11, 12, 13, 14, 20, 21, 22, 23, 30, 40, 41}));
  // The listing computed the creation times.
  ASSERT_EQ(handles[7].Pid(), 20);
  // Index 7 is PID 20 in the list above; its start is 4250 ticks on boot time 1700000000.
  EXPECT_EQ(handles[7].CreateTime().Value, kCreate20);
}

TEST_F(ProcessTest, ListingFailsWhenTheRootCannotBeOpened) {
  FakeHost missing(kTestdata + "/no-such-proc");
  auto [handles, err] = Processes(missing.Fs());
  EXPECT_TRUE(handles.empty());
  // Only a root that cannot be opened or read fails the listing; the message is the open error
  // with the full path.
  EXPECT_EQ(err.Message(), "open " + kTestdata + "/no-such-proc: no such file or directory");
}

TEST_F(ProcessTest, Name) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, "systemd"},
      {2, "kthreadd"},
      {10, "very-long-daemon-name"},  // 15-byte status name completed from argv[0]
      {11, "/usr/bin/python3"},       // argv[0] does not continue the name
      {12, "dbwriter"},               // short names ignore the arguments
      {14, "tmux: server"},
  };
  // A fresh handle for each case, so no name kept from an earlier call takes part.
  for (auto [pid, name] : cases) {
    auto [got, err] = host.Handle(pid).Name();
    EXPECT_FALSE(err) << pid << ": " << err.Message();
    EXPECT_EQ(got, name) << pid;
  }
}

TEST_F(ProcessTest, CmdlineAndExe) {
  const std::pair<int32_t, const char*> cmdlines[] = {
      {1, "/sbin/init splash"}, {2, ""}, {12, "dbwriter --fast"}, {13, "tracee arg"}};
  for (auto [pid, text] : cmdlines) {
    // Arguments are joined with single blanks; the kernel thread 2 has none and gives "" with no
    // error.
    auto [got, err] = host.Handle(pid).Cmdline();
    EXPECT_FALSE(err) << pid << ": " << err.Message();
    EXPECT_EQ(got, text) << pid;
  }
  auto [exe, exeErr] = host.Handle(1).Exe();
  EXPECT_FALSE(exeErr);
  EXPECT_EQ(exe, "/usr/lib/systemd/systemd");
}

TEST_F(ProcessTest, Status) {
  const std::pair<int32_t, const char*> cases[] = {{1, "sleep"}, {10, "running"}, {11, "idle"},
                                                   {12, ""},     {13, ""},        {14, ""}};
  for (auto [pid, word] : cases) {
    // An empty word with no error is possible, as for 12, 13 and 14; a missing State value fails
    // instead, as process 40 shows below.
    auto [got, err] = host.Handle(pid).Status();
    EXPECT_FALSE(err) << pid << ": " << err.Message();
    EXPECT_EQ(got, std::vector<std::string>{word}) << pid;
  }
}

TEST_F(ProcessTest, KernelThread) {
  ProcessHandle p = host.Handle(2);
  EXPECT_EQ(p.Name().Value, "kthreadd");
  auto [cmdline, cmdErr] = p.Cmdline();
  EXPECT_EQ(cmdline, "");
  EXPECT_FALSE(cmdErr);
  auto [exe, exeErr] = p.Exe();
  EXPECT_EQ(exe, "");
  // A kernel thread has no exe link: Exe fails, while Cmdline and MemoryPercent give their empty
  // values with no error.
  EXPECT_EQ(exeErr.Message(), "readlink " + root + "/2/exe: no such file or directory");
  auto [memory, memErr] = p.MemoryPercent();
  EXPECT_EQ(memory, 0.0f);
  EXPECT_FALSE(memErr);
}

TEST_F(ProcessTest, CreateTimeIsBootPlusWholeStartSeconds) {
  auto [create, err] = host.Handle(20).CreateTime();
  EXPECT_FALSE(err);
  // 4250 ticks / 100 = 42 whole seconds after the boot time 1700000000, times 1000: 1700000042000
  // ms.
  EXPECT_EQ(create, kCreate20);
  // A name with a blank shifts every word by one; start 12345 ticks.
  EXPECT_EQ(host.Handle(14).CreateTime().Value, (1700000000 + 123) * 1000LL);
}

TEST_F(ProcessTest, CreateTimeInAContainerCountsFromTheUptime) {
  Config config;
  config.ProcRoot = kTestdata + "/guest/proc";
  config.EtcRoot = kTestdata + "/etc";
  config.LxcVersionPath = kTestdata + "/no-such-program";
  config.Now = [] { return system_clock::time_point(seconds(1800000000)); };
  // In the guest tree the boot time is now minus the uptime's whole seconds: 1800000000 - 1000 =
  // 1799999000, plus 500 / 100 = 5 s of start ticks, gives 1799999005000 ms.
  FS fs(config);
  // Uptime 1000.99 seconds, start 500 ticks.
  EXPECT_EQ(ProcessHandle(fs, 5).CreateTime().Value, (1800000000 - 1000 + 5) * 1000LL);
}

TEST_F(ProcessTest, CPUPercentIsTheAverageOverTheLifetime) {
  // Process 20: 2.5 s user, 1.5 s system, 1 s block I/O delay.
  struct Case {
    system_clock::duration SinceCreate;
    double Percent;
  };
  // Each case divides the same 5 s of CPU: 500 / 40 = 12.5, 500 / 2 = 250, 500 / 40.5; a creation
  // time not before now gives 0 with no error.
  const Case cases[] = {
      {seconds(40), 12.5},
      {seconds(2), 250.0},  // several threads at once
      {std::chrono::milliseconds(40500), 500.0 / 40.5},
      {seconds(0), 0.0},
      {seconds(-5), 0.0},  // clock set back
  };
  for (const Case& c : cases) {
    // The clock is set relative to kCreate20, so SinceCreate is the whole lifetime the average
    // divides by.
    host.SetNow(system_clock::time_point(std::chrono::milliseconds(kCreate20)) + c.SinceCreate);
    auto [percent, err] = host.Handle(20).CPUPercent();
    EXPECT_FALSE(err);
    EXPECT_DOUBLE_EQ(percent, c.Percent) << c.SinceCreate.count();
  }
  // k = 2: 3 s user, 1 s system, 1 s delay over 50 s.
  host.SetNow(system_clock::time_point(seconds(1700000000 + 123 + 50)));
  // (3 + 1 + 1) s over 50 s = 10 %, the clock set 50 s after process 14 started at 1700000123.
  EXPECT_EQ(host.Handle(14).CPUPercent().Value, 10.0);
}

TEST_F(ProcessTest, MemoryPercentIsComputedInSinglePrecision) {
  // 1234567 pages of 4096 bytes out of 33554433 kB; in double precision the
  // same figure rounds to 0x1.d6f32ep+3f instead.
  auto [percent, err] = host.Handle(20).MemoryPercent();
  EXPECT_FALSE(err);
  // 1234567 * 4096 / (33554433 * 1024) * 100 is about 14.717; an exact comparison, not a
  // tolerance, so the last bit counts.
  EXPECT_EQ(percent, 0x1.d6f33p+3f);
}

TEST_F(ProcessTest, FailureValues) {
  const std::string gone = root + "/99/";
  // PID 99 has no directory in the fixture tree; each operation reports the first file it could
  // not open.
  ProcessHandle p = host.Handle(99);
  EXPECT_EQ(p.Pid(), 99);
  auto name = p.Name();
  EXPECT_EQ(name.Value, "");
  EXPECT_EQ(name.Err.Message(), "open " + gone + "status: no such file or directory");
  auto cmdline = p.Cmdline();
  EXPECT_EQ(cmdline.Value, "");
  EXPECT_EQ(cmdline.Err.Message(), "open " + gone + "cmdline: no such file or directory");
  auto exe = p.Exe();
  EXPECT_EQ(exe.Value, "");
  EXPECT_EQ(exe.Err.Message(), "readlink " + gone + "exe: no such file or directory");
  auto status = p.Status();
  EXPECT_EQ(status.Value, std::vector<std::string>{""});
  EXPECT_EQ(status.Err.Message(), "open " + gone + "status: no such file or directory");
  auto create = p.CreateTime();
  EXPECT_EQ(create.Value, 0);
  EXPECT_EQ(create.Err.Message(), "open " + gone + "stat: no such file or directory");
  auto cpu = p.CPUPercent();
  EXPECT_EQ(cpu.Value, 0.0);
  EXPECT_EQ(cpu.Err.Message(), "open " + gone + "stat: no such file or directory");
  auto memory = p.MemoryPercent();
  EXPECT_EQ(memory.Value, 0.0f);
  EXPECT_EQ(memory.Err.Message(), "open " + gone + "statm: no such file or directory");
  auto sockets = p.Connections();
  EXPECT_TRUE(sockets.Value.empty());
  EXPECT_FALSE(sockets.Err);  // no descriptor directory: no sockets
}

TEST_F(ProcessTest, FilesShorterThanTheirReadingFail) {
  const std::string dir = root + "/40/";
  ProcessHandle p = host.Handle(40);
  // The name needs only the Name line, so it still reads while the State value is missing.
  EXPECT_EQ(p.Name().Value, "broken");
  // Parse failures carry "parse PATH: reason" in place of the open error.
  auto status = p.Status();
  EXPECT_EQ(status.Value, std::vector<std::string>{""});
  EXPECT_EQ(status.Err.Message(), "parse " + dir + "status: no State value");
  auto create = p.CreateTime();
  EXPECT_EQ(create.Value, 0);
  EXPECT_EQ(create.Err.Message(), "parse " + dir + "stat: too few fields");
  auto cpu = p.CPUPercent();
  EXPECT_EQ(cpu.Value, 0.0);
  EXPECT_EQ(cpu.Err.Message(), "parse " + dir + "stat: too few fields");
  auto memory = p.MemoryPercent();
  EXPECT_EQ(memory.Value, 0.0f);
  EXPECT_EQ(memory.Err.Message(), "parse " + dir + "statm: too few fields");
}

TEST_F(ProcessTest, LongNameFailsWhenTheArgumentsCannotBeRead) {
  // Process 41 has a status name long enough to call for its arguments, and no cmdline file.
  ProcessHandle p = host.Handle(41);
  const std::string message = "open " + root + "/41/cmdline: no such file or directory";
  auto name = p.Name();
  EXPECT_EQ(name.Value, "");
  EXPECT_EQ(name.Err.Message(), message);
  // Status reads the status file with the name rule, so the missing arguments fail it as well.
  auto status = p.Status();
  EXPECT_EQ(status.Value, std::vector<std::string>{""});
  EXPECT_EQ(status.Err.Message(), message);
}

// A writable copy of a few files, for tests that change them under a handle.
class ScratchProcTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) { dir.Write(name, content); }
  // Copies a fixture file unchanged from the fixed tree into the scratch tree under the same
  // relative name.
  void CopyFixture(const std::string& name) {
    std::ifstream in(kTestdata + "/proc/" + name, std::ios::binary);
    dir.Write(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }

  testing::TempDir dir;
  const std::string root = dir.Path();
  // Built after `dir` and `root`, whose path it takes.
  std::unique_ptr<FakeHost> host = std::make_unique<FakeHost>(root);
};

TEST_F(ScratchProcTest, NameIsKeptButStatusRefreshesIt) {
  Write("7/status", "Name:\tfirst\nState:\tR (running)\n");
  ProcessHandle p = host->Handle(7);
  EXPECT_EQ(p.Name().Value, "first");
  // The file changes, yet Name answers from the kept value until Status reads the file again.
  Write("7/status", "Name:\tsecond\nState:\tZ (zombie)\n");
  EXPECT_EQ(p.Name().Value, "first");
  EXPECT_EQ(p.Status().Value, std::vector<std::string>{"zombie"});
  EXPECT_EQ(p.Name().Value, "second");
}

TEST_F(ScratchProcTest, AProcessThatEndsAfterTheListingKeepsItsCreationTime) {
  // The host stat file (for the boot time) and process 20's files only, so the listing holds
  // exactly one handle.
  for (const char* file : {"stat", "20/stat", "20/status"}) CopyFixture(file);
  auto [handles, err] = Processes(host->Fs());
  ASSERT_EQ(handles.size(), 1u);
  std::filesystem::remove_all(root + "/20");
  ProcessHandle& p = handles[0];
  auto create = p.CreateTime();
  // The creation time kept from the listing survives the directory without error; Name and
  // CPUPercent read afresh and fall back to their failure values.
  EXPECT_EQ(create.Value, kCreate20);
  EXPECT_FALSE(create.Err);
  EXPECT_EQ(p.Name().Value, "");
  EXPECT_EQ(p.CPUPercent().Value, 0.0);
}

TEST_F(ScratchProcTest, MemoryPercentFailsWhenTotalMemoryReadsAsZero) {
  CopyFixture("20/statm");
  // No meminfo file: the read error is wrapped in the zero-total message.
  auto [missing, missingErr] = host->Handle(20).MemoryPercent();
  EXPECT_EQ(missing, 0.0f);
  EXPECT_EQ(missingErr.Message(),
            "total memory reads as 0: open " + root + "/meminfo: no such file or directory");

  // A meminfo without MemTotal reads as total 0, and the message names the file.
  Write("meminfo", "MemFree:  100 kB\n");
  auto [noTotal, noTotalErr] = host->Handle(20).MemoryPercent();
  EXPECT_EQ(noTotal, 0.0f);
  EXPECT_EQ(noTotalErr.Message(), "total memory reads as 0 from " + root + "/meminfo");

  // A MemTotal line is there, yet an unparsable value on another line fails the reading with that
  // parse error.
  Write("meminfo", "MemTotal:  100 kB\nMemFree: lots\n");
  auto [bad, badErr] = host->Handle(20).MemoryPercent();
  EXPECT_EQ(bad, 0.0f);
  EXPECT_EQ(badErr.Message(), "parse " + root + "/meminfo: invalid value \"lots\" of MemFree");
}

TEST(LiveProcessTest, ReadsThisProcess) {
  OPSAGENT_SKIP_IF_EMULATED(
      "the kernel names this process and its executable after the emulator, not procfs_test");
  // A default Config, reading the live system.
  FS fs(Config{});
  auto [handles, err] = Processes(fs);
  ASSERT_FALSE(err) << err.Message();
  auto self = std::find_if(handles.begin(), handles.end(),
                           [](const ProcessHandle& h) { return h.Pid() == ::getpid(); });
  ASSERT_NE(self, handles.end());
  EXPECT_TRUE(std::is_sorted(handles.begin(), handles.end(),
                             [](const auto& a, const auto& b) { return a.Pid() < b.Pid(); }));

  auto [name, nameErr] = self->Name();
  EXPECT_FALSE(nameErr) << nameErr.Message();
  EXPECT_EQ(name, "procfs_test");
  auto [cmdline, cmdErr] = self->Cmdline();
  EXPECT_FALSE(cmdErr) << cmdErr.Message();
  EXPECT_NE(cmdline.find("procfs_test"), std::string::npos) << cmdline;
  EXPECT_EQ(self->Exe().Value, std::filesystem::read_symlink("/proc/self/exe").string());
  // The test is running while it reads its own status.
  EXPECT_EQ(self->Status().Value, std::vector<std::string>{"running"});

  auto [create, createErr] = self->CreateTime();
  EXPECT_FALSE(createErr) << createErr.Message();
  // Creation times are whole seconds, so the millisecond part is 0.
  EXPECT_EQ(create % 1000, 0);
  int64_t nowMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch())
          .count();
  // Started moments ago; whole seconds and the boot stamp's rounding aside.
  EXPECT_LE(create, nowMillis);
  EXPECT_GT(create, nowMillis - 120'000);

  auto [cpu, cpuErr] = self->CPUPercent();
  EXPECT_FALSE(cpuErr) << cpuErr.Message();
  EXPECT_GE(cpu, 0.0);
  auto [memory, memErr] = self->MemoryPercent();
  EXPECT_FALSE(memErr) << memErr.Message();
  EXPECT_GT(memory, 0.0f);
  EXPECT_LT(memory, 100.0f);
}

}  // namespace
}  // namespace opsagent::procfs
