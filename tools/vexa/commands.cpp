/*
 * Runs a command-line client's subcommands against the agent over gRPC and turns the answers into
 * printed text or JSON plus an exit code. A command builds a stub on the Connection's channel and
 * a new context for each call, and most failed calls end in Connection::Failed, whose result
 * becomes the exit code. Deletions count the matching stored policies before and after the event,
 * because the agent's answer alone does not tell whether one went. The streaming commands make a
 * short health check first, then read until the stream ends or a signal cancels it through the
 * shared g_following.
 */
#include "commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "common/common.h"
#include "common/io.h"
#include "morvane.grpc.pb.h"
#include "policy.grpc.pb.h"
#include "policy_check.h"

namespace vexa::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Limit for calls that answer once. Streams and baseline jobs pass 0s instead, since they may
// rightly run much longer.
constexpr auto kUnaryWait = 10s;

// Messages go to stderr so that stdout holds only results and --json output stays parseable. The
// text is an argument, not the format, so a % in a policy name prints as it is.
void Say(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Copies the value out, because a string_ref points into the context's memory and has no
// terminating zero. A header that is absent and one that is empty both give "", so callers cannot
// tell them apart.
std::string Header(const std::multimap<grpc::string_ref, grpc::string_ref>& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// The stored policies as the agent lists them: each its JSON text with
// white space and symbols dropped, which still reads as JSON (texts lose
// their blanks). A text that does not read is kept as it is.
struct Stored {
  json object;  // null when the text did not read
  std::string text;
  // Anything but an object, such as null or an array, is named by its whole text, so a policy that
  // did not read can still be listed and compared.
  std::string name() const { return object.is_object() ? object.value("name", "") : text; }
  // Empty for a text that is no object, so such an entry matches in CountStored only when no
  // module was asked for.
  std::string module() const { return object.is_object() ? object.value("module", "") : ""; }
};

// Appends to `out` without clearing it and leaves it untouched when the call fails. The name field
// of each listed policy carries the policy's whole JSON text.
grpc::Status ListPolicies(const Connection& c, std::vector<Stored>& out) {
  auto stub = policy::PolicyService::NewStub(c.channel());
  auto context = c.Context(kUnaryWait);
  policy::policyResponse response;
  grpc::Status status = stub->getHostPolicy(context.get(), policy::policyRequest{}, &response);
  if (!status.ok()) return status;
  for (const auto& p : response.repolicy()) {
    Stored s;
    s.text = p.name();
    // The last argument turns exceptions off: bad text gives a discarded value, which is then made
    // null so that PolicyList can test it with is_null.
    s.object = json::parse(p.name(), nullptr, false);
    if (s.object.is_discarded()) s.object = nullptr;
    out.push_back(std::move(s));
  }
  return status;
}

// Adds up the entries of the rule lists; a key that is missing or holds another type counts as 0.
// Two entries in fileProtectList and three in preFileList's rules give 5.
std::size_t RuleCount(const json& object) {
  std::size_t n = 0;
  for (const char* key : {"fileProtectList", "processProtectList", "processBlackList", "decoyFileDir", "whiteList"}) {
    if (auto it = object.find(key); it != object.end() && it->is_array()) n += it->size();
  }
  // This list sits one level deeper, in an object with its own "rules" array, so the loop above
  // cannot count it.
  if (auto pre = object.find("preFileList"); pre != object.end() && pre->is_object()) {
    if (auto rules = pre->find("rules"); rules != pre->end() && rules->is_array()) n += rules->size();
  }
  return n;
}

// Gives two results: the returned status tells whether the call got through, `status_out` what the
// agent decided. Read the second only after the first is ok. The document is sent unchanged.
grpc::Status SendPolicy(const Connection& c, const std::string& document, int& status_out) {
  auto stub = policy::PolicyService::NewStub(c.channel());
  auto context = c.Context(kUnaryWait);
  policy::policy request;
  request.set_payload(document);
  policy::response response;
  grpc::Status status = stub->hostPolicy(context.get(), request, &response);
  status_out = response.status();
  return status;
}

// What the agent's status of a policy call means, for the messages.
int PolicyAnswer(int status, const std::string& name, const std::string& module, const char* done) {
  // Only 1 counts as success. Any value other than 1 and 2, 0 included, falls to the default and
  // is reported as a refusal.
  switch (status) {
    case 1:
      std::printf("%s policy %s (%s).\n", done, name.c_str(), module.c_str());
      return kDone;
    case 2:
      Say(fmt::format("The agent refused policy {}: module {} is switched off on the agent.", name, module));
      return kRefused;
    default:
      Say(fmt::format("The agent refused policy {}: it did not take the document; its run log says why.", name));
      return kRefused;
  }
}

// How many stored policies list as `name` of `module` (any module when
// empty). The listing drops blanks and symbols from names, so a name is
// compared the way the agent lists it.
grpc::Status CountStored(const Connection& c, const std::string& name, const std::string& module,
                         std::vector<std::string>& modules) {
  // The count is modules.size(): each match adds one entry, repeats included, so the caller also
  // learns which modules hold the name. The list is cleared even when the call failed, so nothing
  // from an earlier use remains.
  std::vector<Stored> policies;
  grpc::Status status = ListPolicies(c, policies);
  const std::string listed = TrimString(name);
  modules.clear();
  for (const auto& p : policies) {
    if (p.name() == listed && (module.empty() || p.module() == module)) modules.push_back(p.module());
  }
  return status;
}

// Sends a DELETED event and tells whether a stored policy went: the agent
// answers "taken" also for a name it does not hold, and a listed name may
// stand for a stored one with blanks or symbols in it.
int SendDeletion(const Connection& c, const std::string& document, const std::string& name, const std::string& module,
                 std::size_t before) {
  // `before` must come from CountStored with the same name, taken before this call, or the
  // comparison below means nothing.
  int answer = 0;
  grpc::Status status = SendPolicy(c, document, answer);
  if (!status.ok()) return c.Failed(status, "delete the policy");
  // The "Deleted" word is not printed on this path: PolicyAnswer uses it only for status 1, which
  // is left to the second count below.
  if (answer != 1) return PolicyAnswer(answer, name, module, "Deleted");
  std::vector<std::string> left;
  status = CountStored(c, name, module, left);
  if (!status.ok()) return c.Failed(status, "list the policies");
  // The count must have dropped: 2 before and 1 after is a deletion, 1 and 1 is not. With 0 before
  // there was nothing to delete, whatever the agent answered.
  if (before == 0 || left.size() >= before) {
    Say(before == 0 ? fmt::format("No policy named {} is stored for module {}; nothing was deleted.", name, module)
                    : fmt::format("The agent still stores policy {}: no policy has exactly this name (the listing "
                                  "drops blanks and symbols from names; give the name as it was sent).",
                                  name));
    return kRefused;
  }
  std::printf("Deleted policy %s (%s).\n", name.c_str(), module.c_str());
  return kDone;
}

// A failed read and an empty input both return "", so the caller must test `error`, which is set
// only on failure.
std::string ReadInput(const std::string& file, std::string& error) {
  if (file == "-") {
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return text;
  }
  // A named file may hold up to 4 * 1024 * 1024 = 4194304 bytes.
  auto read = ReadWholeFile(file, {.max_bytes = 4 * 1024 * 1024, .regular_only = true});
  if (!read) {
    error = fmt::format("Cannot read {}: {}.", file, read.error().message);
    return {};
  }
  return *read;
}

// A "Missed" alert is no event but a notice whose data is the number of lost events, so it is
// handled before the usual layout. An empty action or operation prints as "-" to keep the words
// after it in place; empty data and policy names are left out.
std::string AlertLine(const ::feeder::Alert& a) {
  if (a.type() == "Missed") return fmt::format("{} ({} events missed: this client read too slowly)", a.updatedtime(), a.data());
  std::string line = fmt::format("{} {} {} {} {} by {}", a.updatedtime(), a.action().empty() ? "-" : a.action(),
                                 a.operation().empty() ? "-" : a.operation(), a.resource(), a.result(), a.source());
  // Opens the parenthesis that the type closes at the end; the optional parts between bring their
  // own leading comma.
  line += fmt::format(" (pid {}", a.pid());
  if (!a.data().empty()) line += ", " + a.data();
  line += fmt::format(", uid {}", a.uid());
  if (!a.policyname().empty()) line += ", policy " + a.policyname();
  line += ", " + a.type() + ")";
  return line;
}

// Empty fields stay in as they are, so a reader of the JSON can count on these keys. Only "tags"
// is absent when the alert has none.
json AlertJson(const ::feeder::Alert& a) {
  json j = {{"time", a.updatedtime()},   {"type", a.type()},         {"action", a.action()},
            {"result", a.result()},      {"operation", a.operation()}, {"resource", a.resource()},
            {"source", a.source()},      {"pid", a.pid()},           {"ppid", a.ppid()},
            {"uid", a.uid()},            {"host", a.hostname()},     {"enforcer", a.enforcer()},
            {"policy", a.policyname()},  {"severity", a.severity()}, {"message", a.message()},
            {"data", a.data()}};
  if (a.atags_size() > 0) j["tags"] = std::vector<std::string>(a.atags().begin(), a.atags().end());
  return j;
}

// Ends a following stream on Ctrl-C (or a termination signal) by cancelling it.
grpc::ClientContext* g_following = nullptr;
// Cancelling makes a blocked Read return false, so the command's loop ends normally and still
// reaches Finish.
void StopFollowing(int) {
  if (g_following != nullptr) g_following->TryCancel();
}

void CancelOnSignals(grpc::ClientContext* context) {
  // Set before the handlers are installed, so that the first signal they catch already finds a
  // context to cancel.
  g_following = context;
  struct sigaction sa {};
  sa.sa_handler = StopFollowing;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// A stream ended by the user (Ctrl-C) is done; any other end is the agent's.
int StreamEnd(const Connection& c, const grpc::Status& status, const char* what) {
  // CANCELLED also comes from Events itself, which cancels its stream once the recent events are
  // shown.
  if (status.ok() || status.error_code() == grpc::StatusCode::CANCELLED) return kDone;
  return c.Failed(status, what);
}

// Waits until the channel is connected, so that an agent that is not there
// is told at once rather than after a stream's long wait.
bool Reachable(const Connection& c, grpc::Status& status) {
  // Only asks whether the call is answered; the number in the reply is not compared, as Status
  // does. The failed status goes back to the caller for its message.
  auto context = c.Context(kUnaryWait);
  auto stub = ::feeder::LogService::NewStub(c.channel());
  ::feeder::ReplyMessage reply;
  status = stub->HealthCheck(context.get(), ::feeder::NonceMessage{}, &reply);
  return status.ok();
}

}  // namespace

int Status(const Connection& c, bool as_json) {
  auto stub = ::feeder::LogService::NewStub(c.channel());
  auto context = c.Context(kUnaryWait);
  std::random_device random;
  // The mask clears the top bit so the number fits a non-negative int: 0xffffffff becomes
  // 2147483647.
  const int nonce = static_cast<int>(random() & 0x7fffffff);
  ::feeder::NonceMessage request;
  request.set_nonce(nonce);
  ::feeder::ReplyMessage reply;
  grpc::Status status = stub->HealthCheck(context.get(), request, &reply);
  if (!status.ok()) return c.Failed(status, "answer the health check");
  // The agent must send back the very number it got; as it is random, a fixed answer would not
  // pass.
  if (reply.retval() != nonce) {
    Say(fmt::format("The agent at {} answered the health check with the wrong number.", c.target().shown));
    return kUnreachable;
  }
  const auto& headers = context->GetServerInitialMetadata();
  const std::string version = Header(headers, "vexa-version");
  const std::string enforcer = Header(headers, "vexa-enforcer");
  const std::string modules = Header(headers, "vexa-modules");

  std::vector<Stored> policies;
  // A failed listing does not fail the command, since the health check was already answered; the
  // policy count is then shown as unknown.
  grpc::Status listed = ListPolicies(c, policies);
  if (as_json) {
    json j = {{"address", c.target().shown}, {"answering", true}, {"version", version},
              {"enforcer", enforcer},        {"modules", json::array()}};
    std::stringstream split(modules);
    // "a,b" gives two entries. An empty header gives no round at all, so "modules" stays an empty
    // array.
    for (std::string m; std::getline(split, m, ',');) j["modules"].push_back(m);
    // null means the count is unknown, which differs from 0 stored policies.
    j["policies"] = listed.ok() ? json(policies.size()) : json(nullptr);
    std::printf("%s\n", j.dump().c_str());
    return kDone;
  }
  std::printf("Agent:     answering at %s\n", c.target().shown.c_str());
  std::printf("Version:   %s\n", version.empty() ? "unknown" : version.c_str());
  std::printf("Enforcer:  %s\n", enforcer.empty() ? "unknown" : enforcer.c_str());
  std::printf("Modules:   %s\n", modules.empty() ? "none switched on" : modules.c_str());
  if (listed.ok()) {
    std::printf("Policies:  %zu stored\n", policies.size());
  } else {
    std::printf("Policies:  unknown (%s)\n", listed.error_message().c_str());
  }
  return kDone;
}

int PolicyApply(const Connection& c, const std::string& file) {
  std::string error;
  const std::string document = ReadInput(file, error);
  if (!error.empty()) {
    Say(error);
    return kUsage;
  }
  // Checked here before anything is sent, so a bad document never reaches the agent and the user
  // gets the place of the mistake.
  auto checked = CheckPolicyDocument(document);
  if (!checked) {
    Say(fmt::format("{}:{}", file == "-" ? "standard input" : file,
                    checked.error().message.starts_with("line ") ? checked.error().message.substr(5)
                                                                 : " " + checked.error().message));
    return kUsage;
  }
  // A deletion takes the counting path, because the agent's answer does not show whether a policy
  // was there.
  if (checked->type == "DELETED") {
    std::vector<std::string> stored;
    grpc::Status listed = CountStored(c, checked->name, checked->module, stored);
    if (!listed.ok()) return c.Failed(listed, "list the policies");
    return SendDeletion(c, document, checked->name, checked->module, stored.size());
  }
  int answer = 0;
  grpc::Status status = SendPolicy(c, document, answer);
  if (!status.ok()) return c.Failed(status, "apply the policy");
  return PolicyAnswer(answer, checked->name, checked->module, "Applied");
}

int PolicyList(const Connection& c, bool as_json) {
  std::vector<Stored> policies;
  grpc::Status status = ListPolicies(c, policies);
  if (!status.ok()) return c.Failed(status, "list the policies");
  if (as_json) {
    json list = json::array();
    // A text that did not read goes in as a JSON string, so the array still has one element per
    // stored policy.
    for (const auto& p : policies) list.push_back(p.object.is_null() ? json(p.text) : p.object);
    std::printf("%s\n", list.dump(2).c_str());
    return kDone;
  }
  if (policies.empty()) {
    std::printf("No policies are stored.\n");
    return kDone;
  }
  std::printf("%-24s %-15s %-8s %-8s %s\n", "NAME", "MODULE", "ACTION", "SEVERITY", "RULES");
  for (const auto& p : policies) {
    const json& o = p.object;
    const bool ok = o.is_object();
    // The temporary strings behind these c_str() calls live until the printf returns. Severity is
    // printed with dump() so that a number or a string will do, and contains() must come first
    // because [] on a const object needs the key to exist.
    std::printf("%-24s %-15s %-8s %-8s %s\n", p.name().c_str(), p.module().c_str(),
                ok ? o.value("action", "-").c_str() : "-",
                ok && o.contains("severity") ? o["severity"].dump().c_str() : "-",
                ok ? std::to_string(RuleCount(o)).c_str() : "-");
  }
  return kDone;
}

// The module may be left empty; it is then taken from the one stored policy that matches. No match
// and more than one both stop here, before anything is sent.
int PolicyDelete(const Connection& c, const std::string& name, const std::string& module) {
  std::vector<std::string> modules;
  grpc::Status status = CountStored(c, name, module, modules);
  if (!status.ok()) return c.Failed(status, "list the policies");
  if (modules.empty()) {
    Say(module.empty() ? fmt::format("No policy named {} is stored.", name)
                       : fmt::format("No policy named {} is stored for module {}.", name, module));
    return kRefused;
  }
  if (modules.size() > 1) {
    Say(fmt::format("Policies named {} are stored for several modules; choose one with --module.", name));
    return kUsage;
  }
  // Uses the module from the listing rather than the argument, which may be empty.
  const json event = {{"type", "DELETED"}, {"object", {{"name", name}, {"module", modules.front()}}}};
  return SendDeletion(c, event.dump(), name, modules.front(), modules.size());
}

int Events(const Connection& c, bool follow, bool as_json, std::size_t recent) {
  grpc::Status reached;
  if (!Reachable(c, reached)) return c.Failed(reached, "stream its events");
  auto stub = ::feeder::LogService::NewStub(c.channel());
  auto context = c.Context(0s);
  // Metadata must be added before the call starts; later additions would not be sent.
  context->AddMetadata("vexa-recent", std::to_string(recent));
  CancelOnSignals(context.get());
  ::feeder::RequestMessage request;
  request.set_filter("all");
  auto reader = stub->WatchAlerts(context.get(), request);
  // Blocks until the agent's headers arrive; they may not be read before that.
  reader->WaitForInitialMetadata();
  const std::string told = Header(context->GetServerInitialMetadata(), "vexa-recent");
  // Without --follow only the recent events are shown; an agent that keeps
  // none shows none.
  std::size_t left = told.empty() ? 0 : std::stoul(told);
  ::feeder::Alert alert;
  // The count is tested before Read, which would otherwise block waiting for a new event. If the
  // agent told 3 and follow is off, `left` goes 3, 2, 1, 0 and there is no fourth Read. With
  // follow the count no longer matters.
  while ((follow || left > 0) && reader->Read(&alert)) {
    if (left > 0) --left;
    if (as_json) {
      std::printf("%s\n", AlertJson(alert).dump().c_str());
    } else {
      std::printf("%s\n", AlertLine(alert).c_str());
    }
    // Output to a pipe is buffered in blocks, so without this a reader would get events late.
    std::fflush(stdout);
  }
  // Finish waits for the stream to end, and the agent may keep it open, so it has to be cancelled
  // first.
  if (!follow) context->TryCancel();
  return StreamEnd(c, reader->Finish(), "stream its events");
}

int Messages(const Connection& c, bool as_json) {
  grpc::Status reached;
  if (!Reachable(c, reached)) return c.Failed(reached, "stream its messages");
  auto stub = ::feeder::LogService::NewStub(c.channel());
  auto context = c.Context(0s);
  CancelOnSignals(context.get());
  auto reader = stub->WatchMessages(context.get(), ::feeder::RequestMessage{});
  ::feeder::Message m;
  // There is no count of recent messages here: the loop runs until the agent ends the stream or a
  // signal cancels it.
  while (reader->Read(&m)) {
    if (as_json) {
      std::printf("%s\n", json{{"time", m.updatedtime()}, {"level", m.level()}, {"message", m.message()}}.dump().c_str());
    } else {
      std::printf("%s %-5s %s\n", m.updatedtime().c_str(), m.level().c_str(), m.message().c_str());
    }
    std::fflush(stdout);
  }
  return StreamEnd(c, reader->Finish(), "stream its messages");
}

// Opens the path on the machine this client runs on. If it cannot be read there, the counters stay
// empty and Baseline prints only the path.
ReportCounters ReadReportCounters(const std::string& path) {
  ReportCounters counters;
  auto text = ReadWholeFile(path, {.max_bytes = 64 * 1024 * 1024, .regular_only = true});
  if (!text) return counters;
  // Lines 5 to 8 of the head: "<label>\t<value>".
  std::istringstream lines(*text);
  std::string line;
  std::string* fields[] = {&counters.total, &counters.failed, &counters.succeeded, &counters.rate};
  for (int n = 1; n <= 8 && std::getline(lines, line); ++n) {
    if (n < 5) continue;
    auto tab = line.find('\t');
    if (tab != std::string::npos) *fields[n - 5] = line.substr(tab + 1);
  }
  return counters;
}

int Baseline(const Connection& c, const std::string& job, const std::string& template_name) {
  auto stub = policy::PolicyService::NewStub(c.channel());
  // A job runs one script per item and may take long: no deadline unless asked.
  auto context = c.Context(0s);
  // With no deadline set, waiting for the channel could last forever; this way an agent that is
  // not there fails the call at once.
  context->set_wait_for_ready(false);
  policy::policy request;
  request.set_payload(json{{"Config", template_name}}.dump());
  policy::baselineResponse response;
  grpc::Status status;
  if (job == "scan") {
    status = stub->baselineScan(context.get(), request, &response);
  } else if (job == "repair") {
    status = stub->baselineRepair(context.get(), request, &response);
  } else {
    // Any job name other than "scan" and "repair" lands here. The same name must also begin the
    // report's file name, as tested below.
    status = stub->baselineBack(context.get(), request, &response);
  }
  if (!status.ok()) return c.Failed(status, "run the " + job + " job");
  const std::string& path = response.filepath();
  // Without a job the agent answers a directory, not a report "<job>_<time>".
  const std::string base = path.substr(path.rfind('/') + 1);
  // Both are needed: status 1 and a file name that starts with the job, so ".../scan_1" passes for
  // "scan". For a path without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the
  // whole text.
  if (response.status() != 1 || !base.starts_with(job + "_")) {
    Say(fmt::format("The agent ran no {} job for template {}: it wrote no report.", job, template_name));
    return kRefused;
  }
  std::printf("Report:    %s\n", path.c_str());
  const ReportCounters counters = ReadReportCounters(path);
  // An empty total stands for a report that could not be read or has no such line; the job still
  // ran, so the command ends as done.
  if (!counters.total.empty()) {
    std::printf("Items:     %s\n", counters.total.c_str());
    std::printf("Failed:    %s\n", counters.failed.c_str());
    std::printf("Succeeded: %s\n", counters.succeeded.c_str());
    std::printf("Rate:      %s\n", counters.rate.c_str());
  }
  return kDone;
}

}  // namespace vexa::cli
