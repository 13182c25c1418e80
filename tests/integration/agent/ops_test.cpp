// Operating the installed agent: the command-line client against a real
// agent, readiness notices to a service manager, and the service unit.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "harness.h"
#include "morvane.grpc.pb.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using harness::Agent;
using harness::AgentOptions;
using harness::ReadFile;
using harness::WriteFile;
using namespace std::chrono_literals;

// The text runs from the tab before the level to the newline, so a match means the complete line
// has been written. StartServing takes it as the moment from which requests can be sent.
constexpr const char* kReady = "\tINFO\tInitialized Vexa\n";
constexpr const char* kClient = "/opt/Vexa/bin/vexa";

struct ClientRun {
  // -1 stands for a client that was killed at the time limit or ended by a signal. Real exit
  // statuses run from 0 to 255, so this value cannot match one that a test expects.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the installed client to its end.
ClientRun Client(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
  // `env` stays empty, so the client sees PATH alone and nothing set in the tester's shell can
  // change its answers. An absent `uid` runs it as root, which matters because root and other
  // users reach the agent by different ways.
  Agent client({.args = std::move(args), .exe = kClient, .uid = uid});
  ClientRun run;
  // Waiting has to come before the two reads below, because the capture files are complete only
  // once the client has ended. The 30 seconds lie well above the valid `--timeout` values the
  // tests pass (1 to 5 seconds), so the client's own timeout fires first.
  run.status = client.Wait(30s).value_or(-1);
  run.out = client.Stdout();
  run.err = client.Stderr();
  return run;
}

std::string Show(const ClientRun& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

// A datagram socket that listens as a service manager does.
class NotifyListener {
 public:
  // Binding creates the socket file, so a listener must be constructed before the agent that is to
  // notify it. The path must not exist yet, or bind fails; the fixture's empty /tmp provides for
  // that in each test.
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    // Close-on-exec keeps this descriptor out of the agent and its children, which could otherwise
    // hold the socket open after the listener is gone.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed above and the copy stops one byte short, so the path stays
    // terminated. A path too long for `sun_path` would be cut, so keep it short.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // Closing leaves the socket file in place; it goes when the next test's reset empties /tmp.
  ~NotifyListener() { ::close(fd_); }
  // The next notice, or empty when none came within the bound.
  std::string Next(std::chrono::seconds limit = 60s) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 when the limit passes and -1 on an error, and both become an empty string. It
    // takes milliseconds, so the default of 60s is passed as 60000.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return {};
    char buffer[4096];
    // A datagram socket hands over one whole message per recv, so two notices sent in quick
    // succession are still returned by two calls. A notice longer than the buffer would be cut to
    // 4096 bytes.
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Sends the nonce 3 and wants 3 back. An unset `retval` reads as 0 in protobuf, so an empty reply
// does not pass as healthy. The target is either host:port or a `unix:` path, as gRPC resolves
// both.
bool HealthCheck(const std::string& target) {
  auto stub = feeder::LogService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  // The deadline is a point in time, not a duration, and it covers connecting as well as the call,
  // since the channel connects only when it is used. An endpoint that accepts but stays silent
  // therefore costs 5 seconds at most.
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  feeder::NonceMessage nonce;
  nonce.set_nonce(3);
  feeder::ReplyMessage reply;
  return stub->HealthCheck(&context, nonce, &reply).ok() && reply.retval() == 3;
}

class OpsTest : public ::testing::Test {
 protected:
  // Runs before each test, so what one test writes to the installed tree or /tmp does not reach
  // the next. Files that the agent should find at its start belong after this and before
  // StartServing.
  void SetUp() override { harness::ResetInstall(); }

  // Returns a pointer because an Agent cannot be copied and some tests replace or end theirs
  // midway. The function returns a value, so it can only use EXPECT: a failed start marks the test
  // as failed, but the caller still gets the agent and carries on.
  std::unique_ptr<Agent> StartServing(AgentOptions options = {}) {
    auto agent = std::make_unique<Agent>(std::move(options));
    EXPECT_TRUE(agent->WaitForStdout(kReady)) << agent->Stdout() << agent->Stderr();
    return agent;
  }
};

// The agent is built directly rather than through StartServing, because here the notice on the
// socket, not the log line, has to announce readiness.
TEST_F(OpsTest, ReadinessIsSentOnceServingAndChildrenNeverSeeTheSocket) {
  NotifyListener manager("/tmp/notify.sock");
  // The engine stand-in records its environment.
  WriteFile("/opt/Vexa/bin/falco", "#!/bin/sh\nenv\n", 0755);
  Agent agent({.args = {"-intrusion_detection", "on"}, .env = {{"NOTIFY_SOCKET", "/tmp/notify.sock"}}});
  const std::string ready = manager.Next();
  // `READY=1` must open the notice. Without it the remaining checks would only repeat the same
  // failure, hence ASSERT.
  ASSERT_TRUE(ready.starts_with("READY=1\n")) << ready << agent.Stdout();
  EXPECT_NE(ready.find("STATUS=Serving gRPC on port 32767"), std::string::npos) << ready;
  // Ready means served, on both endpoints.
  EXPECT_TRUE(HealthCheck("127.0.0.1:32767"));
  // No waiting or retrying comes before these two calls: a notice sent before either endpoint is
  // served would make them fail.
  EXPECT_TRUE(HealthCheck("unix:/run/vexa/vexa.sock"));

  ASSERT_TRUE(agent.WaitForStdout("start falco success"));
  const std::string engine_env = ReadFile("/opt/Vexa/log/intrusion_detection_run.log");
  // Finding HOME shows that the file really holds the recorded environment. Without this check the
  // next one would also pass on an empty file.
  EXPECT_NE(engine_env.find("HOME=/root"), std::string::npos) << engine_env;
  EXPECT_EQ(engine_env.find("NOTIFY_SOCKET"), std::string::npos) << engine_env;

  agent.Signal(SIGTERM);
  EXPECT_TRUE(manager.Next().starts_with("STOPPING=1\n"));
  EXPECT_EQ(agent.Wait(), 0);
  // The agent has already exited, so whatever it sent is queued on the socket. One second of
  // silence is enough to show that neither notice was repeated.
  EXPECT_EQ(manager.Next(1s), "") << "each notice is sent once";
}

TEST_F(OpsTest, StatusAnswersOverTheLocalSocketAndForOthersOverTcp) {
  auto agent = StartServing({.args = {"-access_control", "on"}});
  ClientRun root = Client({"status"});
  EXPECT_EQ(root.status, 0) << Show(root);
  EXPECT_NE(root.out.find("Agent:     answering at /run/vexa/vexa.sock\n"), std::string::npos) << Show(root);
  EXPECT_NE(root.out.find("Version:   "), std::string::npos);
  EXPECT_NE(root.out.find("Modules:   access_control\n"), std::string::npos) << Show(root);
  // This machine's kernel loads no BPF-LSM program: nothing is enforced.
  EXPECT_NE(root.out.find("Enforcer:  none\n"), std::string::npos) << Show(root);
  EXPECT_NE(root.out.find("Policies:  "), std::string::npos);

  // Another user cannot use the socket and goes to the port instead.
  ClientRun other = Client({"status", "--json"}, 65534);
  // User 65534 is an ordinary user without root's rights, so a status of 0 here shows that the
  // client fell back to TCP by itself; no `--address` was given.
  EXPECT_EQ(other.status, 0) << Show(other);
  EXPECT_NE(other.out.find("\"address\":\"127.0.0.1:32767\""), std::string::npos) << Show(other);
  EXPECT_NE(other.out.find("\"modules\":[\"access_control\"]"), std::string::npos) << Show(other);

  // A port chosen by the system is found in the port file.
  agent->Signal(SIGTERM);
  // The first agent must be gone before the second starts, as both use the same socket path and
  // port file.
  ASSERT_EQ(agent->Wait(), 0);
  // Port 0 asks the system for any free port, so the client cannot succeed by trying 32767.
  auto chosen = StartServing({.args = {"-gRPC", "0"}});
  // The file's content is used as it stands. The search below appends the newline itself, so it
  // matches only if the file holds the bare number without a line end.
  const std::string port = ReadFile("/opt/Vexa/Vexa.pid");
  // Run as another user on purpose: root's client would use the local socket and so say nothing
  // about the port file.
  ClientRun by_file = Client({"status"}, 65534);
  EXPECT_EQ(by_file.status, 0) << Show(by_file);
  EXPECT_NE(by_file.out.find("answering at 127.0.0.1:" + port + "\n"), std::string::npos) << Show(by_file);
}

TEST_F(OpsTest, ClientExitStatusesSayWhatHappened) {
  // Nothing runs: every command that needs the agent says so with status 3.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status"},
           {"--address", "127.0.0.1:1", "policy", "list"},
           {"--address", "/run/vexa/none.sock", "events"},
           {"--timeout", "2", "messages", "--follow"},
           {"baseline", "scan", "base"}}) {
    // The cases cover the default address, a TCP port without a listener, a socket path that does
    // not exist, a streaming command and a baseline job, so the same status holds for different
    // commands and transports.
    ClientRun r = Client(args);
    EXPECT_EQ(r.status, 3) << Show(r);
    EXPECT_NE(r.err.find("does not answer"), std::string::npos) << Show(r);
    // Counting newlines pins the message to one line, so a stack of library errors or a second
    // explanation fails the test.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one sentence: " << r.err;
  }
  // Wrong usage is 2, without reaching out.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"policy"}, {"policy", "apply"}, {"baseline", "scan"}, {"--timeout", "-1", "status"}}) {
    ClientRun r = Client(args);
    // No agent is running here either. Getting 2 instead of 3 shows that the arguments are
    // rejected before the client tries to connect.
    EXPECT_EQ(r.status, 2) << Show(r);
  }
  ClientRun help = Client({"policy", "apply", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("FILE"), std::string::npos) << Show(help);
  EXPECT_NE(help.out.find("Exit status: 0 done, 1 refused"), std::string::npos) << Show(help);
}

// While the agent is down any user may take its TCP port. Root's client
// then must not hand its policies to whoever listens there.
TEST_F(OpsTest, RootsClientTalksToTheLocalSocketOnlyUnlessToldOtherwise) {
  // Non-blocking, so that the accept below returns -1 at once when nobody has connected. On a
  // blocking socket the expected outcome would hang the test.
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(squatter, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(32767);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // From here the kernel completes connections by itself and queues them, even though the test has
  // not called accept. Any attempt by the client therefore leaves a trace that can be checked
  // afterwards.
  ASSERT_EQ(::listen(squatter, 16), 0);
  WriteFile("/tmp/policy.json", R"({"type":"ADDED","object":{"name":"p","module":"access_control"}})", 0644);

  ClientRun r = Client({"--timeout", "2", "policy", "apply", "/tmp/policy.json"});
  // Status 3 although something listens on the agent's usual port: for root a missing socket means
  // no agent, with no fallback to TCP.
  EXPECT_EQ(r.status, 3) << Show(r);
  EXPECT_NE(r.err.find("/run/vexa/vexa.sock does not answer"), std::string::npos) << Show(r);
  EXPECT_LT(::accept(squatter, nullptr, nullptr), 0) << "root's client connected to the port";
  // Asked to, it goes there.
  ClientRun told = Client({"--timeout", "1", "--address", "127.0.0.1:32767", "status"});
  // The connection is accepted by the kernel but no one answers it, so the client gives up after
  // its one second and reports 3, the same as for a refused connection.
  EXPECT_EQ(told.status, 3) << Show(told);
  pollfd p{squatter, POLLIN, 0};
  // The accept above found the queue empty, so a pending connection now can only come from the
  // second client. This also shows that the listener would have noticed the first one.
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  ::close(squatter);
}

// What the client says about a policy matches what the agent did with it.
TEST_F(OpsTest, PolicyCommandsSayWhatTheAgentKept) {
  auto agent = StartServing({.args = {"-access_control", "on"}});
  WriteFile("/tmp/spaced.json", R"({"type":"ADDED","object":{"name":"web server","module":"access_control"}})");
  ClientRun applied = Client({"policy", "apply", "/tmp/spaced.json"});
  ASSERT_EQ(applied.status, 0) << Show(applied);

  // The listing drops blanks from names: the name as listed is not the
  // policy's, and deleting by it deletes nothing.
  ClientRun listed = Client({"policy", "delete", "webserver"});
  // The stored name is `web server` and the listing shows `webserver`. Taking the listed form for
  // the real name would report a deletion that never happened, so status 1 is required and
  // `Deleted` must not appear.
  EXPECT_EQ(listed.status, 1) << Show(listed);
  EXPECT_EQ(listed.out.find("Deleted"), std::string::npos) << Show(listed);
  // The policy is still listed after the failed deletion, so the refusal was not only a matter of
  // wording.
  EXPECT_NE(Client({"policy", "list", "--json"}).out.find("\"webserver\""), std::string::npos);

  // A DELETED document for a name that is not stored deletes nothing either.
  WriteFile("/tmp/gone.json", R"({"type":"DELETED","object":{"name":"gone","module":"access_control"}})");
  ClientRun gone = Client({"policy", "apply", "/tmp/gone.json"});
  EXPECT_EQ(gone.status, 1) << Show(gone);
  EXPECT_EQ(gone.out.find("Deleted"), std::string::npos) << Show(gone);

  ClientRun deleted = Client({"policy", "delete", "web server"});
  EXPECT_EQ(deleted.status, 0) << Show(deleted);
  EXPECT_NE(deleted.out.find("Deleted policy web server (access_control)."), std::string::npos) << Show(deleted);
  // The list is compared as a whole, which shows that the one policy is gone and that the failed
  // attempts above left nothing behind.
  EXPECT_EQ(Client({"policy", "list"}).out, "No policies are stored.\n");

  // A document the agent does not take (here: more objects than the kernel
  // maps hold) is refused, and the client does not claim to know why.
  std::string objects;
  // Adds 300 distinct paths, /srv/o0 to /srv/o299, each object followed by a comma.
  for (int i = 0; i < 300; ++i) objects += R"({"objPath":"/srv/o)" + std::to_string(i) + R"(","mode":"r"},)";
  // Drops the comma after the last object. JSON does not allow one before the closing bracket, and
  // the client would then reject the document itself with status 2 before the agent saw it.
  objects.pop_back();
  WriteFile("/tmp/big.json",
            R"({"type":"ADDED","object":{"name":"big","module":"access_control","fileProtectList":[)" + objects + "]}}");
  ClientRun big = Client({"policy", "apply", "/tmp/big.json"});
  EXPECT_EQ(big.status, 1) << Show(big);
  EXPECT_NE(big.err.find("The agent refused policy big: it did not take the document; its run log says why."),
            std::string::npos)
      << Show(big);
}

TEST_F(OpsTest, PolicyApplyChecksTheDocumentFirstAndNamesTheLine) {
  // An agent that would take policies is running, so status 2 in the cases below comes from the
  // client's own check and not from a missing agent.
  auto agent = StartServing({.args = {"-access_control", "on"}});
  // `error` is compared with the start of standard error, so an entry may stop where the wording
  // no longer matters, such as before the JSON parser's own message.
  struct Case {
    std::string document;
    std::string error;  // expected on standard error
  };
  const std::vector<Case> cases = {
      {"{\"type\": \"ADDED\",\n \"object\": {\n  \"name\": \"p\",\n  \"module\": \"access_control\",\n"
       "  \"severity\": \"high\"}}",
       "/tmp/policy.json:5: key \"object.severity\" must be an integer, not a string"},
      {"{\"type\": \"ADDED\",\n \"object\": {\"name\": \"p\", \"module\": \"access_control\",\n"
       "  \"fileProtectList\": [\n   {\"objPath\": \"/etc/a\"},\n   {\"objPath\": 7}]}}",
       "/tmp/policy.json:5: key \"object.fileProtectList[1].objPath\" must be a string, not a number"},
      {"{\"type\": \"ADDED\",\n \"object\": {\"name\": \"\", \"module\": \"access_control\"}}",
       "/tmp/policy.json:2: key \"object.name\" must name the policy"},
      {"{\"type\": \"ADDED\", \"object\": {\"name\": \"p\",\n \"module\": \"firewall\"}}",
       "/tmp/policy.json:2: key \"object.module\" must be \"access_control\" or \"ransomware\", not \"firewall\""},
      {"{\"type\": \"ADD\", \"object\": {\"name\": \"p\", \"module\": \"ransomware\"}}",
       "/tmp/policy.json:1: key \"type\" must be \"ADDED\", \"MODIFIED\" or \"DELETED\", not \"ADD\""},
      {"{\"type\": \"ADDED\",\n\n \"object\": {,}}", "/tmp/policy.json: the policy document is not valid JSON: "},
      // Paths that no kernel rule can ever match would protect nothing.
      {"{\"type\": \"ADDED\", \"object\": {\"name\": \"p\", \"module\": \"access_control\",\n"
       "  \"fileProtectList\": [{\"objPath\": \"/etc/app/\"},\n   {\"objPath\": \"etc/shadow\"}]}}",
       "/tmp/policy.json:3: key \"object.fileProtectList[1].objPath\" must be an absolute path without \".\" or "
       "\"..\" parts, not \"etc/shadow\""},
      {"{\"type\": \"ADDED\", \"object\": {\"name\": \"p\", \"module\": \"access_control\",\n"
       "  \"fileProtectList\": [{\"objPath\": \"/etc/app\", \"fromSource\": [{\"subPath\": \"/usr/bin/../bin/cat\"}]}]}}",
       "/tmp/policy.json:2: key \"object.fileProtectList[0].fromSource[0].subPath\" must be an absolute path"},
      {"{\"type\": \"ADDED\", \"object\": {\"name\": \"p\", \"module\": \"access_control\",\n"
       "  \"processBlackList\": [{\"path\": \"\"}]}}",
       "/tmp/policy.json:2: key \"object.processBlackList[0].path\" must be an absolute path"},
      {"{\"type\": \"ADDED\", \"object\": {\"name\": \"p\", \"module\": \"ransomware\",\n"
       "  \"decoyFileDir\": [{\"dir\": \"\"}, {\"dir\": \"/srv//data\"}]}}",
       "/tmp/policy.json:2: key \"object.decoyFileDir[1].dir\" must be an absolute path"},
  };
  for (const auto& c : cases) {
    WriteFile("/tmp/policy.json", c.document);
    ClientRun r = Client({"policy", "apply", "/tmp/policy.json"});
    EXPECT_EQ(r.status, 2) << c.document << "\n" << Show(r);
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.document << "\n" << Show(r);
  }
  ClientRun missing = Client({"policy", "apply", "/tmp/absent.json"});
  // An unreadable file counts as wrong input (2), like a faulty document, and not as a refusal by
  // the agent (1).
  EXPECT_EQ(missing.status, 2) << Show(missing);
  EXPECT_NE(missing.err.find("Cannot read /tmp/absent.json"), std::string::npos) << Show(missing);
}

TEST_F(OpsTest, PoliciesAreAppliedListedAndDeletedOrRefusedByTheAgent) {
  auto agent = StartServing({.args = {"-access_control", "on"}});
  WriteFile("/tmp/p.json",
            R"({"type":"ADDED","object":{"name":"guard etc","module":"access_control","severity":3,"action":"Block",)"
            R"("fileProtectList":[{"objPath":"/etc/shadow","mode":"r"}]}})");
  WriteFile("/tmp/r.json", R"({"type":"ADDED","object":{"name":"decoys","module":"ransomware","switch-on":true}})");

  ClientRun applied = Client({"policy", "apply", "/tmp/p.json"});
  EXPECT_EQ(applied.status, 0) << Show(applied);
  // Compared in full, so the name must appear with its blank, as the document gives it and not as
  // the listing shows it.
  EXPECT_EQ(applied.out, "Applied policy guard etc (access_control).\n");
  // Ransomware protection is off on this agent: refused.
  ClientRun off = Client({"policy", "apply", "-"}, std::nullopt);
  EXPECT_EQ(off.status, 2) << "an empty document on standard input: " << Show(off);
  ClientRun refused = Client({"policy", "apply", "/tmp/r.json"});
  // The document itself is valid, so the client sends it and the agent decides: status 1, where
  // the empty document above stopped at the client with 2.
  EXPECT_EQ(refused.status, 1) << Show(refused);
  EXPECT_EQ(refused.err, "The agent refused policy decoys: module ransomware is switched off on the agent.\n");

  ClientRun list = Client({"policy", "list"});
  EXPECT_EQ(list.status, 0) << Show(list);
  // The agent lists names without their blanks.
  EXPECT_NE(list.out.find("guardetc                 access_control  Block    3        1\n"), std::string::npos)
      << Show(list);
  ClientRun json = Client({"policy", "list", "--json"});
  EXPECT_NE(json.out.find("\"objPath\": \"/etc/shadow\""), std::string::npos) << Show(json);
  // Two documents were sent but only one was accepted, so a count of 1 shows that the refused
  // policy was not stored.
  EXPECT_NE(Client({"status"}).out.find("Policies:  1 stored\n"), std::string::npos);

  ClientRun deleted = Client({"policy", "delete", "guard etc"});
  EXPECT_EQ(deleted.status, 0) << Show(deleted);
  EXPECT_EQ(Client({"policy", "list"}).out, "No policies are stored.\n");
  // Deleting the same name twice tells the two outcomes apart: the first removes the policy, the
  // second finds nothing and must fail.
  ClientRun again = Client({"policy", "delete", "guard etc"});
  EXPECT_EQ(again.status, 1) << Show(again);
  EXPECT_EQ(again.err, "No policy named guard etc is stored.\n");
}

TEST_F(OpsTest, BaselineJobShowsItsReportAndCounters) {
  // The item ids tie the files together: baseline.yaml describes P1 and F1, the template `base`
  // lists them, and the scripts carry them at the start of their names. Each script prints three
  // fields separated by `@`, the first being the verdict.
  WriteFile("/opt/Vexa/policy/baseline.yaml",
            "- type: account\n  description: d\n  items:\n    - item:\n        id: P1\n        name: one\n"
            "        value: \"yes\"\n    - item:\n        id: F1\n        name: two\n        value: \"yes\"\n");
  WriteFile("/opt/Vexa/compliance/template/base", "P1\nF1\n");
  WriteFile("/opt/Vexa/compliance/items/P1_a.sh", "#!/bin/sh\nprintf 'success@yes@yes'\n", 0755);
  WriteFile("/opt/Vexa/compliance/items/F1_b.sh", "#!/bin/sh\nprintf 'fail@no@yes'\n", 0755);
  fs::create_directories("/opt/Vexa/compliance/log");
  auto agent = StartServing();
  ClientRun scan = Client({"baseline", "scan", "base"});
  EXPECT_EQ(scan.status, 0) << Show(scan);
  EXPECT_TRUE(scan.out.starts_with("Report:    /opt/Vexa/compliance/log/scan_")) << Show(scan);
  // One script reports success and one reports fail, so of 2 items 1 failed and 1 succeeded, a
  // rate of 1/2 or 50.00%.
  EXPECT_NE(scan.out.find("Items:     2\nFailed:    1\nSucceeded: 1\nRate:      50.00%\n"), std::string::npos)
      << Show(scan);
  // An empty template name is passed as an argument, so it is not a usage error (2). The job
  // yields no report, and the client must turn that into status 1 instead of showing empty
  // counters.
  ClientRun none = Client({"baseline", "scan", ""});
  EXPECT_EQ(none.status, 1) << Show(none);
  EXPECT_NE(none.err.find("it wrote no report"), std::string::npos) << Show(none);
}

TEST_F(OpsTest, ServiceUnitIsInstalledAndVerifies) {
  const std::string unit = "/opt/.stage/etc/systemd/system/vexa.service";
  ASSERT_TRUE(fs::exists(unit));
  const std::string text = ReadFile(unit);
  // `Type=notify` makes systemd wait for the `READY=1` notice, and `NotifyAccess=main` makes it
  // accept notices from the main process alone. Each entry ends in a newline, so a longer value on
  // the same line does not match.
  for (const char* line : {"Type=notify\n", "ExecStart=/opt/Vexa/bin/VexaMain\n", "Restart=on-failure\n",
                           "NotifyAccess=main\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // read_symlink gives the target as stored, without following it. The link sits in the staging
  // tree but must point to the path where the client is finally installed.
  EXPECT_EQ(fs::read_symlink("/opt/.stage/usr/local/bin/vexa"), "/opt/Vexa/bin/vexa");
  // systemd-analyze checks the unit against this system (the installed agent is at its path here).
  fs::create_directories("/tmp/units");
  // The copy keeps the name vexa.service because systemd takes the unit's type from the suffix.
  fs::copy_file(unit, "/tmp/units/vexa.service");
  Agent verify({.args = {"verify", "/tmp/units/vexa.service"}, .exe = "/usr/bin/systemd-analyze"});
  EXPECT_EQ(verify.Wait(), 0) << verify.Stdout() << verify.Stderr();
  // systemd-analyze can exit with 0 and still print warnings, for instance about an unknown key,
  // so the exit status alone is not enough.
  EXPECT_EQ(verify.Stderr(), "") << "no warnings either";
}

// Runs a shell command to its end; its exit status.
int Sh(const std::string& command) {
  // The command goes to the shell as one argument after `-c`, so pipes, `&&` and redirections work
  // as in a script.
  Agent sh({.args = {"-c", command}, .exe = "/bin/sh"});
  const int status = sh.Wait(60s).value_or(-1);
  // A failing command marks the test as failed but does not stop it; callers that ignore the
  // returned status go on.
  EXPECT_EQ(status, 0) << command << "\n" << sh.Stdout() << sh.Stderr();
  return status;
}

// A second address of this host, as a server's own interface address would be.
constexpr const char* kHostAddress = "192.0.2.10";

void AddHostAddress() {
  // Resetting the install does not touch the network, so the address may remain from an earlier
  // test and adding it again fails. The part after `||` accepts that if the address is present on
  // the loopback interface; the pipe binds tighter than `||`, so grep's status decides. The /32
  // covers this single address.
  Sh(std::string("ip addr add ") + kHostAddress + "/32 dev lo 2>/dev/null || ip addr show dev lo | grep -q " +
     kHostAddress);
}

TEST_F(OpsTest, LocalUsersCannotChangeWhatTheAgentEnforces) {
  AddHostAddress();
  WriteFile("/opt/Vexa/compliance/template/base", "P1\n");
  // The script leaves /tmp/item-ran behind as a mark, which tells whether a job ran regardless of
  // what client or agent report.
  WriteFile("/opt/Vexa/compliance/items/P1_a.sh", "#!/bin/sh\ntouch /tmp/item-ran\nprintf 'success@yes@yes'\n", 0755);
  WriteFile("/opt/Vexa/policy/baseline.yaml",
            "- type: account\n  description: d\n  items:\n    - item:\n        id: P1\n        name: one\n"
            "        value: \"yes\"\n");
  WriteFile("/tmp/policy.json", R"({"type":"ADDED","object":{"name":"p","module":"access_control"}})", 0644);
  auto agent = StartServing({.args = {"-access_control", "on"}});
  const std::string refusal = "Only root may change policies or run baseline jobs from this host.";

  for (const std::string& address : {std::string("127.0.0.1:32767"), std::string(kHostAddress) + ":32767"}) {
    SCOPED_TRACE(address);
    for (const auto& args : std::vector<std::vector<std::string>>{{"baseline", "scan", "base"},
                                                                   {"baseline", "repair", "base"},
                                                                   {"baseline", "rollback", "base"},
                                                                   {"policy", "apply", "/tmp/policy.json"}}) {
      std::vector<std::string> full{"--address", address};
      full.insert(full.end(), args.begin(), args.end());
      ClientRun r = Client(full, 65534);
      // 1 and not 3: the agent was reached and answered with a refusal.
      EXPECT_EQ(r.status, 1) << Show(r);
      EXPECT_NE(r.err.find(refusal), std::string::npos) << Show(r);
    }
    EXPECT_FALSE(fs::exists("/tmp/item-ran")) << "no job ran";
    // Reading is open to every local user.
    ClientRun status = Client({"--address", address, "status"}, 65534);
    EXPECT_EQ(status.status, 0) << Show(status);
  }
  // The search text ends at `port ` because the client's port number differs from run to run. The
  // user id behind it is checked separately in the next line.
  EXPECT_TRUE(agent->WaitForStdout("\tWARN\tRefused baselineScan from 127.0.0.1 port ")) << agent->Stdout();
  EXPECT_NE(agent->Stdout().find(" (user 65534): " + refusal), std::string::npos) << agent->Stdout();
  EXPECT_NE(agent->Stdout().find("\tWARN\tRefused hostPolicy from " + std::string(kHostAddress)), std::string::npos);

  // The local socket is root's alone; root is served on both ways in.
  ClientRun socket = Client({"--address", "/run/vexa/vexa.sock", "status"}, 65534);
  // For another user the socket cannot be used at all, so the client reports 3 as if no agent were
  // there, not the refusal seen over TCP.
  EXPECT_EQ(socket.status, 3) << Show(socket);
  for (const std::string address : {"/run/vexa/vexa.sock", "127.0.0.1:32767"}) {
    ClientRun root = Client({"--address", address, "baseline", "scan", "base"});
    EXPECT_EQ(root.status, 0) << address << "\n" << Show(root);
  }
  // Root's scans ran the same script and left the mark. That gives the earlier check its meaning:
  // the file was absent because the job was refused, not because the script cannot write it.
  EXPECT_TRUE(fs::exists("/tmp/item-ran"));
}

TEST_F(OpsTest, BindAddressIsHonouredAndPlainTcpOnEveryInterfaceIsWarnedOf) {
  AddHostAddress();
  const std::string warning = "Policies and baseline jobs are served on plain TCP at [::]:32767";
  {
    // The braces end this agent's lifetime before the next one starts, since both serve the same
    // port and socket.
    auto agent = StartServing();
    EXPECT_TRUE(HealthCheck(std::string(kHostAddress) + ":32767"));
    const std::string out = agent->Stdout();
    EXPECT_NE(out.find("\tWARN\t" + warning), std::string::npos) << out;
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
  auto agent = StartServing({.args = {"-gRPCAddress", "127.0.0.1"}});
  EXPECT_TRUE(HealthCheck("127.0.0.1:32767"));
  // Bound to the loopback address alone, the same port is closed on the host's other address. The
  // first half of the test reached it there, so the failure comes from the option and not from the
  // network setup.
  EXPECT_FALSE(HealthCheck(std::string(kHostAddress) + ":32767"));
  EXPECT_EQ(agent->Stdout().find("served on plain TCP"), std::string::npos) << agent->Stdout();
}

TEST_F(OpsTest, MutualTlsRefusesClientsWithoutACertificateFromItsCa) {
  // Two CAs: the agent trusts client certificates of the first only.
  fs::create_directories("/tmp/pki");
  Sh("cd /tmp/pki && "
     "for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2 "
     "-subj /CN=$ca >/dev/null 2>&1 || exit 1; done && "
     "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
     "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san && "
     "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
     "-extfile san >/dev/null 2>&1 && "
     "for who in client:ca stranger:other; do n=${who%:*}; c=${who#*:}; "
     "openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n >/dev/null 2>&1 && "
     "openssl x509 -req -in $n.csr -CA $c.pem -CAkey $c.key -CAcreateserial -out $n.pem -days 2 >/dev/null 2>&1 "
     "|| exit 1; done && chmod 0644 *");
  auto agent = StartServing({.args = {"-tlsCert", "/tmp/pki/server.pem", "-tlsKey", "/tmp/pki/server.key",
                                      "-tlsClientCA", "/tmp/pki/ca.pem"}});
  const std::vector<std::string> tcp = {"--address", "127.0.0.1:32767", "--timeout", "5"};
  // Puts the TLS options between the shared address options and the command, so each case differs
  // in its credentials alone. `tcp` is copied and stays unchanged for the scan below.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = tcp;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("status");
    return Client(args);
  };
  ClientRun good = with({"--ca", "/tmp/pki/ca.pem", "--cert", "/tmp/pki/client.pem", "--key", "/tmp/pki/client.key"});
  EXPECT_EQ(good.status, 0) << Show(good);
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {},                                // plain TCP
           {"--ca", "/tmp/pki/ca.pem"},       // TLS without a client certificate
           {"--ca", "/tmp/pki/ca.pem", "--cert", "/tmp/pki/stranger.pem", "--key", "/tmp/pki/stranger.key"}}) {
    ClientRun r = with(bad);
    // A failed handshake looks to the client like an agent that does not answer, hence 3. The
    // accepted certificate above rules out a wrong address or a broken server key as the cause.
    EXPECT_EQ(r.status, 3) << Show(r);
  }
  // A certificate does not make a local user root: over TLS too, changes
  // need a root-owned socket.
  std::vector<std::string> scan = tcp;
  scan.insert(scan.end(), {"--ca", "/tmp/pki/ca.pem", "--cert", "/tmp/pki/client.pem", "--key",
                           "/tmp/pki/client.key", "baseline", "scan", "base"});
  ClientRun refused = Client(scan, 65534);
  // The same certificate that was accepted above gets through the handshake, so 1 here is the
  // agent's decision about the user and not a TLS failure.
  EXPECT_EQ(refused.status, 1) << Show(refused);
  EXPECT_NE(refused.err.find("Only root may change policies"), std::string::npos) << Show(refused);
  // The local socket stays plain and served.
  EXPECT_EQ(Client({"status"}).status, 0);
  EXPECT_EQ(agent->Stdout().find("served on plain TCP"), std::string::npos);

  // A missing TLS file is a start-up failure, told plainly.
  agent->Signal(SIGTERM);
  // The port and socket must be free again, so that the next agent can fail only because of the
  // missing key file.
  ASSERT_EQ(agent->Wait(), 0);
  Agent broken({.args = {"-tlsCert", "/tmp/pki/server.pem", "-tlsKey", "/tmp/pki/absent.key", "-tlsClientCA",
                         "/tmp/pki/ca.pem"}});
  // Built directly, because StartServing would wait for a readiness line that must not come. The
  // agent has to end by itself with 1; one that went on without TLS would be killed at the time
  // limit and yield no status.
  EXPECT_EQ(broken.Wait(), 1);
  EXPECT_NE(broken.Stdout().find("Failed to read the TLS file /tmp/pki/absent.key"), std::string::npos)
      << broken.Stdout();
}

}  // namespace
}  // namespace vexa
