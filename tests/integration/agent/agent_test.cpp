// The installed agent, started as a process and reached over gRPC on the
// loopback interface of a private network namespace.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "morvane.grpc.pb.h"
#include "policy.grpc.pb.h"
#include "reflection.grpc.pb.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using harness::Agent;
using harness::AgentOptions;
using harness::InOrder;
using harness::ReadFile;
using harness::WriteFile;
using namespace std::chrono_literals;

// The newline right after the name keeps "Initialized Vexa Logger", an earlier entry, from passing
// as the ready entry.
constexpr const char* kReady = "\tINFO\tInitialized Vexa\n";
// Listed in the order the agent logs them; tests append this list to the entries they expect
// before it and pass the whole to InOrder.
constexpr const char* kShutdown[] = {"Terminated Vexa", "Stopped Vexa Logger", "Waiting for routine terminations"};
constexpr const char* kEngine = "/opt/Vexa/bin/falco";

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Stream clients registered so far for the method.
std::size_t Added(const std::string& text, const std::string& method) {
  // The client's details and filter stand between the two matched parts of an entry, so its start
  // and end are tested apart. getline has removed the newline, which lets the method name be
  // matched as the very end of the line.
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\tINFO\tAdded a new client (") != std::string::npos && line.ends_with(") for " + method)) ++n;
  }
  return n;
}

// True when `text` has the shape: "D" stands for any decimal digit, every
// other character for itself.
bool HasShape(std::string_view text, std::string_view shape) {
  // Equal lengths let one index serve both strings in the loop below.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // isdigit is defined only for unsigned char values and EOF, so a negative char has to be cast
    // first.
    const bool ok = shape[i] == 'D' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The result of the ten-second wait is dropped: if the agent can't be reached, the caller's first
// call on the channel reports it.
std::shared_ptr<grpc::Channel> Connect(const std::string& port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials());
  channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
  return channel;
}

// Gives each test a fresh install tree. Tests that need a serving agent pair StartServing with
// Stop, while tests of start-up failures build an Agent directly and wait for its exit status.
class AgentTest : public ::testing::Test {
 protected:
  // The reset also empties /tmp, where the harness keeps the agents' output files, so the output
  // of an agent from before a reset can't be read afterwards.
  void SetUp() override { harness::ResetInstall(); }

  // Starts the agent and waits until it serves.
  std::unique_ptr<Agent> StartServing(AgentOptions options) {
    // An ASSERT can't be used in a function that returns a value, so a failed start is recorded
    // and the agent is still handed back.
    auto agent = std::make_unique<Agent>(std::move(options));
    EXPECT_TRUE(agent->WaitForStdout(kReady)) << agent->Stdout() << agent->Stderr();
    return agent;
  }

  // Ends the agent with SIGTERM and checks the shutdown sequence.
  void Stop(Agent& agent) {
    // Wait gives no value when the agent had to be killed at the time limit or died from a signal.
    // An empty optional differs from 0, so the next check fails in both cases.
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout();
    // The signal entry comes first and the common shutdown entries must follow it in order; other
    // entries may lie between them.
    std::vector<std::string> sequence{"Got a signal to terminate Vexa"};
    sequence.insert(sequence.end(), std::begin(kShutdown), std::end(kShutdown));
    EXPECT_TRUE(InOrder(agent.Stdout(), sequence)) << agent.Stdout();
  }
};

TEST_F(AgentTest, EarlyEndsAndTheirExitStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  };
  // The file has to exist for the format case, because a named file that is missing leaves the
  // default configuration in force.
  WriteFile("/opt/Vexa/bin/Vexa.conf", "gRPC: 1\n");
  for (const auto& c : {
           Case{"unknown option", {"-nope"}, {}, 2, "", "flag provided but not defined: -nope\nUsage of "},
           Case{"bad boolean", {"-coverageTest=maybe"}, {}, 2, "", "invalid boolean value \"maybe\""},
           Case{"help", {"-help"}, {}, 0, "", "Usage of /opt/Vexa/bin/VexaMain:\n"},
           Case{"unreadable format",
                {},
                {{"VEXA_CFG", "Vexa.conf"}},
                1,
                "\tERROR\tunsupported configuration file format",
                ""},
       }) {
    // Each case runs its own process, and the output is read only after Wait, when the agent can
    // write no more.
    Agent agent({.args = c.args, .env = c.env});
    EXPECT_EQ(agent.Wait(), c.status) << c.name;
    const auto out = agent.Stdout();
    EXPECT_NE(out.find(c.out), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(agent.Stderr().find(c.err), std::string::npos) << c.name << "\n" << agent.Stderr();
    // The daemon never started.
    EXPECT_EQ(out.find("Host Name:"), std::string::npos) << c.name;
  }
}

TEST_F(AgentTest, NonRootIsRefused) {
  // With a run log it may write, the agent only says that it needs root.
  WriteFile("/opt/Vexa/log/run.log", "", 0666);
  {
    // The harness uses the same number for the group and drops the supplementary groups, so only
    // the 0666 mode of the run log lets this agent write to it.
    Agent agent({.uid = 65534});
    EXPECT_EQ(agent.Wait(), 1) << "a start-up failure is not a success";
    const auto out = agent.Stdout();
    EXPECT_NE(out.find("\tINFO\tNeed to have root privileges to run /opt/Vexa/bin/VexaMain\n\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Arguments ["), std::string::npos) << out;
    // Apart from build information, one INFO or ERROR entry is allowed. With two BUILD-INFO
    // entries, for example, the total has to be three.
    EXPECT_EQ(Count(out, "\tINFO\t") + Count(out, "\tERROR\t"), 1 + Count(out, "\tINFO\tBUILD-INFO:")) << out;
  }
  // Without one, it ends before the entry with the error on standard error.
  fs::remove("/opt/Vexa/log/run.log");
  Agent agent({.uid = 65534});
  auto status = agent.Wait();
  // The status is dereferenced next, so a run that ended by a signal or by the time limit has to
  // stop the test here.
  ASSERT_TRUE(status.has_value());
  // Only failure is required here, not a certain exit status, unlike the refusal above.
  EXPECT_NE(*status, 0);
  EXPECT_NE(agent.Stderr().find("run.log"), std::string::npos) << agent.Stderr();
  EXPECT_EQ(agent.Stdout().find("Need to have root"), std::string::npos);
}

TEST_F(AgentTest, ExecutablePathMustBePlain) {
  // One directory name holds a space and the other plus signs. The program is copied there because
  // the agent judges the path it runs from.
  for (const std::string dir : {"/opt/Vexa/bad dir/bin", "/opt/Vexa/c++/bin"}) {
    fs::create_directories(dir);
    fs::copy_file("/opt/Vexa/bin/VexaMain", dir + "/VexaMain");
    Agent agent({.exe = dir + "/VexaMain"});
    EXPECT_EQ(agent.Wait(), 1) << dir;
    const auto out = agent.Stdout();
    EXPECT_NE(out.find("\tERROR\tInvalid characters in executable path\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Arguments ["), std::string::npos) << out;
  }
}

TEST_F(AgentTest, ServesHealthCheckAndReflectionAndWritesTheHostFacts) {
  // The host name is given as an option so that the log entry can be compared with a known text.
  auto agent = StartServing({.args = {"-host", "testhost"}});
  auto channel = Connect("32767");

  auto stub = feeder::LogService::NewStub(channel);
  // The service echoes the nonce; the negative value shows that the sign survives the round trip.
  for (int nonce : {42, -7}) {
    // A ClientContext serves a single call, so each round needs a new one.
    grpc::ClientContext ctx;
    feeder::NonceMessage request;
    request.set_nonce(nonce);
    feeder::ReplyMessage reply;
    ASSERT_TRUE(stub->HealthCheck(&ctx, request, &reply).ok());
    EXPECT_EQ(reply.retval(), nonce);
  }

  // Reflection lists what the agent registers: the log service, the policy
  // service and the reflection service itself.
  auto reflection = grpc::reflection::v1alpha::ServerReflection::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = reflection->ServerReflectionInfo(&ctx);
  grpc::reflection::v1alpha::ServerReflectionRequest request;
  request.set_list_services("");
  ASSERT_TRUE(stream->Write(request));
  // Tells the server that no more requests follow, which lets it end its side of the stream.
  stream->WritesDone();
  grpc::reflection::v1alpha::ServerReflectionResponse response;
  ASSERT_TRUE(stream->Read(&response));
  std::set<std::string> services;
  for (const auto& s : response.list_services_response().service()) services.insert(s.name());
  // A set makes the comparison independent of the order in which the services are listed, while a
  // missing or additional service still fails.
  EXPECT_EQ(services, (std::set<std::string>{"feeder.LogService", "grpc.reflection.v1alpha.ServerReflection",
                                             "policy.PolicyService"}));
  // The stream is read to its end before Finish collects the final status.
  while (stream->Read(&response)) {
  }
  EXPECT_TRUE(stream->Finish().ok());

  // Host facts, probe data and CPU limit.
  struct utsname uts {};
  ::uname(&uts);
  // The kernel release is compared with what uname reports, so the test holds on machines with
  // different kernels.
  const auto out = agent->Stdout();
  EXPECT_NE(out.find("\tINFO\tHost Name: testhost\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("\tINFO\tKernel Version: ") + uts.release + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tINFO\tids is not open,do not run falco\n"), std::string::npos) << out;
  EXPECT_NE(ReadFile("/opt/Vexa/log/run.log").find(kReady), std::string::npos);
  const auto probe = ReadFile("/tmp/quarnProbeData.cfg");
  // The image name differs between machines, so only the start of the record is checked here; the
  // next check covers everything from the kernel version to the closing brace.
  EXPECT_TRUE(probe.starts_with("{\"OSImage\":\"")) << probe;
  EXPECT_NE(probe.find(std::string(",\"KernelVersion\":\"") + uts.release +
                       "\",\"KubeletVersion\":\"\",\"ContainerRuntime\":\"\",\"ActiveLSM\":\"\","
                       "\"KernelHeaderPresent\":true,\"HostSecurity\":false,\"ContainerSecurity\":false,"
                       "\"ContainerDefaultPosture\":{\"file\":\"audit\"},\"HostDefaultPosture\":{\"file\":\"audit\"}}"),
            std::string::npos)
      << probe;
  // Where this directory exists, the harness has mounted a tmpfs over it. The files below are
  // therefore ordinary ones that read back exactly what the agent wrote, with no newline added by
  // the kernel.
  if (fs::is_directory("/sys/fs/cgroup/cpu")) {
    EXPECT_EQ(ReadFile("/sys/fs/cgroup/cpu/climits/cpu.cfs_quota_us"), "25000");
    EXPECT_EQ(ReadFile("/sys/fs/cgroup/cpu/climits/cgroup.procs"), std::to_string(agent->pid()));
  }
  Stop(*agent);
  // A clean run says nothing on standard error.
  EXPECT_EQ(agent->Stderr(), "");
}

TEST_F(AgentTest, ShutdownPublishesToWatchersAndIgnoresASecondSignal) {
  auto agent = StartServing({.args = {"-host", "testhost"}});
  auto channel = Connect("32767");
  auto stub = feeder::LogService::NewStub(channel);

  grpc::ClientContext messages_ctx;
  feeder::RequestMessage any;
  any.set_filter("anything at all");
  auto messages = stub->WatchMessages(&messages_ctx, any);
  // A client that stays connected and never reads must not hold shutdown up.
  grpc::ClientContext idle_ctx;
  feeder::RequestMessage policy;
  policy.set_filter("policy");
  auto idle = stub->WatchAlerts(&idle_ctx, policy);
  // Both clients must be registered before the signal is sent; otherwise the shutdown message
  // could be published before the reader is there to get it.
  ASSERT_TRUE(agent->WaitForStdout("for WatchMessages\n"));
  ASSERT_TRUE(agent->WaitForStdout(", policy) for WatchAlerts\n"));

  agent->Signal(SIGTERM);
  // Waiting for the entry ensures that the second signal arrives when the first has already been
  // taken, and that the two aren't merged while pending.
  ASSERT_TRUE(agent->WaitForStdout("\tINFO\tGot a signal to terminate Vexa\n"));
  agent->Signal(SIGTERM);

  std::vector<feeder::Message> received;
  // Read returns false when the stream ends, so this loop also shows that shutdown closes the
  // stream of a reading client.
  for (feeder::Message m; messages->Read(&m);) received.push_back(m);
  // Stop sends one more SIGTERM if the agent is still there, and still expects exit status 0 and
  // the full sequence.
  Stop(*agent);

  // Other messages may be delivered as well, so the wanted one is searched for and not expected at
  // a fixed place.
  auto it =
      std::ranges::find_if(received, [](const auto& m) { return m.message() == "Got a signal to terminate Vexa"; });
  // An ASSERT, because the iterator is dereferenced below.
  ASSERT_NE(it, received.end()) << received.size() << " messages";
  EXPECT_EQ(it->type(), "Message");
  EXPECT_EQ(it->level(), "INFO");
  EXPECT_EQ(it->hostname(), "testhost");
  EXPECT_EQ(it->hostip(), "127.0.0.1");  // the default route goes through lo
  EXPECT_EQ(it->clustername(), "");
  // The shape checks digits and separators but not ranges, and asks for exactly six fractional
  // digits.
  EXPECT_TRUE(HasShape(it->updatedtime(), "DDDD-DD-DDTDD:DD:DD.DDDDDDZ")) << it->updatedtime();
  // Only a floor: a zero or very small time fails, and the exact value is left open.
  EXPECT_GT(it->timestamp(), 1'600'000'000);
  // The port file belongs to a system-chosen port only.
  EXPECT_EQ(agent->Stdout().find("Deleting PID file"), std::string::npos);
  // Neither stream is completed with Finish, so both calls are cancelled before their contexts and
  // readers go out of scope.
  idle_ctx.TryCancel();
  messages_ctx.TryCancel();
}

TEST_F(AgentTest, AlertAndLogStreamsAcceptOnlyTheirFilters) {
  auto agent = StartServing({});
  auto stub = feeder::LogService::NewStub(Connect("32767"));
  struct Case {
    bool alerts;  // else logs
    std::string filter;
    bool accepted;
  };
  // The pairs show that the letter case of a filter counts and that each method has its own set:
  // "policy" is accepted for alerts and refused for logs.
  for (const auto& c :
       {Case{true, "policy", true}, Case{true, "all", true}, Case{true, "Policy", false}, Case{true, "", false},
        Case{false, "all", true}, Case{false, "system", true}, Case{false, "policy", false}}) {
    const std::string method = c.alerts ? "WatchAlerts" : "WatchLogs";
    const std::string what = method + " \"" + c.filter + "\"";
    grpc::ClientContext ctx;
    // Bounds the blocking read. If a stream that should be refused stayed open, Read would return
    // at the deadline and the status check would fail, where the test would otherwise hang.
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    feeder::RequestMessage request;
    request.set_filter(c.filter);
    // The agent's output accumulates over all cases, so a refusal is proved by an unchanged count
    // and not by the absence of entries. It is read before the call starts.
    const auto added_before = Added(agent->Stdout(), method);
    // An accepted stream stays open until cancelled; a refused one ends at once.
    auto drain = [&](auto stream, auto message) {
      // Cancelling only after the entry has appeared proves that the client was registered. The
      // cancellation then makes the read below return false.
      if (c.accepted) {
        EXPECT_TRUE(agent->WaitForStdout(", " + c.filter + ") for " + method + "\n", 20s)) << what;
        ctx.TryCancel();
      }
      // No event is produced during the test, so neither kind of stream may deliver a message.
      EXPECT_FALSE(stream->Read(&message)) << what;
      return stream->Finish();
    };
    // The two calls return readers of different types, hence the generic lambda; the second
    // argument gives the message type to read into.
    const grpc::Status status = c.alerts ? drain(stub->WatchAlerts(&ctx, request), feeder::Alert{})
                                         : drain(stub->WatchLogs(&ctx, request), feeder::Log{});
    if (c.accepted) {
      // The client's own cancellation must be what ended the stream. An OK status here would mean
      // that the agent had closed it.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << what;
    } else {
      // Refused at once, with success, and nothing registered.
      EXPECT_TRUE(status.ok()) << what << ": " << status.error_message();
      // Read and Finish have returned by now, so the agent has dealt with the request when the
      // entries are counted again.
      EXPECT_EQ(Added(agent->Stdout(), method), added_before) << what;
    }
  }
  Stop(*agent);
}

TEST_F(AgentTest, SystemChosenPortIsWrittenAndRemoved) {
  auto agent = StartServing({.args = {"-gRPC", "0"}});
  // The file can be read at once, because StartServing returns after the ready entry and the port
  // is chosen before that.
  const auto port = ReadFile("/opt/Vexa/Vexa.pid");
  // The content must be a bare decimal number: one to five digits, no leading zero and no newline.
  // "40123" passes, while "040123" fails by its length and its first digit.
  ASSERT_TRUE(!port.empty() && port.size() <= 5 && port[0] != '0' && HasShape(port, std::string(port.size(), 'D')))
      << "[" << port << "]";
  // A health check on the port read from the file proves that the number written is the port
  // really served.
  auto stub = feeder::LogService::NewStub(Connect(port));
  grpc::ClientContext ctx;
  feeder::NonceMessage request;
  request.set_nonce(7);
  feeder::ReplyMessage reply;
  ASSERT_TRUE(stub->HealthCheck(&ctx, request, &reply).ok());
  EXPECT_EQ(reply.retval(), 7);

  Stop(*agent);
  // The agent has exited when Stop returns, so the file needs no polling.
  EXPECT_FALSE(fs::exists("/opt/Vexa/Vexa.pid"));
  EXPECT_TRUE(InOrder(agent->Stdout(), {"Waiting for routine terminations", "Deleting PID file"}));
}

TEST_F(AgentTest, BusyPortEndsStartUpAfterFiveAttempts) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Connections of earlier tests may linger on the port in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(32767);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Binding isn't enough: on Linux, two sockets with SO_REUSEADDR may bind the same port as long
  // as neither listens. Listening makes the port truly taken.
  ASSERT_EQ(::listen(fd, 1), 0);

  Agent agent({});
  // The socket stays open until the agent has ended; a port freed earlier could let one of the
  // later attempts succeed.
  EXPECT_EQ(agent.Wait(), 1) << "a start-up failure is not a success";
  ::close(fd);
  const auto out = agent.Stdout();
  EXPECT_EQ(Count(out, "\tWARN\tFailed to listen a port ("), 5u) << out;
  EXPECT_NE(out.find("\tERROR\tFailed to intialize Vexa Logger\n"), std::string::npos) << out;
  EXPECT_TRUE(InOrder(out, {"Terminated Vexa", "Waiting for routine terminations"})) << out;
  // The logger never came up, so neither its start nor its stop may be logged, although the rest
  // of the shutdown is.
  EXPECT_EQ(out.find("Initialized Vexa Logger"), std::string::npos);
  EXPECT_EQ(out.find("Stopped Vexa Logger"), std::string::npos);
}

TEST_F(AgentTest, CoverageTestStartsAndStopsWithoutASignal) {
  // With this option the agent goes through start-up and shutdown by itself. Other tests use it to
  // get a complete run without sending a signal.
  Agent agent({.args = {"-coverageTest"}});
  EXPECT_EQ(agent.Wait(), 0);
  const auto out = agent.Stdout();
  std::vector<std::string> sequence{"Initialized Vexa Logger", "Started to monitor host security policies on gRPC",
                                    "Started to serve gRPC-based log feeds", "Initialized Vexa"};
  // The shutdown entries must follow the start-up entries, so both go into one list and are
  // checked in one pass.
  sequence.insert(sequence.end(), std::begin(kShutdown), std::end(kShutdown));
  EXPECT_TRUE(InOrder(out, sequence)) << out;
  EXPECT_EQ(out.find("Got a signal"), std::string::npos);
}

TEST_F(AgentTest, LogPathSelectsTheSecurityLogFiles) {
  struct Case {
    std::string log_path;
    bool files;
  };
  for (const auto& c : {Case{"stdout", false}, Case{"none", false}, Case{"/tmp/seclogs", true}}) {
    // The install tree is reset once per test and not per case, so files left by an earlier run
    // must go before their presence can tell anything about this one.
    fs::remove("/opt/Vexa/log/access_control.log");
    fs::remove("/opt/Vexa/log/ransom_detection.log");
    Agent agent({.args = {"-coverageTest", "-logPath", c.log_path}});
    EXPECT_EQ(agent.Wait(), 0) << c.log_path;
    EXPECT_TRUE(agent.Stdout().find(kReady) != std::string::npos) << agent.Stdout();
    EXPECT_EQ(fs::exists("/opt/Vexa/log/access_control.log"), c.files) << c.log_path;
    EXPECT_EQ(fs::exists("/opt/Vexa/log/ransom_detection.log"), c.files) << c.log_path;
    // The value is a switch, not a path.
    EXPECT_FALSE(fs::exists("/tmp/seclogs"));
  }
}

TEST_F(AgentTest, ConfigurationFileBesideTheExecutableReplacesTheDefaultOne) {
  // This is the default file. The first run must show both of its values, the port and the log
  // path.
  WriteFile("/opt/Vexa/conf/Vexa.yaml", "gRPC: 4100\nlogPath: stdout\n");
  {
    // A named file that does not exist leaves the default file in force.
    Agent agent({.args = {"-coverageTest"}, .env = {{"VEXA_CFG", "/opt/Vexa/conf/absent.yaml"}}});
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_NE(agent.Stdout().find("Final Configuration [{Host:"), std::string::npos);
    EXPECT_NE(agent.Stdout().find(" GRPC:4100 LogPath:stdout "), std::string::npos) << agent.Stdout();
  }
  // The key is spelled GRPC here and gRPC in the default file; both spellings end up in the same
  // setting.
  WriteFile("/opt/Vexa/bin/Vexa.yaml", "GRPC: 4200\nACCESS_CONTROL: on\n");
  Agent agent({.args = {"-coverageTest"}});
  EXPECT_EQ(agent.Wait(), 0);
  const auto out = agent.Stdout();
  EXPECT_NE(out.find("\tINFO\tsetting config from file [Vexa.yaml]\n"), std::string::npos) << out;
  // The log path is "none" again although the default file says "stdout": the file beside the
  // executable replaces the default one and isn't merged with it.
  EXPECT_NE(out.find(" GRPC:4200 LogPath:none "), std::string::npos) << out;
  EXPECT_NE(out.find(" EnableFileProtect:true "), std::string::npos) << out;
}

// The engine stand-in records what it was started with in its output file.
void InstallEngine(int exit_status) {
  // In the script, ${FALCO_BPF_PROBE-unset} prints "unset" only when the variable is absent. The
  // output therefore tells a variable set to nothing from one that was not passed at all.
  WriteFile(kEngine,
            "#!/bin/sh\necho \"HOME=$HOME PROBE=${FALCO_BPF_PROBE-unset} ARGS=$* CWD=$(pwd)\"\nexit " +
                std::to_string(exit_status) + "\n",
            0755);
}

TEST_F(AgentTest, EngineIsStartedAndItsEndReported) {
  struct Case {
    int exit_status;
    std::string line;
  };
  for (const auto& c : {Case{0, "start falco success\n"}, Case{2, "Failed to start falco: exit status 2\n"}}) {
    // The second round needs its own reset, since SetUp ran only once and the engine's output file
    // from the first round would still be there.
    harness::ResetInstall();
    InstallEngine(c.exit_status);
    auto agent = StartServing({.args = {"-intrusion_detection", "on"}});
    // The engine's end may be logged after the ready entry, so it is waited for. Once it appears,
    // the engine's output file is complete as well.
    ASSERT_TRUE(agent->WaitForStdout(c.line)) << agent->Stdout();
    EXPECT_NE(agent->Stdout().find("\tINFO\tids is open,run falco\n"), std::string::npos);
    // The harness passes only PATH to the agent, so the HOME value and the empty probe variable
    // come from the agent. The configuration path is relative to the working directory, which must
    // be the program's own.
    EXPECT_EQ(ReadFile("/opt/Vexa/log/intrusion_detection_run.log"),
              "HOME=/root PROBE= ARGS=-c ../conf/intrusion_detection.conf CWD=/opt/Vexa/bin\n");
    // The agent runs on whatever the engine did.
    auto stub = feeder::LogService::NewStub(Connect("32767"));
    grpc::ClientContext ctx;
    feeder::NonceMessage request;
    feeder::ReplyMessage reply;
    EXPECT_TRUE(stub->HealthCheck(&ctx, request, &reply).ok());
    Stop(*agent);
  }
}

TEST_F(AgentTest, RunningEngineIsNotStartedAgain) {
  // A real program is needed here. For a shell script the exe link in /proc would name the
  // interpreter and not the engine's path.
  fs::copy_file("/bin/sleep", kEngine);
  const pid_t engine = harness::StartBackground({kEngine, "1000"});
  // Wait until the stand-in runs from the engine's path.
  for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(engine) + "/exe") != kEngine; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  Agent agent({.args = {"-coverageTest", "-intrusion_detection", "on"}});
  EXPECT_EQ(agent.Wait(), 0);
  ::kill(engine, SIGKILL);
  const auto out = agent.Stdout();
  EXPECT_TRUE(InOrder(out, {"ids is open,run falco"})) << out;
  // The agent prints the id of the engine it found on a line of its own; the newlines on both
  // sides keep 12 from matching in 4123.
  EXPECT_NE(out.find("\n" + std::to_string(engine) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("falco success"), std::string::npos);
  EXPECT_EQ(out.find("Failed to start falco"), std::string::npos);
  EXPECT_FALSE(fs::exists("/opt/Vexa/log/intrusion_detection_run.log"));

  // Any user may run the engine's file; such a copy is not the agent's
  // engine and does not keep the agent from starting its own.
  const pid_t users = harness::StartBackground(
      {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", kEngine, "1000"});
  // setpriv replaces itself with the engine's file, so the process id stays the same while the
  // link passes from the test program over setpriv to the engine's path.
  for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(users) + "/exe") != kEngine; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The file at the engine's path is still the copy of sleep, which can't work with the engine's
  // arguments. That is why the output file is checked below and not a success entry.
  Agent second({.args = {"-coverageTest", "-intrusion_detection", "on"}});
  EXPECT_EQ(second.Wait(), 0);
  // The launcher opened the engine's output file: the start was tried.
  EXPECT_TRUE(fs::exists("/opt/Vexa/log/intrusion_detection_run.log")) << second.Stdout();
  ::kill(users, SIGKILL);
  // The other user's process must not be reported as the running engine.
  EXPECT_EQ(second.Stdout().find("\n" + std::to_string(users) + "\n"), std::string::npos) << second.Stdout();
}

TEST_F(AgentTest, EngineOutputFileThatCannotBeOpenedEndsTheAgent) {
  // Installed elsewhere, the engine's output goes to a log directory that
  // does not exist.
  fs::create_directories("/opt/Vexa/alt/bin");
  // Relative to this program's directory, ../log is /opt/Vexa/alt/log, which is never created.
  fs::copy_file("/opt/Vexa/bin/VexaMain", "/opt/Vexa/alt/bin/VexaMain");
  // The engine itself is present and would exit with success, so the output file is what makes the
  // start fail.
  InstallEngine(0);
  Agent agent({.args = {"-intrusion_detection", "on"}, .exe = "/opt/Vexa/alt/bin/VexaMain"});
  EXPECT_EQ(agent.Wait(), 1) << agent.Stdout();
  // A dated line: "2024/03/01 10:22:33 open ...".
  const auto err = agent.Stderr();
  // The date, the time and their two spaces take 10 + 1 + 8 + 1 = 20 characters. The size is
  // tested first because the rest of the line is then compared from position 20.
  EXPECT_TRUE(err.size() > 20 && HasShape(err.substr(0, 20), "DDDD/DD/DD DD:DD:DD ") &&
              err.substr(20) == "open ../log/intrusion_detection_run.log: No such file or directory\n")
      << err;
}

namespace vexa {
namespace {

// Sends one baseline request; the status and the report path of the reply.
std::pair<grpc::Status, ::policy::baselineResponse> Baseline(const std::shared_ptr<grpc::Channel>& channel,
                                                            const std::string& method, const std::string& document) {
  auto stub = ::policy::PolicyService::NewStub(channel);
  grpc::ClientContext ctx;
  ::policy::policy request;
  request.set_payload(document);
  ::policy::baselineResponse reply;
  // Any method name other than "scan" and "repair" selects baselineBack.
  grpc::Status status = method == "scan"     ? stub->baselineScan(&ctx, request, &reply)
                        : method == "repair" ? stub->baselineRepair(&ctx, request, &reply)
                                             : stub->baselineBack(&ctx, request, &reply);
  // After a failed call the reply holds no result, so callers check the status first.
  return {status, reply};
}

// The baseline directories of the install tree.
void MakeComplianceTree() {
  // create_directories accepts directories that already exist, so this works whatever the install
  // tree brings along.
  for (const char* dir : {"template", "items", "log"}) fs::create_directories(std::string("/opt/Vexa/compliance/") + dir);
}

TEST_F(AgentTest, PolicyServiceRunsBaselineJobsFromTheInstallTree) {
  // The id A1 ties the three files together: it names the item here, is listed in the template
  // "base" and begins the name of the check script.
  WriteFile("/opt/Vexa/policy/baseline.yaml",
            "- type: t\n  description: d\n  items:\n  - item: {id: A1, name: item one, value: yes}\n");
  MakeComplianceTree();
  WriteFile("/opt/Vexa/compliance/template/base", "A1\n");
  // The script echoes its first argument twice, separated by @, after the word "success" that the
  // report must show.
  WriteFile("/opt/Vexa/compliance/items/A1_check.sh", "#!/bin/sh\necho \"success@$1@$1\"\n", 0755);
  auto agent = StartServing({});
  auto channel = Connect("32767");

  // No template: nothing runs and the path is the agent's own directory.
  auto [empty_status, empty] = Baseline(channel, "scan", "{}");
  ASSERT_TRUE(empty_status.ok());
  EXPECT_EQ(empty.status(), 1);
  EXPECT_EQ(empty.filepath(), "/opt/Vexa/bin");

  auto [status, reply] = Baseline(channel, "scan", R"({"Config":"base","Level":1})");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.status(), 1);
  // The report's name is only known by its prefix, so the path from the reply is used to open it.
  ASSERT_TRUE(reply.filepath().starts_with("/opt/Vexa/compliance/log/scan_")) << reply.filepath();
  const auto report = ReadFile(reply.filepath());
  EXPECT_NE(report.find(" A1"), std::string::npos) << report;
  EXPECT_NE(report.find("success"), std::string::npos) << report;

  // A name that leaves the template directory runs nothing.
  auto [outside_status, outside] = Baseline(channel, "scan", R"({"Config":"../template/base"})");
  // The refusal is carried in the reply: the call itself succeeds, and status 0 with no path shows
  // that nothing ran.
  ASSERT_TRUE(outside_status.ok());
  EXPECT_EQ(outside.status(), 0);
  EXPECT_EQ(outside.filepath(), "");
  Stop(*agent);
}

TEST_F(AgentTest, ShutdownDoesNotWaitForARunningBaselineJob) {
  MakeComplianceTree();
  WriteFile("/opt/Vexa/compliance/template/slow", "S1\n");
  // The marker file tells the test that the job is running. exec then turns the shell into the
  // sleep, which lasts far longer than the shutdown may take.
  WriteFile("/opt/Vexa/compliance/items/S1_wait.sh", "#!/bin/sh\ntouch /tmp/job-started\nexec sleep 1000\n", 0755);
  auto agent = StartServing({});
  auto channel = Connect("32767");
  // The call blocks until the job or the agent ends, so it needs its own thread. Its result is
  // dropped because the shutdown cuts it off.
  std::thread job([&] { (void)Baseline(channel, "scan", R"({"Config":"slow"})"); });
  // Up to 600 rounds of 100 ms, about a minute, for the job to start.
  for (int i = 0; i < 600 && !fs::exists("/tmp/job-started"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists("/tmp/job-started"));

  Stop(*agent);
  // The agent has gone, so the pending call returns and the thread can be joined. It uses the
  // channel by reference and must end before the channel does.
  job.join();
  (void)std::system("pkill -f 'sleep 1000'");
}

}  // namespace
}  // namespace vexa

// This machine lists the BPF LSM but refuses its programs: the agent serves
// without enforcing, and still stores, caches and restores policies.
TEST_F(AgentTest, WithoutAnEnforcerPoliciesAreStoredCachedAndRestored) {
  auto agent = StartServing({.args = {"-access_control", "on"}});
  EXPECT_NE(agent->Stdout().find("\tINFO\tDisabled Vexa Enforcer since No LSM is enabled\n"), std::string::npos)
      << agent->Stdout();
  EXPECT_EQ(agent->Stdout().find("Initialized Vexa Enforcer"), std::string::npos);
  auto stub = policy::PolicyService::NewStub(Connect("32767"));
  // Sends a policy document and returns the status in the reply, which is separate from the status
  // of the call.
  auto send = [&](const std::string& document) {
    policy::policy request;
    request.set_payload(document);
    policy::response response;
    grpc::ClientContext context;
    EXPECT_TRUE(stub->hostPolicy(&context, request, &response).ok());
    return response.status();
  };
  auto list = [&] {
    policy::policyRequest request;
    policy::policyResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(stub->getHostPolicy(&context, request, &response).ok());
    std::vector<std::string> names;
    // The name field carries the complete stored document, as the comparisons with `stored` below
    // show, and not just the policy's name.
    for (const auto& p : response.repolicy()) names.push_back(p.name());
    return names;
  };
  // The stored form is the inner object without its "type" wrapper, with a switched-off
  // preFileList added to what was sent.
  const std::string stored =
      R"({"name":"keep","module":"access_control","severity":2,"fileProtectList":[{"objPath":"/srv/a"}],)"
      R"("preFileList":{"switch-on":false}})";
  EXPECT_EQ(send(R"({"type":"ADDED","object":{"name":"keep","module":"access_control","severity":2,)"
                 R"("fileProtectList":[{"objPath":"/srv/a"}]}})"),
            1);
  // The ransomware policy gets status 2 and must not show up in the list that follows.
  EXPECT_EQ(send(R"({"type":"ADDED","object":{"name":"r","module":"ransomware","switch-on":true}})"), 2);
  EXPECT_EQ(list(), std::vector<std::string>{stored});
  EXPECT_EQ(ReadFile("/opt/Vexa/policy/.cache/keep.yaml"), stored);
  Stop(*agent);

  // The install tree isn't reset between the two agents, so the second one finds the cache file of
  // the first.
  agent = StartServing({.args = {"-access_control", "on"}});
  // `list` captured the stub by reference, so from here on it asks the new agent.
  stub = policy::PolicyService::NewStub(Connect("32767"));
  EXPECT_EQ(list(), std::vector<std::string>{stored});
  Stop(*agent);
}

}  // namespace
}  // namespace vexa
