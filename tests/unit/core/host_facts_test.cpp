/*
 * Checks the facts gathered about the host, the probe's JSON configuration and the CPU limit.
 * Parsers for route and host information get sample command output as strings, and
 * InterfaceAddress asks the real system. The tests that write files use the HostFactsTest fixture,
 * which gives them a scratch directory and a run log inside it. An ordinary directory there plays
 * the part of the cgroup, so quota and process id can be read back as plain text.
 */
#include "core/host_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "log/runlog.h"
#include "support/scratch.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

const auto& ReadAll = testing::ReadFile;

// A scratch directory with the run log captured in it.
class HostFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_ / "run.log";
    ASSERT_TRUE(runlog::Setup({.threshold = runlog::Level::Info, .file = log_.string(), .to_stdout = false}));
  }
  testing::TempDir dir_;
  fs::path log_;
};

// The first "dev" decides even if another follows. Splitting at single spaces turns a double space
// into an empty word, so "dev  eth0" gives an empty name.
TEST(RouteInterface, WordAfterTheFirstDev) {
  struct Case {
    std::string line;
    std::string want;
  };
  for (const auto& c : {
           Case{"default via 10.0.0.1 dev eth0 proto dhcp metric 100", "eth0"},
           Case{"10.0.0.0/8 dev br-1 scope link dev other", "br-1"},
           Case{"default via 10.0.0.1 proto dhcp", ""},
           Case{"default via 10.0.0.1 dev", ""},
           Case{"default  dev  eth0", ""},  // words are split at single spaces
           Case{"", ""},
       }) {
    EXPECT_EQ(RouteInterface(c.line), c.want) << c.line;
  }
}

TEST(InterfaceAddress, FirstAddressWithoutPrefixLength) {
  // Relies on the test machine having a loopback interface with its usual address.
  EXPECT_EQ(InterfaceAddress("lo"), "127.0.0.1");
  EXPECT_EQ(InterfaceAddress("no-such-if0"), "");
  EXPECT_EQ(InterfaceAddress(""), "");
}

// The first line naming the operating system is the one that counts. When it has no separator the
// result is empty, and a later, well-formed line isn't tried. "A: B: C" gives "A", as the second
// separator ends the text.
TEST(ParseOSImage, TextBetweenTheFirstTwoSeparators) {
  struct Case {
    std::string output;
    std::string want;
  };
  for (const auto& c : {
           Case{" Static hostname: node1\n  Operating System: Debian GNU/Linux 12 (bookworm)\n     Kernel: Linux 6.1\n",
                "Debian GNU/Linux 12 (bookworm)"},
           Case{"Operating System: A: B: C\n", "A"},
           Case{"Operating System without separator\nOperating System: later\n", ""},
           Case{"Static hostname: node1\n", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(ParseOSImage(c.output), c.want) << c.output;
  }
}

TEST(QuarnData, CompactJsonInFieldOrder) {
  Node node;
  node.OSImage = "Debian <12>";
  node.KernelVersion = "6.1.0";
  MorvaneConfig config;
  config.DefaultFilePosture = "audit";
  config.HostDefaultFilePosture = "block";
  EXPECT_EQ(QuarnDataJson(node, config, ""),
            R"({"OSImage":"Debian \u003c12\u003e","KernelVersion":"6.1.0","KubeletVersion":"","ContainerRuntime":"",)"
            R"("ActiveLSM":"","KernelHeaderPresent":true,"HostSecurity":false,"ContainerSecurity":false,)"
            R"("ContainerDefaultPosture":{"file":"audit"},"HostDefaultPosture":{"file":"block"}})");
  config.HostDefaultFilePosture = "";
  EXPECT_EQ(QuarnDataJson(node, config, "BPFLSM"),
            R"({"OSImage":"Debian \u003c12\u003e","KernelVersion":"6.1.0","KubeletVersion":"","ContainerRuntime":"",)"
            R"("ActiveLSM":"BPFLSM","KernelHeaderPresent":true,"HostSecurity":true,"ContainerSecurity":false,)"
            R"("ContainerDefaultPosture":{"file":"audit"},"HostDefaultPosture":{}})");
}

TEST_F(HostFactsTest, ProbeDataReplacesTheFileOrReportsTheFailure) {
  struct Capture final : Reporter {
    void Report(runlog::Level level, std::string_view text) override { reports.emplace_back(level, std::string(text)); }
    std::vector<std::pair<runlog::Level, std::string>> reports;
  } reporter;
  Node node;
  MorvaneConfig config;
  // The old content is longer than the new JSON, so a write that didn't truncate would leave a
  // tail of x characters.
  std::ofstream(dir_ / "probe.cfg") << std::string(1000, 'x');
  SetQuarnData(node, config, "", reporter, (dir_ / "probe.cfg").string());
  EXPECT_EQ(ReadAll(dir_ / "probe.cfg"), QuarnDataJson(node, config, ""));
  EXPECT_TRUE(reporter.reports.empty());

  // The function returns nothing, so the reporter is the one place where the failure shows. The
  // missing parent directory isn't created.
  SetQuarnData(node, config, "", reporter, (dir_ / "missing" / "probe.cfg").string());
  ASSERT_EQ(reporter.reports.size(), 1u);
  EXPECT_EQ(reporter.reports[0].first, runlog::Level::Error);
  EXPECT_TRUE(reporter.reports[0].second.starts_with("Error writing quarn config data ")) << reporter.reports[0].second;
}

// Whole numbers from 25 to 99 are accepted after trimming, and the quota is the number times 1000,
// so " 40 " gives 40000. Anything else, 24 and 100 included, falls back to 25000.
TEST_F(HostFactsTest, CpuLimitValuesAndQuota) {
  const std::string kDefaultMessage = "cpu limit size is not digital or not normol\xEF\xBC\x8C so set default size";
  struct Case {
    std::string limit;
    std::string quota;
  };
  for (const auto& c : {Case{"99", "99000"}, Case{"25", "25000"}, Case{" 40 ", "40000"}, Case{"100", "25000"},
                        Case{"24", "25000"}, Case{"abc", "25000"}, Case{"50%", "25000"}, Case{"", "25000"}}) {
    // A fresh log for each case; a default message left by an earlier one would make the later
    // check see a fallback that didn't happen.
    fs::remove(log_);
    ASSERT_TRUE(runlog::Setup({.threshold = runlog::Level::Info, .file = log_.string(), .to_stdout = false}));
    const auto cgroup = dir_ / "climits";
    // On the first pass the directory doesn't exist yet, so this write has no effect and
    // ManageCpuResource has to create the group. On later passes it leaves longer old text that
    // the new quota must replace completely.
    std::ofstream(cgroup / "cpu.cfs_quota_us") << "-1 and more old text";
    ASSERT_TRUE(ManageCpuResource(c.limit, cgroup.string(), 4242)) << c.limit;
    EXPECT_EQ(ReadAll(cgroup / "cpu.cfs_quota_us"), c.quota) << c.limit;
    EXPECT_EQ(ReadAll(cgroup / "cgroup.procs"), "4242");
    const bool defaulted = ReadAll(log_).find("\tINFO\t" + kDefaultMessage + "\n") != std::string::npos;
    // A limit of "25" gives the same quota as the fallback, so only the log message can tell the
    // two apart.
    EXPECT_EQ(defaulted, c.quota == "25000" && c.limit != "25") << c.limit;
  }
}

TEST_F(HostFactsTest, CpuLimitFailuresAreLogged) {
  // No CPU controller directory (a cgroup version 2 host): the group can't be made.
  EXPECT_FALSE(ManageCpuResource("30", (dir_ / "no-controller" / "climits").string(), 1));
  EXPECT_NE(ReadAll(log_).find("\tINFO\tcreate cgroup file failed\n"), std::string::npos);

  // The quota file can't be written.
  fs::create_directories(dir_ / "climits" / "cpu.cfs_quota_us");
  EXPECT_FALSE(ManageCpuResource("30", (dir_ / "climits").string(), 1));
  auto log = ReadAll(log_);
  auto write_failed = log.find("\tINFO\twrite failed,err: ");
  auto step_failed = log.find("\tINFO\twrite cpu limit to file failed\n");
  ASSERT_NE(write_failed, std::string::npos) << log;
  ASSERT_NE(step_failed, std::string::npos) << log;
  // The cause is logged before the step that failed because of it.
  EXPECT_LT(write_failed, step_failed);
}

}  // namespace
}  // namespace vexa
