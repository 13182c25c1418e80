// The loader when the rule map cannot be made: it reports in order, goes on
// without the file object (no program is loaded), keeps the monitor object,
// and the process-table code copes with the missing proc_pool.
#include "enforcer/bpflsm/bpf_enforcer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bpf_fixture.h"
#include "module/processtree/process_tree.h"

namespace vexa::bpflsm {
namespace {

using vexa::testing::CaptureReporter;
using vexa::testing::PrivateMounts;
using vexa::testing::ScratchDir;

// Whether this process may lift its locked-memory limit (tried in a child,
// so that the test process keeps its limit until the loader lifts it).
bool CanLiftMemlock() {
  pid_t child = ::fork();
  if (child == 0) {
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::_exit(::setrlimit(RLIMIT_MEMLOCK, &unlimited) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BPFEnforcerTest, CarriesOnWithoutTheFileObjectWhenVexaHipsCannotBeCreated) {
  ASSERT_TRUE(PrivateMounts());
  ScratchDir dir;
  const std::string pinRoot = dir.path() + "/missing";
  CaptureReporter reporter;

  auto enforcer = NewBPFEnforcer(pinRoot, reporter, BPFEnforcerOptions{true, false});
  if (!CanLiftMemlock()) {
    // Without the right to lift the limit (no CAP_SYS_RESOURCE) there is no
    // enforcer at all, and nothing else is tried.
    EXPECT_EQ(enforcer, nullptr);
    ASSERT_EQ(reporter.lines.size(), 1u);
    EXPECT_EQ(reporter.lines[0], std::make_pair(runlog::Level::Error, std::string("Error removing rlimit failed to "
                                                                                 "set memlock rlimit: Operation "
                                                                                 "not permitted")));
    return;
  }
  ASSERT_NE(enforcer, nullptr);
  ASSERT_GE(reporter.lines.size(), 2u);
  EXPECT_EQ(reporter.lines[0].first, runlog::Level::Error);
  EXPECT_EQ(reporter.lines[0].second,
            "error creating vexa_hips map: mount bpf on " + pinRoot + ": No such file or directory");
  EXPECT_EQ(reporter.lines[1], std::make_pair(runlog::Level::Error, std::string("file protect LSM attach fail!")));
  EXPECT_FALSE(enforcer->ObjFile.Loaded());
  EXPECT_FALSE(enforcer->ObjRansomWare.Loaded()) << "ransomware protection is off";
  EXPECT_TRUE(enforcer->Probes.empty());
  EXPECT_FALSE(enforcer->RuleMapsReady());
  EXPECT_EQ(enforcer->ProcPoolFd(), -1);
  EXPECT_EQ(enforcer->RbFileFd(), -1);
  // The monitor object has maps only, so it loads wherever maps can be made.
  EXPECT_GE(enforcer->RbFd(), 0);
  EXPECT_EQ(reporter.lines.size(), 2u) << reporter.lines.back().second;

  reporter.lines.clear();
  processtree::GetProcPidInfo(*enforcer);
  ASSERT_EQ(reporter.lines.size(), 1u) << "seeding without proc_pool is reported once and skipped";
  EXPECT_EQ(reporter.lines[0].first, runlog::Level::Warn);
  auto reader = processtree::ReceiveProcessEvent(*enforcer, reporter);
  EXPECT_NE(reader, nullptr) << "the monitor ring buffer is readable";
  reader.reset();

  reporter.lines.clear();
  auto destroyed = enforcer->DestroyBPFEnforcer();
  EXPECT_TRUE(destroyed) << destroyed.error().message;
  EXPECT_TRUE(enforcer->DestroyBPFEnforcer()) << "a second teardown does nothing";
  EXPECT_TRUE(reporter.lines.empty());
}

}  // namespace
}  // namespace vexa::bpflsm
