// vexa: the agent's command-line client. It speaks the agent's public gRPC
// API, by default over the local socket (root), else over the TCP port.
//
// Exit statuses: 0 done, 1 refused by the agent (or nothing to act on),
// 2 a wrong command line or document, 3 the agent did not answer.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "commands.h"
#include "connection.h"

namespace {

constexpr const char* kFooter =
    "Exit status: 0 done, 1 refused by the agent, 2 wrong usage or document, 3 agent unreachable.";

}  // namespace

// Binds the options to local variables, lets the parser fill them, opens the connection and hands
// over to the one command that was named. The variables are bound by reference, so they have to
// stay alive until parsing is done. The command's return value becomes the exit status.
int main(int argc, char** argv) {
  using namespace vexa::cli;
  CLI::App app{"Talks to the Vexa agent: its status, host policies, security events, messages and baseline jobs."};
  app.footer(kFooter);
  // Exactly one command has to be given. That is why the commands below can share variables such
  // as json and follow without disturbing each other.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(VEXA_VERSION));

  ConnectOptions connect;
  double timeout = 0;
  app.add_option("--address", connect.address,
                 "host:port or a unix socket path (default: /run/vexa/vexa.sock; for users other than root, "
                 "who cannot use it, the port in /opt/Vexa/Vexa.pid, else 127.0.0.1:32767)");
  // The option itself is kept so that main can later tell whether it was given. Zero and negative
  // values fail the check, so --timeout 0 is a usage error and not a way to ask for no limit.
  auto* timeout_option =
      app.add_option("--timeout", timeout, "seconds a call may take (default 10; baseline jobs: no limit)")
          ->check(CLI::PositiveNumber);
  app.add_option("--ca", connect.ca, "PEM file of the CA that signed the agent's TLS certificate")
      ->check(CLI::ExistingFile);
  app.add_option("--cert", connect.cert, "PEM file of this client's TLS certificate")->check(CLI::ExistingFile);
  app.add_option("--key", connect.key, "PEM file of this client's TLS key")->check(CLI::ExistingFile);

  bool json = false;
  bool follow = false;
  std::string file;
  std::string name;
  std::string module;
  std::string template_name;
  std::size_t recent = 20;

  auto* status = app.add_subcommand("status", "health check, version, enforcer, modules and stored policies");
  status->add_flag("--json", json, "one JSON object instead of text");

  auto* policy = app.add_subcommand("policy", "send, list or delete host policies");
  policy->require_subcommand(1);
  auto* apply = policy->add_subcommand("apply", "check a policy document locally, then send it");
  apply->add_option("FILE", file, "the document, or - for standard input")->required();
  auto* list = policy->add_subcommand("list", "list the stored policies");
  list->add_flag("--json", json, "a JSON array of the stored objects");
  auto* remove = policy->add_subcommand("delete", "delete a stored policy by name");
  remove->add_option("NAME", name, "the policy's name")->required();
  // These are the same two module names that CheckPolicyDocument accepts; keep both in step.
  // Without the option, module stays empty.
  remove->add_option("--module", module, "the policy's module, when several have one of that name")
      ->check(CLI::IsMember({"access_control", "ransomware"}));

  auto* events = app.add_subcommand("events", "security events: the recent ones, or all as they come");
  events->add_flag("-f,--follow", follow, "keep printing events as they come, until Ctrl-C");
  events->add_flag("--json", json, "one JSON object per event");
  auto* recent_option =
      events->add_option("--recent", recent, "how many recent events to show first (default 20; with --follow 0)");

  auto* messages = app.add_subcommand("messages", "the agent's messages as they come, until Ctrl-C");
  messages->add_flag("-f,--follow", follow, "follow (the default: messages are not kept)");
  messages->add_flag("--json", json, "one JSON object per message");

  auto* baseline = app.add_subcommand("baseline", "run a baseline job and show its report");
  baseline->require_subcommand(1);
  std::string job;
  for (const char* kind : {"scan", "repair", "rollback"}) {
    auto* sub = baseline->add_subcommand(kind, std::string("run a ") + kind + " job of a template");
    sub->add_option("TEMPLATE", template_name, "the template file name")->required();
    // The callback runs inside app.parse, after this loop has ended, so kind is captured by value.
    // job is captured by reference and has to outlive the parse.
    sub->callback([&job, kind] { job = kind; });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions with exit code 0, and app.exit prints their
    // text. Real errors carry the library's own codes, which are replaced by kUsage to keep to the
    // documented statuses.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "%s\nRun with --help for the usage.\n", e.what());
    return kUsage;
  }
  // Left absent when the option was not given, so that Connection::Context uses the command's own
  // fallback.
  if (*timeout_option) connect.timeout = timeout;

  std::string error;
  auto connection = Connection::Open(connect, error);
  // Open fails only on local grounds, such as TLS options for a unix socket or an unreadable file,
  // hence kUsage and not kUnreachable.
  if (!connection) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kUsage;
  }
  const Connection& c = *connection;
  // A subcommand converts to true when it was on the command line. Nested ones such as apply can
  // be tested directly, without asking for policy first.
  if (*status) return Status(c, json);
  if (*apply) return PolicyApply(c, file);
  if (*list) return PolicyList(c, json);
  if (*remove) return PolicyDelete(c, name, module);
  // Plain events shows 20, events --follow shows 0, and events --follow --recent 5 shows 5 before
  // following.
  if (*events) return Events(c, follow, json, follow && !*recent_option ? 0 : recent);
  if (*messages) return Messages(c, json);
  if (*baseline) return Baseline(c, job, template_name);
  return kUsage;
}
