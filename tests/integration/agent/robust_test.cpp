// The installed agent under what careless operators and attackers do to it:
// closed or unread standard streams, a second instance, baseline jobs cut
// short by shutdown, hostile client texts and odd settings.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "morvane.grpc.pb.h"
#include "policy.grpc.pb.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using harness::Agent;
using harness::AgentOptions;
using harness::ReadFile;
using harness::WriteFile;
using namespace std::chrono_literals;

constexpr const char* kRunLog = "/opt/Vexa/log/run.log";
// The tabs and the line feed belong to the match: "Initialized Vexa Logger" does not contain this
// text, so that record is never taken for readiness.
constexpr const char* kReady = "\tINFO\tInitialized Vexa\n";

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The needle must not be empty, or every position would count.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Polls because the agent writes the file on its own time. The file is read afresh on each round,
// and a file that does not exist yet just means another round. The steady clock keeps the limit
// right when the wall clock is set.
bool WaitForFile(const std::string& path, std::string_view needle, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::exists(path, ec) && ReadFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The result of the wait is dropped, so a channel comes back even when nothing connected within 10
// seconds; the caller sees that as a failed call.
std::shared_ptr<grpc::Channel> Connect(const std::string& port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials());
  channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
  return channel;
}

// The nonce is not zero so that an unset reply field, which reads 0, cannot pass for the echo. The
// deadline turns an agent that hangs into a false result instead of a stuck test.
bool HealthCheck(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = feeder::LogService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  feeder::NonceMessage nonce;
  nonce.set_nonce(7);
  feeder::ReplyMessage reply;
  return stub->HealthCheck(&ctx, nonce, &reply).ok() && reply.retval() == 7;
}

class RobustTest : public ::testing::Test {
 protected:
  // The tests share the fixed paths under /opt/Vexa, so each one begins with a reset.
  void SetUp() override { harness::ResetInstall(); }
};

TEST_F(RobustTest, AgentStartedWithStandardOutputClosedWritesEachRecordOnce) {
  Agent agent({.stdout_fd = -1});
  ASSERT_TRUE(WaitForFile(kRunLog, kReady)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = ReadFile(kRunLog);
  // A new file gets the lowest free descriptor. With descriptor 1 closed at start, the log file
  // could become standard output itself and take each record twice, hence exact counts and not
  // just a search.
  EXPECT_EQ(Count(log, kReady), 1u) << log;
  EXPECT_EQ(Count(log, "\tINFO\tTerminated Vexa\n"), 1u) << log;
}

TEST_F(RobustTest, StandardOutputThatNobodyReadsHoldsUpNeitherServingNorShutdown) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A small pipe, already full: every console write would wait for ever.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // Non-blocking only while filling: the write that finds the pipe full then fails and ends the
  // loop, where a blocking one would hang the test.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  // 512 divides the pipe size, so no gap is left for a short record: 4096 bytes take eight chunks
  // and the ninth write fails.
  const std::string chunk(512, 'x');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  // The flag belongs to the open pipe end, not to one descriptor, so the agent would inherit it.
  // Its writes would then fail at once instead of blocking, and the test would prove nothing.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);

  Agent agent({.stdout_fd = fds[1]});
  ::close(fds[1]);
  ASSERT_TRUE(WaitForFile(kRunLog, kReady)) << ReadFile(kRunLog);
  EXPECT_TRUE(HealthCheck(Connect("32767")));

  // Once the console is read again it says what it missed.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char buf[4096];
  // The read end was made non-blocking above, so the loop ends when the pipe is empty, though the
  // agent still holds the write end.
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
  const std::string log = ReadFile(kRunLog);
  EXPECT_NE(log.find("\tINFO\tTerminated Vexa\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tWARN\tStandard output could not take "), std::string::npos) << log;
  ::close(fds[0]);
}

TEST_F(RobustTest, ASecondAgentSaysSoAndLeavesTheFirstOnesPortFile) {
  Agent first({.args = {"-gRPC", "0"}});
  ASSERT_TRUE(first.WaitForStdout(kReady));
  // Port 0 lets the system choose, so the port has to be learnt from this file. Despite its name
  // it holds a port number, as the connection below shows.
  const std::string port = ReadFile("/opt/Vexa/Vexa.pid");

  Agent second({.args = {"-gRPC", "0"}});
  const auto status = second.Wait(30s);
  // Wait() returns an optional, which must hold a value before it is dereferenced below.
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(second.Stdout().find("\tERROR\tAnother Vexa agent is running"), std::string::npos) << second.Stdout();
  // The second agent has to give up before it reports its logger as initialized.
  EXPECT_EQ(second.Stdout().find("Initialized Vexa Logger"), std::string::npos) << second.Stdout();
  EXPECT_EQ(ReadFile("/opt/Vexa/Vexa.pid"), port);
  EXPECT_TRUE(HealthCheck(Connect(port)));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_FALSE(fs::exists("/opt/Vexa/Vexa.pid"));
}

TEST_F(RobustTest, AStalePortFileIsReplacedAndOnlyOurOwnIsDeleted) {
  // Left by an agent that was killed: it names a port nobody serves.
  WriteFile("/opt/Vexa/Vexa.pid", "12345");
  {
    Agent agent({.args = {"-gRPC", "0"}});
    ASSERT_TRUE(agent.WaitForStdout(kReady));
    const std::string port = ReadFile("/opt/Vexa/Vexa.pid");
    EXPECT_NE(port, "12345");
    EXPECT_TRUE(HealthCheck(Connect(port)));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_FALSE(fs::exists("/opt/Vexa/Vexa.pid"));
  }
  // On a fixed port the agent writes no port file, so a stale one is not left
  // to mislead clients either.
  WriteFile("/opt/Vexa/Vexa.pid", "12345");
  Agent agent({});
  ASSERT_TRUE(agent.WaitForStdout(kReady));
  EXPECT_FALSE(fs::exists("/opt/Vexa/Vexa.pid"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

struct BaselineReply {
  grpc::Status status;
  policy::baselineResponse response;
};

// The method names one of three calls; any other text makes no call and returns a default status,
// which is OK, with an empty response. No deadline is set, so the call lasts as long as the job,
// which the shutdown test relies on.
BaselineReply Baseline(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                       const std::string& document) {
  auto stub = policy::PolicyService::NewStub(channel);
  policy::policy request;
  request.set_payload(document);
  BaselineReply reply;
  grpc::ClientContext ctx;
  if (method == "scan") reply.status = stub->baselineScan(&ctx, request, &reply.response);
  if (method == "repair") reply.status = stub->baselineRepair(&ctx, request, &reply.response);
  if (method == "back") reply.status = stub->baselineBack(&ctx, request, &reply.response);
  return reply;
}

// Only the install tree as installed: no folder made by the test.
TEST_F(RobustTest, BaselineJobsKeepTheirReportsAndRollbackFilesOnTheInstalledLayout) {
  WriteFile("/opt/Vexa/compliance/template/base", "R1\n");
  // Repair records the old value in the rollback file; rollback reads it back.
  WriteFile("/opt/Vexa/compliance/items/R1_value.sh",
            "#!/bin/sh\n"
            "case $2 in\n"
            "c) echo success@old@old ;;\n"
            "s) echo old > \"$3\" && echo success@old@new ;;\n"
            "b) v=$(cat \"$3\") && echo success@new@$v ;;\n"
            "esac\n",
            0755);
  Agent agent({});
  ASSERT_TRUE(agent.WaitForStdout(kReady));
  auto channel = Connect("32767");
  // The order matters: repair writes "old" to the file named by its third argument, and back reads
  // it to print success@new@old. If the file cannot be written or read, the && in the script drops
  // the success line and the report check fails.
  for (const char* method : {"scan", "repair", "back"}) {
    auto reply = Baseline(channel, method, R"({"Config":"base"})");
    ASSERT_TRUE(reply.status.ok()) << method;
    EXPECT_EQ(reply.response.status(), 1) << method;
    const std::string report = ReadFile(reply.response.filepath());
    EXPECT_NE(report.find("success"), std::string::npos) << method << ": " << reply.response.filepath();
    EXPECT_EQ(report.find("fail"), std::string::npos) << method << ": " << report;
  }
  // The rollback went through and retired its file.
  std::vector<std::string> rollback;
  for (const auto& e : fs::directory_iterator("/opt/Vexa/compliance/rollback")) {
    rollback.push_back(e.path().filename().string());
  }
  // One entry means the file was renamed, not copied. The leading dot marks it as used.
  ASSERT_EQ(rollback.size(), 1u);
  EXPECT_TRUE(rollback[0].starts_with(".base_")) << rollback[0];
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

// Processes in this namespace running the program with this argument.
std::size_t Running(const std::string& program, const std::string& arg) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(e.path().string() + "/cmdline");
    // The kernel ends each argument with a zero byte, so "sleep 1001" reads as sleep, zero, 1001,
    // zero. The zeros are built as one-character strings because the literal "\0" would convert to
    // an empty string.
    if (cmdline == program + std::string(1, '\0') + arg + std::string(1, '\0')) ++n;
  }
  return n;
}

TEST_F(RobustTest, ShutdownStopsARunningBaselineJobAndClosesItsReport) {
  WriteFile("/opt/Vexa/compliance/template/slow", "S1\nS2\n");
  // The script's child ignores SIGTERM; only its group's SIGKILL ends it.
  WriteFile("/opt/Vexa/compliance/items/S1_wait.sh",
            "#!/bin/sh\ntouch /tmp/job-started\n(trap '' TERM; exec sleep 1001) &\nwait\n", 0755);
  WriteFile("/opt/Vexa/compliance/items/S2_never.sh", "#!/bin/sh\ntouch /tmp/second-item\n", 0755);
  Agent agent({});
  ASSERT_TRUE(agent.WaitForStdout(kReady));
  auto channel = Connect("32767");
  BaselineReply reply;
  // The call returns only when the job ends, so it needs its own thread. The reply belongs to that
  // thread until join().
  std::thread job([&] { reply = Baseline(channel, "scan", R"({"Config":"slow"})"); });
  // Waits up to 600 times 100 ms, a minute, so that the signal arrives while the first item is
  // running.
  for (int i = 0; i < 600 && !fs::exists("/tmp/job-started"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists("/tmp/job-started"));
  // The exec turns the subshell into sleep itself, which gives this exact command line, and an
  // ignored signal stays ignored across exec.
  EXPECT_EQ(Running("sleep", "1001"), 1u);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  job.join();
  EXPECT_EQ(Running("sleep", "1001"), 0u) << "the job's processes outlived the agent";
  EXPECT_FALSE(fs::exists("/tmp/second-item"));
  // The report was closed with its counters: one item, failed.
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  const std::string report = ReadFile(reply.response.filepath());
  EXPECT_EQ(report.find("succPercent"), std::string::npos) << report;
  EXPECT_NE(report.find("\t1\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace vexa
