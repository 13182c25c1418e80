// The log service and the feeder's endpoint, exercised by real gRPC clients
// over loopback against a feeder serving in this process.
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <regex>
#include <set>

#include "morvane.grpc.pb.h"
#include "policy.grpc.pb.h"
#include "unit/feeder/feeder_fixture.h"

namespace vexa::testing {
namespace {

using ::feeder::Alert;
using ::feeder::Log;
using ::feeder::Message;
using ::feeder::RequestMessage;

// The channel connects lazily, so nothing is dialled here. The calls made on it set
// wait_for_ready, which makes them wait for the connection instead of failing at once if the
// server thread has not come up yet.
std::shared_ptr<grpc::Channel> Connect(ServingFeeder& feeder) {
  return grpc::CreateChannel(feeder.Target(), grpc::InsecureChannelCredentials());
}

// A message-stream client reading on a thread of its own.
class MessageWatcher {
 public:
  // A deadline of 0 means none is set, and the stream then lasts until it is cancelled or the
  // server ends it. The thread may use mu_, cv_ and received_ although they are declared after it:
  // every member is constructed before this body runs, and the thread is started as its last step.
  MessageWatcher(const std::shared_ptr<grpc::Channel>& channel, const std::string& filter,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(0))
      : stub_(::feeder::LogService::NewStub(channel)) {
    context_.set_wait_for_ready(true);
    if (deadline.count() > 0) context_.set_deadline(std::chrono::system_clock::now() + deadline);
    RequestMessage request;
    request.set_filter(filter);
    reader_ = stub_->WatchMessages(&context_, request);
    thread_ = std::thread([this] {
      Message m;
      while (reader_->Read(&m)) {
        std::lock_guard lock(mu_);
        received_.push_back(m);
        cv_.notify_all();
      }
      // Finish can block, so it runs before the lock is taken. The status and done_ are then set
      // under one lock, so that a waiter that sees done_ also sees the final status.
      auto status = reader_->Finish();
      std::lock_guard lock(mu_);
      status_ = status;
      done_ = true;
      cv_.notify_all();
    });
  }
  // Cancelling makes a blocked Read return false, which lets the thread run to its end. Without it
  // the join would wait for as long as the server keeps the stream open. Cancelling a call that
  // has already finished has no effect.
  ~MessageWatcher() {
    context_.TryCancel();
    thread_.join();
  }

  // The first received message with this text, waiting a little for it.
  std::optional<Message> Take(const std::string& text, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    std::optional<Message> found;
    // The predicate searches everything received so far, under the lock, so a message that came
    // before this call counts as well. Messages stay in received_ after a match, and when the wait
    // runs out the result is empty.
    cv_.wait_for(lock, wait, [&] {
      for (const auto& m : received_) {
        if (m.message() == text) found = m;
      }
      return found.has_value();
    });
    return found;
  }

  void Cancel() { context_.TryCancel(); }
  // Waits at most ten seconds for the reading thread to store the status. If the stream has not
  // ended by then, the check on done_ fails and the caller gets a default status, which is OK, so
  // a test that expects an error code fails there too.
  grpc::Status WaitDone() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
    EXPECT_TRUE(done_);
    return status_;
  }

 private:
  std::unique_ptr<::feeder::LogService::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<Message>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> received_;
  grpc::Status status_;
  bool done_ = false;
};

// Delivery is best effort: a client that is still finishing the previous
// write misses a message, so publish until every watcher has the text.
std::vector<Message> PublishUntilReceived(const std::function<void()>& publish, const std::string& text,
                                          const std::vector<MessageWatcher*>& watchers) {
  // One slot per watcher, filled once. A watcher that has the text is not asked again, but it can
  // still receive repeats published for the others. Each attempt waits up to 50 ms for each
  // watcher still missing, so 200 attempts with one watcher give up after about ten seconds.
  std::vector<std::optional<Message>> got(watchers.size());
  for (int attempt = 0; attempt < 200; ++attempt) {
    publish();
    bool all = true;
    for (std::size_t i = 0; i < watchers.size(); ++i) {
      if (!got[i]) got[i] = watchers[i]->Take(text, std::chrono::milliseconds(50));
      all = all && got[i].has_value();
    }
    if (all) break;
  }
  std::vector<Message> out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].has_value()) << "watcher " << i << " never received \"" << text << "\"";
    // A watcher that missed the text gets an empty message, so the result has one entry per
    // watcher, in their order, and callers may index it even after a failure.
    out.push_back(got[i].value_or(Message{}));
  }
  return out;
}

// Returns the client ids in the order the run log has them, so back() is the newest. The id ends
// at the first comma or closing bracket: "Added a new client (ab, all) for WatchAlerts" yields
// "ab", and the same line without ", all" does too. The method name goes into the pattern as it
// is, so it must hold no special regex characters.
std::vector<std::string> AddedIds(const std::string& run_log, const std::string& method) {
  std::regex added("Added a new client \\(([^,)]+)(, [^)]*)?\\) for " + method);
  std::vector<std::string> ids;
  for (std::sregex_iterator it(run_log.begin(), run_log.end(), added), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

// The count covers the whole run log of the test, including clients that have left, so a test that
// opens streams in turn passes the earlier number plus one. Tests wait here before publishing,
// because opening a stream on the client side does not mean that the server has registered it.
bool WaitForAdded(const RunLogCapture& run_log, const std::string& method, std::size_t count) {
  return Eventually([&] { return AddedIds(run_log.Text(), method).size() >= count; });
}

class FeederServiceTest : public ::testing::Test {
 protected:
  // The directory is declared first because the run log's file lies in it: it is made before the
  // capture and destroyed after it.
  TempDir dir_;
  RunLogCapture run_log_{dir_};
};

TEST_F(FeederServiceTest, HealthCheckEchoesTheNonce) {
  ServingFeeder feeder(TestOptions(dir_));
  ASSERT_TRUE(feeder);
  auto stub = ::feeder::LogService::NewStub(Connect(feeder));
  // The sign and both ends of the int range must survive the round trip. The value 0 proves little
  // alone, as an unset reply holds it too. Each call has a context of its own, since a
  // ClientContext cannot be used for a second call.
  for (int nonce : {42, -42, 0, INT_MIN, INT_MAX}) {
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    ::feeder::NonceMessage request;
    request.set_nonce(nonce);
    ::feeder::ReplyMessage reply;
    ASSERT_TRUE(stub->HealthCheck(&context, request, &reply).ok()) << nonce;
    EXPECT_EQ(reply.retval(), nonce);
  }
}

TEST_F(FeederServiceTest, MessageClientReceivesReportsAtTheirLevels) {
  ServingFeeder feeder(TestOptions(dir_));
  ASSERT_TRUE(feeder);
  MessageWatcher watcher(Connect(feeder), "");
  ASSERT_TRUE(WaitForAdded(run_log_, "WatchMessages", 1));

  struct Case {
    std::function<void()> report;
    std::string text;
    std::string level;
  };
  // The cases call the feeder through its Reporter interface. Print must pass braces and percent
  // signs through untouched, while Printf and Warnf fill in the placeholders, so "{}% of {}" with
  // 50 and "disk" becomes "50% of disk".
  Reporter& r = *feeder;
  const std::vector<Case> cases = {
      {[&] { r.Print("100% literal {} text"); }, "100% literal {} text", "INFO"},
      {[&] { r.Printf("{}% of {}", 50, "disk"); }, "50% of disk", "INFO"},
      {[&] { r.Debug("debug line"); }, "debug line", "DEBUG"},
      {[&] { r.Warnf("warn {}", 7); }, "warn 7", "WARN"},
      {[&] { r.Err("error line"); }, "error line", "ERROR"},
  };
  // The six groups are the date and time down to the second. The six fraction digits must be there
  // but are not captured, because the timestamp is compared in whole seconds.
  const std::regex utc(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{6}Z)");
  for (const auto& c : cases) {
    Message m = PublishUntilReceived(c.report, c.text, {&watcher})[0];
    EXPECT_EQ(m.type(), "Message");
    EXPECT_EQ(m.level(), c.level) << c.text;
    EXPECT_EQ(m.hostname(), "test-host");
    EXPECT_EQ(m.hostip(), "192.0.2.7");
    EXPECT_EQ(m.clustername(), "");
    std::smatch t;
    ASSERT_TRUE(std::regex_match(m.updatedtime(), t, utc)) << m.updatedtime();
    std::tm tm{};
    // A tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2. timegm
    // then reads the fields as UTC, where mktime would apply the machine's time zone.
    tm.tm_year = std::stoi(t[1]) - 1900;
    tm.tm_mon = std::stoi(t[2]) - 1;
    tm.tm_mday = std::stoi(t[3]);
    tm.tm_hour = std::stoi(t[4]);
    tm.tm_min = std::stoi(t[5]);
    tm.tm_sec = std::stoi(t[6]);
    EXPECT_EQ(m.timestamp(), static_cast<int64_t>(timegm(&tm))) << "Timestamp and UpdatedTime name one moment";
    // The same finished text reaches the run log at the matching level.
    EXPECT_NE(run_log_.Text().find("\t" + c.level + "\t" + c.text + "\n"), std::string::npos) << c.text;
  }
}

TEST_F(FeederServiceTest, TwoMessageClientsHaveTheirOwnIdsAndBothReceive) {
  ServingFeeder feeder(TestOptions(dir_));
  ASSERT_TRUE(feeder);
  auto channel = Connect(feeder);
  MessageWatcher first(channel, "");
  MessageWatcher second(channel, "any filter at all");
  ASSERT_TRUE(WaitForAdded(run_log_, "WatchMessages", 2));

  auto ids = AddedIds(run_log_.Text(), "WatchMessages");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  // The form of a version 4 UUID: the third group begins with the version digit 4, and the fourth
  // with 8, 9, a or b, the digits whose top two bits are 10.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, v4)) << id;

  PublishUntilReceived([&] { feeder->Print("to both"); }, "to both", {&first, &second});
}

TEST_F(FeederServiceTest, ClientThatGoesAwayIsDeletedOnce) {
  // The feeder is on the heap so that the test can destroy it early and then count the deletion
  // lines, when no stream call is left that could add another.
  auto feeder = std::make_unique<ServingFeeder>(TestOptions(dir_));
  ASSERT_TRUE(*feeder);
  struct Case {
    const char* how;
    std::chrono::milliseconds deadline;  // 0: the client cancels
  };
  std::vector<std::string> gone;
  for (const Case& c :
       {Case{"cancel", std::chrono::milliseconds(0)}, Case{"deadline", std::chrono::milliseconds(300)}}) {
    // The second round finds the first round's line still in the log, so it waits for one more
    // than were there before. No other client connects meanwhile, which makes the last id this
    // watcher's.
    const std::size_t before = AddedIds(run_log_.Text(), "WatchMessages").size();
    MessageWatcher watcher(Connect(*feeder), "", c.deadline);
    ASSERT_TRUE(WaitForAdded(run_log_, "WatchMessages", before + 1)) << c.how;
    const std::string id = AddedIds(run_log_.Text(), "WatchMessages").back();
    if (c.deadline.count() == 0) watcher.Cancel();
    auto status = watcher.WaitDone();
    EXPECT_FALSE(status.ok()) << c.how;
    // The server may notice the end of the call later than the client does, so the line is waited
    // for, not looked up once.
    EXPECT_TRUE(run_log_.WaitFor("Deleted the client (" + id + ") for WatchMessages")) << c.how;
    gone.push_back(id);
  }
  // Publishing after the clients left reaches no one and harms nothing.
  (*feeder)->Print("after the clients left");
  feeder.reset();  // destroyed: every stream call has ended
  for (const auto& id : gone) EXPECT_EQ(CountOf(run_log_.Text(), "Deleted the client (" + id + ")"), 1u) << id;
}

// Opens one alert or log stream with a filter and checks whether it stays open.
template <class T>
void CheckFilter(
    RunLogCapture& run_log, const char* method, const std::string& filter, bool accepted,
    const std::function<std::unique_ptr<grpc::ClientReader<T>>(grpc::ClientContext*, const RequestMessage&)>& open) {
  SCOPED_TRACE(std::string(method) + " filter \"" + filter + "\"");
  const std::size_t before = AddedIds(run_log.Text(), method).size();
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  RequestMessage request;
  request.set_filter(filter);
  auto reader = open(&context, request);
  T value;
  // A refused filter ends the stream with status OK and no message, so the status cannot tell a
  // refusal from a normal end. What shows it is that the stream closes without being cancelled and
  // that no new client line appears.
  if (!accepted) {
    EXPECT_FALSE(reader->Read(&value));
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(AddedIds(run_log.Text(), method).size(), before) << "a rejected filter is not logged";
    return;
  }
  ASSERT_TRUE(WaitForAdded(run_log, method, before + 1));
  const std::string id = AddedIds(run_log.Text(), method).back();
  // For these two methods the line carries the filter after the id, as in "(id, all)", which is
  // why AddedIds allows for an optional second part.
  EXPECT_NE(run_log.Text().find("Added a new client (" + id + ", " + filter + ") for " + method), std::string::npos);
  context.TryCancel();  // it stays open, receiving nothing, until the client leaves
  EXPECT_FALSE(reader->Read(&value));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(run_log.WaitFor("Deleted the client (" + id + ") for " + method));
}

TEST_F(FeederServiceTest, AlertAndLogStreamsAcceptOnlyTheirFilters) {
  ServingFeeder feeder(TestOptions(dir_));
  ASSERT_TRUE(feeder);
  auto stub = ::feeder::LogService::NewStub(Connect(feeder));
  auto alerts = [&](grpc::ClientContext* c, const RequestMessage& r) { return stub->WatchAlerts(c, r); };
  auto logs = [&](grpc::ClientContext* c, const RequestMessage& r) { return stub->WatchLogs(c, r); };
  struct Case {
    std::string filter;
    bool accepted;
  };
  // Filters are matched exactly, including case, and each stream refuses the word that belongs to
  // the other: "policy" is good for alerts and not for logs, "system" the reverse. "all" works for
  // both.
  for (const auto& c :
       {Case{"policy", true}, Case{"all", true}, Case{"Policy", false}, Case{"", false}, Case{"system", false}}) {
    // The message type is spelled out because it cannot be deduced from a lambda passed as a
    // std::function.
    CheckFilter<Alert>(run_log_, "WatchAlerts", c.filter, c.accepted, alerts);
  }
  for (const auto& c :
       {Case{"all", true}, Case{"system", true}, Case{"All", false}, Case{"", false}, Case{"policy", false}}) {
    CheckFilter<Log>(run_log_, "WatchLogs", c.filter, c.accepted, logs);
  }
}

TEST_F(FeederServiceTest, StreamEndsWithInternalWhenNoClientIdCanBeMade) {
  // The first id cannot be made; every later one is the same text.
  std::atomic<int> calls{0};
  auto options = TestOptions(dir_);
  // The server's threads call this, hence the atomic counter, which outlives the feeder because it
  // is declared before it. The three streams below draw a failure, "fixed-id" and "fixed-id"
  // again, so they must be opened in this order, each one settled before the next.
  options.new_client_id = [&]() -> Result<std::string> {
    if (calls++ == 0) return Fail("no random bytes");
    return std::string("fixed-id");
  };
  ServingFeeder feeder(std::move(options));
  ASSERT_TRUE(feeder);
  auto channel = Connect(feeder);

  MessageWatcher no_id(channel, "");
  EXPECT_EQ(no_id.WaitDone().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(run_log_.WaitFor("Failed to make a client id for WatchMessages (no random bytes)"));

  MessageWatcher holder(channel, "");
  ASSERT_TRUE(run_log_.WaitFor("Added a new client (fixed-id) for WatchMessages"));
  // A second call with an id already in use must not take over, or later
  // remove, the first client's entry.
  MessageWatcher duplicate(channel, "");
  EXPECT_EQ(duplicate.WaitDone().error_code(), grpc::StatusCode::INTERNAL);
  PublishUntilReceived([&] { feeder->Print("still served"); }, "still served", {&holder});
  EXPECT_EQ(CountOf(run_log_.Text(), "Deleted the client (fixed-id)"), 0u);

  // The service carries on.
  auto stub = ::feeder::LogService::NewStub(channel);
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  ::feeder::NonceMessage nonce;
  nonce.set_nonce(5);
  ::feeder::ReplyMessage reply;
  EXPECT_TRUE(stub->HealthCheck(&context, nonce, &reply).ok());
  EXPECT_EQ(reply.retval(), 5);
}

TEST_F(FeederServiceTest, DestroyReturnsWhileStreamClientsStayConnected) {
  auto feeder = std::make_unique<ServingFeeder>(TestOptions(dir_));
  ASSERT_TRUE(*feeder);
  auto channel = Connect(*feeder);
  auto stub = ::feeder::LogService::NewStub(channel);

  // An idle client: nothing is ever published to the alert stream.
  grpc::ClientContext idle_context;
  idle_context.set_wait_for_ready(true);
  RequestMessage all;
  all.set_filter("all");
  auto idle = stub->WatchAlerts(&idle_context, all);
  // Both streams must be registered before Destroy is called, or the test would not show how it
  // treats open ones.
  ASSERT_TRUE(WaitForAdded(run_log_, "WatchAlerts", 1));

  // A client that never reads: large messages fill its flow-control window
  // until a write can no longer complete.
  grpc::ClientContext stalled_context;
  stalled_context.set_wait_for_ready(true);
  auto stalled = stub->WatchMessages(&stalled_context, RequestMessage{});
  ASSERT_TRUE(WaitForAdded(run_log_, "WatchMessages", 1));
  const std::string big(256 * 1024, 'x');
  // This offers 100 times 256 KiB, 25 MiB in all. The pause lets a write get under way between
  // messages: in a tight burst most would be skipped while the previous write is still pending,
  // and the window would fill more slowly.
  for (int i = 0; i < 100; ++i) {
    (*feeder)->PushMessage("INFO", big);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  (*feeder).Destroy();
  Alert alert;
  EXPECT_FALSE(idle->Read(&alert));
  EXPECT_TRUE(idle->Finish().ok()) << "a waiting stream ends with success when serving stops";
  Message m;
  // Messages already on their way are read off first, since Finish belongs after the last Read.
  // How many there are, and how the cut-off stream ends, depends on timing, so neither is checked.
  while (stalled->Read(&m)) {
  }
  (void)stalled->Finish();
  EXPECT_NE(run_log_.Text().find("\tINFO\tTerminated the gRPC service\n"), std::string::npos);

  // A second destroy has no effect, and reports after shutdown reach the run log only.
  (*feeder)->DestroyFeeder();
  (*feeder)->Print("after shutdown");
  EXPECT_NE(run_log_.Text().find("\tINFO\tafter shutdown\n"), std::string::npos);
  EXPECT_EQ(CountOf(run_log_.Text(), "Terminated the gRPC service"), 1u);
}

// Binding to port 0 lets the system choose a free port, and getsockname tells which one. The
// socket is closed before returning so that the feeder can bind the number itself. An IPv6
// wildcard address on Linux by default covers IPv4 as well, so the port was free for both.
int FreePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin6_port);
}

TEST_F(FeederServiceTest, PortFileOnlyWhenTheSystemChoosesThePort) {
  {
    ServingFeeder feeder(TestOptions(dir_));
    ASSERT_TRUE(feeder);
    // The file is read without waiting: it must be complete by the time NewFeeder has returned.
    // Port() gives the same number with a colon in front, such as ":40123" for a file that holds
    // "40123".
    const std::string digits = ReadFile(dir_ / "Vexa.pid");
    EXPECT_TRUE(std::regex_match(digits, std::regex("[1-9][0-9]*"))) << "digits only, no newline: " << digits;
    EXPECT_EQ(feeder->Port(), ":" + digits);
    EXPECT_NE(digits, "0");
  }
  // Removes the first feeder's file, so that finding none below says something about the second
  // feeder.
  fs::remove(dir_ / "Vexa.pid");

  auto options = TestOptions(dir_);
  const std::string port = std::to_string(FreePort());
  options.grpc_port = port;
  ServingFeeder feeder(std::move(options));
  ASSERT_TRUE(feeder);
  EXPECT_EQ(feeder->Port(), ":" + port);
  EXPECT_FALSE(fs::exists(dir_ / "Vexa.pid"));
  // Served on IPv4 loopback through the all-interfaces listener.
  auto stub = ::feeder::LogService::NewStub(Connect(feeder));
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  ::feeder::ReplyMessage reply;
  EXPECT_TRUE(stub->HealthCheck(&context, ::feeder::NonceMessage{}, &reply).ok());
}

// With TLS the port passes from the feeder's listener to the gRPC server
// when serving starts; start-up announces readiness after WaitUntilServing,
// so the port must take connections as soon as that says the server is up.
TEST_F(FeederServiceTest, TlsPortTakesConnectionsOnceTheServerIsReportedUp) {
  const std::string pki = dir_ / "pki";
  fs::create_directories(pki);
  // Makes a throwaway key without a passphrase and a self-signed certificate, using the openssl
  // command, which must be installed where the test runs.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + pki +
                         "/key.pem -out " + pki + "/cert.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  auto options = TestOptions(dir_);
  // The one certificate also serves as the client CA. That is enough here, because the test opens
  // a bare TCP connection and does no TLS handshake.
  options.tls = {.cert = pki + "/cert.pem", .key = pki + "/key.pem", .client_ca = pki + "/cert.pem"};
  // Before ServeLogFeeds runs, the wait ends at its limit and says no.
  ServingFeeder feeder(std::move(options),
                       [](Feeder& f) { EXPECT_FALSE(f.WaitUntilServing(std::chrono::milliseconds(50))); });
  ASSERT_TRUE(feeder);
  ASSERT_TRUE(feeder->WaitUntilServing(std::chrono::seconds(10))) << run_log_.Text();
  // A raw socket with a single connect is used on purpose: a gRPC channel would retry and so hide
  // a moment in which the port refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(feeder->TcpPort());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
  // The plain server is up at once as well.
  ServingFeeder plain(TestOptions(dir_));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->WaitUntilServing(std::chrono::seconds(10)));
}

TEST_F(FeederServiceTest, BusyPortFailsAfterFiveAttempts) {
  // Another socket holds the port, without sharing it.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The address has port 0, so the system picks the port that the feeder is then told to use. The
  // holder stays open until NewFeeder has given up, so that every attempt meets it.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  auto options = TestOptions(dir_);
  options.grpc_port = port;
  options.listen_pause = FeederOptions{}.listen_pause;  // the real pause: about eight seconds in all
  Node node;
  std::shared_mutex node_lock;
  EXPECT_EQ(Feeder::NewFeeder(node, node_lock, std::move(options)), nullptr);
  ::close(holder);

  const std::string line =
      "\tWARN\tFailed to listen a port (:" + port + ", listen tcp :" + port + ": bind: Address already in use)\n";
  // One warning is expected for each attempt, so the count of this exact line is the number of
  // tries.
  EXPECT_EQ(CountOf(run_log_.Text(), line), 5u) << run_log_.Text();
}

// Lists the services through the reflection protocol. The client speaks the
// protocol's bytes directly: its message types are compiled into the
// reflection library already and cannot be defined twice in one process.
// The error status of the call when the server does not answer.
Result<std::set<std::string>> ReflectedServices(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  // The method is described by hand and carries ByteBuffers, so the bytes go out and come back
  // without any generated message class. This relies on grpc::internal, which is not public API
  // and may change with the library.
  grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), method,
                                                                                            &context));
  // ServerReflectionRequest{list_services (field 7) = "*"}
  grpc::Slice request(std::string("\x3a\x01*", 3));
  grpc::ByteBuffer request_buffer(&request, 1);
  stream->Write(request_buffer);
  stream->WritesDone();
  grpc::ByteBuffer response;
  const bool answered = stream->Read(&response);
  // The status is looked at before the answer: a server without the service sends no response, and
  // that must come back as an error and not as a failed check.
  if (auto status = stream->Finish(); !status.ok()) return Fail(std::to_string(status.error_code()));
  EXPECT_TRUE(answered);

  std::vector<grpc::Slice> slices;
  (void)response.Dump(&slices);
  std::string bytes;
  // A response may arrive in several slices, so they are joined before parsing.
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());

  // ServerReflectionResponse{list_services_response (6) {service (1) {name (1)}}}
  std::set<std::string> names;
  // An UnknownFieldSet parses any message without its definition, but leaves nested messages as
  // plain bytes. Each level is therefore parsed again: field 6 of the response gives the list,
  // each entry of the list is a service, and field 1 of a service is its name.
  google::protobuf::UnknownFieldSet top;
  EXPECT_TRUE(top.ParseFromString(bytes));
  for (int i = 0; i < top.field_count(); ++i) {
    if (top.field(i).number() != 6) continue;
    google::protobuf::UnknownFieldSet list;
    EXPECT_TRUE(list.ParseFromString(top.field(i).length_delimited()));
    for (int j = 0; j < list.field_count(); ++j) {
      google::protobuf::UnknownFieldSet service;
      EXPECT_TRUE(service.ParseFromString(list.field(j).length_delimited()));
      for (int k = 0; k < service.field_count(); ++k) {
        if (service.field(k).number() == 1) names.insert(service.field(k).length_delimited());
      }
    }
  }
  return names;
}

TEST_F(FeederServiceTest, ReflectionListsExactlyTheServedServices) {
  // Declared before the feeder so that it is destroyed after it, as the server may use a
  // registered service for as long as it runs.
  policy::PolicyService::Service policy_service;  // bare: every method unimplemented
  // This hook runs after NewFeeder and before the serving thread starts, which is the time when
  // services can still be added.
  ServingFeeder feeder(TestOptions(dir_), [&](Feeder& f) {
    EXPECT_TRUE(f.RegisterService(&policy_service));
    EXPECT_TRUE(f.RegisterReflection());
  });
  ASSERT_TRUE(feeder);
  auto services = ReflectedServices(Connect(feeder));
  ASSERT_TRUE(services.has_value()) << "status " << services.error().message;
  EXPECT_EQ(*services, (std::set<std::string>{"feeder.LogService", "policy.PolicyService",
                                              "grpc.reflection.v1alpha.ServerReflection"}));
  // Once serving has started nothing more can be added.
  policy::PolicyService::Service late;
  EXPECT_FALSE(feeder->RegisterService(&late));
  EXPECT_FALSE(feeder->RegisterReflection());
}

TEST_F(FeederServiceTest, NoReflectionUnlessRegistered) {
  ServingFeeder feeder(TestOptions(dir_));
  ASSERT_TRUE(feeder);
  auto services = ReflectedServices(Connect(feeder));
  ASSERT_FALSE(services.has_value());
  // ReflectedServices reports a failed call as its status code in decimal, so the expected text is
  // "12", the number of UNIMPLEMENTED.
  EXPECT_EQ(services.error().message, std::to_string(grpc::StatusCode::UNIMPLEMENTED));
}

}  // namespace
}  // namespace vexa::testing
