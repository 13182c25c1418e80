// Security events on the alert stream, the bounds on stream calls and
// connections, the local socket and the health check's status texts, through
// real gRPC clients against a feeder serving in this process.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <malloc.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "feeder/log_service.h"
#include "morvane.grpc.pb.h"
#include "unit/feeder/feeder_fixture.h"

namespace vexa::testing {
namespace {

using ::feeder::Alert;
using ::feeder::RequestMessage;

// A channel of its own: channels with different arguments never share a connection.
std::shared_ptr<grpc::Channel> OwnChannel(const std::string& target) {
  static std::atomic<int> n{0};
  grpc::ChannelArguments args;
  args.SetInt("vexa.test.channel", ++n);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// An alert-stream client that reads on its own thread once told to.
class AlertWatcher {
 public:
  explicit AlertWatcher(const std::shared_ptr<grpc::Channel>& channel, bool read_now = true)
      : stub_(::feeder::LogService::NewStub(channel)) {
    context_.set_wait_for_ready(true);
    RequestMessage request;
    request.set_filter("all");
    reader_ = stub_->WatchAlerts(&context_, request);
    if (read_now) StartReading();
  }
  ~AlertWatcher() {
    context_.TryCancel();
    if (thread_.joinable()) thread_.join();
  }
  void StartReading() {
    thread_ = std::thread([this] {
      Alert a;
      while (reader_->Read(&a)) {
        std::lock_guard lock(mu_);
        if (a.type() == "Missed") {
          missed_ += std::stoull(a.data());
        } else {
          received_.push_back(a);
        }
        cv_.notify_all();
      }
    });
  }
  // Waits until events and reported misses together reach `count`.
  bool WaitAccounted(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() + missed_ >= count; });
  }
  std::vector<Alert> Received() {
    std::lock_guard lock(mu_);
    return {received_.begin(), received_.end()};
  }
  std::uint64_t Missed() {
    std::lock_guard lock(mu_);
    return missed_;
  }

 private:
  std::unique_ptr<::feeder::LogService::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<Alert>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Alert> received_;
  std::uint64_t missed_ = 0;
};

SecLog Event(int n) {
  SecLog log;
  log.Time = "2024-03-07 09:05:01";
  log.Action = "Block";
  log.Source = "/usr/bin/vim";
  log.Path = "/etc/shadow";
  log.Operation = "write";
  log.User = "alice";
  log.PID = 4242;
  log.PPID = 4000;
  log.UID = 1000;
  log.Tags = {"one", "two"};
  log.PolicyName = "protect-shadow";
  log.Message = "event " + std::to_string(n);
  return log;
}

class AlertStreamTest : public ::testing::Test {
 protected:
  TempDir dir_;
  RunLogCapture run_log_{dir_};
};

TEST_F(AlertStreamTest, SecurityEventsReachAlertClientsWithTheDecision) {
  auto options = TestOptions(dir_);
  options.log_path = "none";  // the alert stream does not depend on the log files
  ServingFeeder feeder(std::move(options));
  ASSERT_TRUE(feeder);
  feeder->UpdateEnforcer("BPF LSM");
  AlertWatcher watcher(grpc::CreateChannel(feeder.Target(), grpc::InsecureChannelCredentials()));
  ASSERT_TRUE(run_log_.WaitFor("for WatchAlerts"));

  struct Case {
    std::string module;
    std::string action;
    std::string result;
    bool uid_outside_line = false;  // as decoy hits carry it: not in the JSON line
  };
  const std::vector<Case> cases = {{"access_control", "Block", "Permission denied"},
                                   {"access_control", "Monitor", "Passed"},
                                   {"ransomware", "kill", "Permission denied", true},
                                   {"ransomware", "block", "Permission denied"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SecLog log = Event(static_cast<int>(i));
    log.Action = cases[i].action;
    if (cases[i].uid_outside_line) {
      log.ActorUID = log.UID;
      log.UID = 0;
    }
    feeder->PushSecLog(log, cases[i].module);
  }
  ASSERT_TRUE(watcher.WaitAccounted(cases.size()));
  auto got = watcher.Received();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].module + " " + cases[i].action);
    const Alert& a = got[i];
    EXPECT_EQ(a.type(), cases[i].module);
    EXPECT_EQ(a.action(), cases[i].action);
    EXPECT_EQ(a.result(), cases[i].result);
    EXPECT_EQ(a.policyname(), "protect-shadow");
    EXPECT_EQ(a.source(), "/usr/bin/vim");
    EXPECT_EQ(a.processname(), "/usr/bin/vim");
    EXPECT_EQ(a.resource(), "/etc/shadow");
    EXPECT_EQ(a.operation(), "write");
    EXPECT_EQ(a.hostname(), "test-host");
    EXPECT_EQ(a.enforcer(), "BPF LSM");
    EXPECT_EQ(a.data(), "user=alice");
    EXPECT_EQ(a.pid(), 4242);
    EXPECT_EQ(a.hostpid(), 4242);
    EXPECT_EQ(a.ppid(), 4000);
    EXPECT_EQ(a.uid(), 1000);
    EXPECT_EQ(a.tags(), "one,two");
    EXPECT_EQ(std::vector<std::string>(a.atags().begin(), a.atags().end()), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(a.message(), "event " + std::to_string(i));
    EXPECT_GT(a.timestamp(), 0);
    EXPECT_TRUE(a.updatedtime().ends_with("Z")) << a.updatedtime();
  }
}

TEST_F(AlertStreamTest, ClientThatAsksGetsTheRecentAlertsFirst) {
  auto options = TestOptions(dir_);
  options.limits.recent_alerts = 4;
  ServingFeeder feeder(std::move(options));
  ASSERT_TRUE(feeder);
  // Published before any client: only the last four are kept.
  for (int i = 0; i < 6; ++i) feeder->PushSecLog(Event(i), "access_control");

  auto stub = ::feeder::LogService::NewStub(grpc::CreateChannel(feeder.Target(), grpc::InsecureChannelCredentials()));
  struct Case {
    std::string asked;  // the request header; empty: none
    std::string told;   // the answer's header
    std::vector<std::string> recent;
  };
  for (const auto& c : {Case{"", "", {}}, Case{"0", "0", {}}, Case{"2", "2", {"event 4", "event 5"}},
                        Case{"100", "4", {"event 2", "event 3", "event 4", "event 5"}}, Case{"x", "0", {}}}) {
    SCOPED_TRACE("asked \"" + c.asked + "\"");
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    if (!c.asked.empty()) context.AddMetadata("vexa-recent", c.asked);
    RequestMessage request;
    request.set_filter("all");
    auto reader = stub->WatchAlerts(&context, request);
    // Without the header, the answer's headers come with the first alert.
    if (!c.asked.empty()) {
      reader->WaitForInitialMetadata();
      auto headers = context.GetServerInitialMetadata();
      auto it = headers.find("vexa-recent");
      EXPECT_EQ(it == headers.end() ? std::string() : std::string(it->second.data(), it->second.size()), c.told);
    }
    std::vector<std::string> got;
    Alert a;
    while (got.size() < c.recent.size() && reader->Read(&a)) got.push_back(a.message());
    EXPECT_EQ(got, c.recent);
    context.TryCancel();
    while (reader->Read(&a)) {
    }
    (void)reader->Finish();
  }
}

TEST_F(AlertStreamTest, StalledClientLosesOnlyItsOwnAlertsAndIsToldHowMany) {
  auto options = TestOptions(dir_);
  options.limits.alert_queue = 64;
  ServingFeeder feeder(std::move(options));
  ASSERT_TRUE(feeder);
  // Separate connections, so that the stalled one's flow control is its own.
  AlertWatcher stalled(OwnChannel(feeder.Target()), /*read_now=*/false);
  AlertWatcher reader(OwnChannel(feeder.Target()));
  ASSERT_TRUE(run_log_.WaitFor("for WatchAlerts", 2));

  // Large enough that the stalled client's windows fill long before the end.
  constexpr int kEvents = 4000;
  SecLog log = Event(0);
  log.Message.resize(4096, 'x');
  for (int i = 0; i < kEvents; ++i) {
    log.Path = "/etc/file" + std::to_string(i);
    feeder->PushSecLog(log, "access_control");
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the reader keep up
  }

  // Every event reaches the reading client or is reported to it as missed.
  ASSERT_TRUE(reader.WaitAccounted(kEvents));
  EXPECT_EQ(reader.Received().size() + reader.Missed(), static_cast<std::size_t>(kEvents));
  // The stalled client lost most of them; once it reads, it learns exactly how many.
  stalled.StartReading();
  ASSERT_TRUE(stalled.WaitAccounted(kEvents));
  EXPECT_EQ(stalled.Received().size() + stalled.Missed(), static_cast<std::size_t>(kEvents));
  EXPECT_GT(stalled.Missed(), 0u);
  EXPECT_EQ(feeder->DroppedAlerts(), stalled.Missed() + reader.Missed());
  // What it did receive is in publishing order.
  auto got = stalled.Received();
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_LT(std::stoi(got[i - 1].resource().substr(9)), std::stoi(got[i].resource().substr(9)));
  }
  EXPECT_TRUE(run_log_.WaitFor("missed")) << run_log_.Text();
}

// Opens a message stream that stays open until cancelled.
void OpenMessages(::feeder::LogService::Stub& stub, grpc::ClientContext& context,
                              std::unique_ptr<grpc::ClientReader<::feeder::Message>>& reader,
                              const std::string& filter) {
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  RequestMessage request;
  request.set_filter(filter);
  reader = stub.WatchMessages(&context, request);
}

TEST_F(AlertStreamTest, FiltersAndStreamsPerClientAreBounded) {
  auto options = TestOptions(dir_);
  options.limits.streams_per_address = 2;
  ServingFeeder feeder(std::move(options));
  ASSERT_TRUE(feeder);
  auto stub = ::feeder::LogService::NewStub(grpc::CreateChannel(feeder.Target(), grpc::InsecureChannelCredentials()));

  auto finish_of = [&](const std::string& filter) {
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    RequestMessage request;
    request.set_filter(filter);
    auto reader = stub->WatchMessages(&context, request);
    ::feeder::Message m;
    while (reader->Read(&m)) {
    }
    return reader->Finish();
  };
  auto too_long = finish_of(std::string(257, 'f'));
  EXPECT_EQ(too_long.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(too_long.error_message(), "The filter is longer than 256 bytes.");
  EXPECT_EQ(finish_of(std::string(256, 'f')).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << "accepted, open";
  // The agent learns of the deadline a little later; then that place is free.
  ASSERT_TRUE(run_log_.WaitFor("Deleted the client (", 1));

  // Two streams from this address are open; a third is refused until one ends.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<::feeder::Message>>> readers;
  for (int i = 0; i < 2; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.emplace_back();
    OpenMessages(*stub, *contexts.back(), readers.back(), "");
  }
  ASSERT_TRUE(run_log_.WaitFor("Added a new client (", 3)) << run_log_.Text();
  auto third = finish_of("");
  EXPECT_EQ(third.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(third.error_message(), "Too many streams are open from this client.");
  contexts[0]->TryCancel();
  (void)readers[0]->Finish();
  EXPECT_TRUE(Eventually([&] { return finish_of("").error_code() == grpc::StatusCode::DEADLINE_EXCEEDED; }));
  contexts[1]->TryCancel();
  (void)readers[1]->Finish();
}

// Stalled clients together hold no more alerts than the agent allows in
// all: a user who opens many streams and reads none cannot make the agent
// keep every alert once per stream. What does not fit is missed, and told.
TEST_F(AlertStreamTest, StalledClientsTogetherQueueNoMoreThanTheWholeBound) {
  auto options = TestOptions(dir_);
  options.limits.alert_queue = 400;
  options.limits.queued_alerts = 120;
  ServingFeeder feeder(std::move(options));
  ASSERT_TRUE(feeder);
  std::vector<std::unique_ptr<AlertWatcher>> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(std::make_unique<AlertWatcher>(OwnChannel(feeder.Target()), false));
  ASSERT_TRUE(run_log_.WaitFor("for WatchAlerts", 3));

  // Large alerts, so that few fit in what the transport takes on its way
  // out while nobody reads (a few megabytes).
  constexpr int kEvents = 800;
  SecLog log = Event(0);
  log.Message.resize(64 * 1024, 'x');
  for (int i = 0; i < kEvents; ++i) feeder->PushSecLog(log, "access_control");

  std::size_t received = 0;
  for (auto& watcher : stalled) {
    watcher->StartReading();
    ASSERT_TRUE(watcher->WaitAccounted(kEvents));
    EXPECT_EQ(watcher->Received().size() + watcher->Missed(), static_cast<std::size_t>(kEvents));
    received += watcher->Received().size();
  }
  // Each client alone would have been let 400 queue up; besides the 120
  // queued in all, only what the transport had taken arrives.
  EXPECT_LT(received, 120u + 3 * 150u);
  EXPECT_EQ(feeder->DroppedAlerts(), 3u * kEvents - received);
}

// An alert stream holds no queue room before it has alerts to queue: idle
// streams cost the agent little memory.
TEST_F(AlertStreamTest, IdleAlertStreamsTakeLittleMemory) {
  ServingFeeder feeder(TestOptions(dir_));
  ASSERT_TRUE(feeder);
  auto channel = grpc::CreateChannel(feeder.Target(), grpc::InsecureChannelCredentials());
  auto stub = ::feeder::LogService::NewStub(channel);
  constexpr int kStreams = 100;
  // Allocated bytes, small blocks and large (mapped) ones.
  auto allocated = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t before = allocated();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<Alert>>> readers;
  for (int i = 0; i < kStreams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_wait_for_ready(true);
    contexts.back()->AddMetadata("vexa-recent", "0");
    RequestMessage request;
    request.set_filter("all");
    readers.push_back(stub->WatchAlerts(contexts.back().get(), request));
    readers.back()->WaitForInitialMetadata();
  }
  const std::size_t after = allocated();
  // A queue of the default 8192 alerts made up front is about 2 MB a stream.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{10} * 1024 * 1024) << "bytes for " << kStreams << " streams";
  for (auto& context : contexts) context->TryCancel();
  for (auto& reader : readers) (void)reader->Finish();
}

// A client that opens and closes streams in a loop gets every stream, but
// the run log gets only so many lines about them.
TEST_F(AlertStreamTest, StreamsOpenedInALoopDoNotFloodTheRunLog) {
  ServingFeeder feeder(TestOptions(dir_));
  ASSERT_TRUE(feeder);
  auto stub = ::feeder::LogService::NewStub(grpc::CreateChannel(feeder.Target(), grpc::InsecureChannelCredentials()));
  constexpr std::size_t kStreams = 150;  // 300 lines, were all written
  for (std::size_t i = 0; i < kStreams; ++i) {
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // Asking for recent alerts makes the agent answer at once: the stream is registered then.
    context.AddMetadata("vexa-recent", "1");
    RequestMessage request;
    request.set_filter("all");
    auto reader = stub->WatchAlerts(&context, request);
    reader->WaitForInitialMetadata();
    context.TryCancel();
    (void)reader->Finish();
  }
  auto lines = [&] {
    const std::string text = run_log_.Text();
    return CountOf(text, "Added a new client (") + CountOf(text, "Deleted the client (");
  };
  const std::size_t bound = ::vexa::feeder::LogService::kStreamLinesPerMinute;
  ASSERT_TRUE(Eventually([&] { return lines() >= bound; })) << run_log_.Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(lines(), bound);
}

bool HealthCheckOk(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = ::feeder::LogService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
  context.set_wait_for_ready(true);
  ::feeder::NonceMessage nonce;
  nonce.set_nonce(7);
  ::feeder::ReplyMessage reply;
  return stub->HealthCheck(&context, nonce, &reply).ok() && reply.retval() == 7;
}

TEST_F(AlertStreamTest, ConnectionsAreBoundedAndIdleOnesClosed) {
  {
    auto options = TestOptions(dir_);
    options.limits.connections = 2;
    ServingFeeder feeder(std::move(options));
    ASSERT_TRUE(feeder);
    auto first = OwnChannel(feeder.Target());
    auto second = OwnChannel(feeder.Target());
    ASSERT_TRUE(HealthCheckOk(first));
    ASSERT_TRUE(HealthCheckOk(second));
    EXPECT_FALSE(HealthCheckOk(OwnChannel(feeder.Target())));
    EXPECT_TRUE(run_log_.WaitFor("too many open connections"));
    EXPECT_TRUE(HealthCheckOk(first)) << "the connections within the bound are still served";
  }
  auto options = TestOptions(dir_);
  options.limits.idle = std::chrono::milliseconds(300);
  ServingFeeder feeder(std::move(options));
  ASSERT_TRUE(feeder);
  auto channel = OwnChannel(feeder.Target());
  ASSERT_TRUE(HealthCheckOk(channel));
  // The agent closes the idle connection; the channel then reconnects on demand.
  EXPECT_TRUE(Eventually([&] { return channel->GetState(false) == GRPC_CHANNEL_IDLE; }));
  EXPECT_TRUE(HealthCheckOk(channel));
}

TEST_F(AlertStreamTest, HealthCheckTellsVersionEnforcerAndModules) {
  auto options = TestOptions(dir_);
  options.version = "1.2.3";
  options.modules = "access_control";
  ServingFeeder feeder(std::move(options));
  ASSERT_TRUE(feeder);
  auto stub = ::feeder::LogService::NewStub(grpc::CreateChannel(feeder.Target(), grpc::InsecureChannelCredentials()));
  auto status = [&] {
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    ::feeder::ReplyMessage reply;
    EXPECT_TRUE(stub->HealthCheck(&context, ::feeder::NonceMessage{}, &reply).ok());
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : context.GetServerInitialMetadata()) {
      got[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    return got;
  };
  // Before an enforcer comes up (and when none does) nothing is enforced,
  // and the answer says so.
  EXPECT_EQ(status()["vexa-enforcer"], "none");
  feeder->UpdateEnforcer("BPF LSM");
  auto got = status();
  EXPECT_EQ(got["vexa-version"], "1.2.3");
  EXPECT_EQ(got["vexa-enforcer"], "BPF LSM");
  EXPECT_EQ(got["vexa-modules"], "access_control");
}

// Connects to the unix socket as another user, in a child process; answers
// the connect's errno (0 when it connected) and whether the agent then
// closed the connection unasked.
struct UnixAttempt {
  int connect_errno = -1;
  bool closed_by_agent = false;
};
UnixAttempt ConnectAs(uid_t uid, const std::string& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    UnixAttempt result;
    if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      result.connect_errno = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
      if (result.connect_errno == 0) {
        char c;
        result.closed_by_agent = ::read(fd, &c, 1) == 0;
      }
    }
    (void)!::write(pipe_fds[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  UnixAttempt result;
  (void)!::read(pipe_fds[0], &result, sizeof result);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

TEST_F(AlertStreamTest, LocalSocketServesOnlyTheAgentsUser) {
  auto options = TestOptions(dir_);
  const std::string socket_dir = dir_ / "run";
  const std::string socket_path = socket_dir + "/vexa.sock";
  options.unix_socket = socket_path;
  {
    ServingFeeder feeder(std::move(options));
    ASSERT_TRUE(feeder);
    EXPECT_TRUE(HealthCheckOk(grpc::CreateChannel("unix:" + socket_path, grpc::InsecureChannelCredentials())));

    struct stat st {};
    ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(socket_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Another user cannot reach the socket; and if its modes are opened up,
    // the agent still closes that user's connection unserved.
    ::chmod(dir_.path().c_str(), 0755);
    EXPECT_EQ(ConnectAs(65534, socket_path).connect_errno, EACCES);
    ::chmod(socket_dir.c_str(), 0755);
    ::chmod(socket_path.c_str(), 0666);
    UnixAttempt opened = ConnectAs(65534, socket_path);
    EXPECT_EQ(opened.connect_errno, 0);
    EXPECT_TRUE(opened.closed_by_agent);
  }
  EXPECT_FALSE(fs::exists(socket_path)) << "the socket is removed at shutdown";

  // A socket file left behind by an agent that is gone is replaced.
  {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    auto again = TestOptions(dir_);
    again.unix_socket = socket_path;
    ServingFeeder feeder(std::move(again));
    ASSERT_TRUE(feeder);
    EXPECT_TRUE(HealthCheckOk(grpc::CreateChannel("unix:" + socket_path, grpc::InsecureChannelCredentials())));
  }
}

}  // namespace
}  // namespace vexa::testing
