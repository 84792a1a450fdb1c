/*
 * Tests ReadFacts against fixture trees under FACTS_TESTDATA, and its JSON form through the
 * agent's writer. Also checks the read limit with oversized and endless files, the compiled
 * version against debian/changelog, and HandleGetFacts over a paired connection with assorted
 * params. Expected kernel releases come from the running host, because ReadFacts always calls
 * uname.
 */
#include "cli/client/handler/facts/facts.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "pkg/rpc/conn.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/temp_dir.h"

namespace opsagent::handler::facts {
namespace {

const std::string kTestdata = FACTS_TESTDATA;
// The machine id the valid fixtures hold, and the one the read-limit test writes.
const std::string kMachineID = "4f1c0a9e8d7b6c5a4f3e2d1c0b9a8f7e";

std::string Uname() {
  utsname uts;
  EXPECT_EQ(::uname(&uts), 0);
  return uts.release;
}

// The facility over a fixture tree: PROC and ETC below testdata, no fallback
// os-release unless given.
std::unique_ptr<procfs::FS> FixtureFS(const std::string& proc, const std::string& etc,
                                      const std::string& fallback = "") {
  procfs::Config config;
  // Relative names resolve under testdata; absolute ones, such as temporary directories, are kept
  // as given.
  config.ProcRoot = proc.starts_with("/") ? proc : kTestdata + "/" + proc;
  config.EtcRoot = etc.starts_with("/") ? etc : kTestdata + "/" + etc;
  config.OSReleaseFallbackPath = fallback;
  config.LxcVersionPath = kTestdata + "/no-such-program";
  // A guest's boot time would come from this clock and the uptime.
  config.Now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  };
  return std::make_unique<procfs::FS>(config);
}

std::string JSON(const protocol::FactsResponse& facts) {
  auto [text, err] = json::Marshal(facts);
  EXPECT_FALSE(err) << err.Message();
  return text;
}

TEST(ReadFactsTest, FixtureTrees) {
  const std::string kernel = Uname();
  ASSERT_FALSE(kernel.empty());
  struct Case {
    const char* What;
    std::string Proc, Etc, Fallback;
    protocol::FactsResponse Want;
  };
  // Each Want lists the fields in FactsResponse order: machine id, OS id, version id, pretty name,
  // kernel, boot time and agent version. The pretty name carries quotes, angle brackets, an
  // ampersand, apostrophes and a raw 0xff byte, which ReadFacts passes through unchanged.
  const Case cases[] = {
      {"quoted values, machine id present",
       "proc",
       "etc-quoted",
       "",
       {kMachineID, "test", "12", "Test Linux 12 \"Bookworm\" <edge> & 'more' \xff", kernel,
        1699990000, kAgentVersion}},
      {"missing keys, machine id missing",
       "proc",
       "etc-missing-keys",
       "",
       {"", "minimal", "", "", kernel, 1699990000, kAgentVersion}},
      {"no os-release, machine id malformed",
       "proc",
       "etc-no-os-release",
       "",
       {"", "", "", "", kernel, 1699990000, kAgentVersion}},
      {"no os-release: the fallback is read",
       "proc",
       "etc-no-os-release",
       kTestdata + "/usr-lib/os-release",
       {"", "fallback", "3", "Fallback OS 3", kernel, 1699990000, kAgentVersion}},
      {"an os-release that exists: the fallback is not read",
       "proc",
       "etc-missing-keys",
       kTestdata + "/usr-lib/os-release",
       {"", "minimal", "", "", kernel, 1699990000, kAgentVersion}},
      {"no configuration root, no fallback file",
       "proc",
       "no-such-etc",
       kTestdata + "/no-such-file",
       {"", "", "", "", kernel, 1699990000, kAgentVersion}},
      {"btime of a malformed line",
       "proc-bad-btime",
       "etc-quoted",
       "",
       {kMachineID, "test", "12", "Test Linux 12 \"Bookworm\" <edge> & 'more' \xff", kernel, 0,
        kAgentVersion}},
      {"no process file system",
       "no-such-proc",
       "etc-missing-keys",
       "",
       {"", "minimal", "", "", kernel, 0, kAgentVersion}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(ReadFacts(*FixtureFS(c.Proc, c.Etc, c.Fallback)), c.Want);
  }
}

TEST(ReadFactsTest, WrittenWithTheAgentsJSONWriter) {
  EXPECT_EQ(
      JSON(ReadFacts(*FixtureFS("proc", "etc-quoted"))),
      R"({"machine_id":")" + kMachineID +
          R"(","os_id":"test","os_version_id":"12",)"
          R"("os_pretty_name":"Test Linux 12 \"Bookworm\" \u003cedge\u003e \u0026 'more' \ufffd",)"
          R"("kernel_release":")" +
          Uname() + R"(","boot_time":1699990000,"agent_version":")" + kAgentVersion + R"("})");
}

TEST(ReadFactsTest, BootTimeIsTheKernelsStampAlsoInAContainer) {
  auto fs = FixtureFS("proc-guest", "etc-quoted");
  ASSERT_TRUE(fs->IsContainerGuest());
  std::string buf;
  // What a scan counts from: now minus the uptime.
  ASSERT_EQ(fs->BootTime(buf), 1800000000 - 1000);
  // Even for a guest, ReadFacts reports PROC/stat's btime, not the now-minus-uptime figure
  // asserted above.
  EXPECT_EQ(ReadFacts(*fs).BootTime, 1699990000);
}

TEST(ReadFactsTest, ReadsNoMoreThanItsLimitOfEachFile) {
  testing::TempDir dir;
  // Keys past the limit are not read; the ones before it are.
  std::string release = "ID=early\n# " + std::string(kFileReadLimit, 'x') + "\nVERSION_ID=late\n";
  dir.Write("etc/os-release", release);
  dir.Write("etc/machine-id", kMachineID + "\n" + std::string(kFileReadLimit, 'y'));
  auto facts = ReadFacts(*FixtureFS("proc", dir.Path() + "/etc"));
  EXPECT_EQ(facts.OSID, "early");
  EXPECT_EQ(facts.OSVersionID, "");
  EXPECT_EQ(facts.MachineID, kMachineID);

  // Files without end: read up to the limit, and nothing of them reported.
  for (const char* name : {"os-release", "machine-id"}) {
    testing::TempDir endless;
    // /dev/zero never ends, so only the limit stops the read; neither field is reported. Boot time
    // comes from the proc fixture and is unaffected.
    ASSERT_EQ(::symlink("/dev/zero", (endless.Path() + "/" + name).c_str()), 0);
    auto got = ReadFacts(*FixtureFS("proc", endless.Path()));
    EXPECT_EQ(got.MachineID, "") << name;
    EXPECT_EQ(got.OSID, "") << name;
    EXPECT_EQ(got.BootTime, 1699990000) << name;
  }
}

TEST(AgentVersionTest, IsTheTopEntryOfTheChangelog) {
  std::ifstream changelog(std::string(OPSAGENT_SOURCE_DIR) + "/debian/changelog");
  std::string top;
  ASSERT_TRUE(std::getline(changelog, top));
  std::smatch m;
  // Captures the digits and dots after "opsagent (", up to the first ")" or "-", so a Debian
  // revision suffix is left out.
  ASSERT_TRUE(std::regex_search(top, m, std::regex(R"(^opsagent \(([0-9.]+)[)-])"))) << top;
  EXPECT_EQ(kAgentVersion, m[1].str());
}

// Drops every request; the test needs only a live connection to pass by reference.
class IgnoreAll final : public rpc::RPCHandler {
  void Handle(const sync::StopToken&, rpc::RPCConn&, const rpc::RPCRequest&) override {}
};

TEST(HandleGetFactsTest, AnswersAlikeWhateverTheParams) {
  testing::PairedPeer peer;
  auto conn =
      rpc::NewRPCConn(sync::StopToken::Root(), peer.TakeConnEnd(), std::make_shared<IgnoreAll>());
  // The expected text is computed once from the host's default facility, and every params case
  // must produce the same bytes.
  const std::string want = JSON(ReadFacts(procfs::FS::Default()));
  const std::optional<std::string> paramsCases[] = {
      std::nullopt, "null", "{}", R"({"x":[1,2]})", "[1]", R"("text")", "7", "{"};
  for (const auto& params : paramsCases) {
    SCOPED_TRACE(params.value_or("(absent)"));
    rpc::RPCRequest req;
    req.Method = "system.facts";
    req.Params = params;
    req.ID = rpc::RPCID::Number(3);
    Result<json::Any> got = HandleGetFacts(sync::StopToken::Root(), *conn, req);
    EXPECT_FALSE(got.Err) << got.Err.Message();
    auto [text, err] = json::Marshal(got.Value);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(text, want);
  }
  (void)conn->Close();
}

}  // namespace
}  // namespace opsagent::handler::facts
