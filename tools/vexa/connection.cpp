/*
 * Turns the address option into a gRPC target and opens the channel on which calls to the agent
 * are made. ResolveTarget picks the target, Open reads the TLS files and creates the channel, and
 * the resulting Connection then supplies call contexts and turns a failed status into a sentence
 * and an exit status. gRPC channels connect lazily, so Open succeeds with no agent running; its
 * absence shows in the status of a call, which Failed reports.
 */
#include "connection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "common/io.h"
#include "common/paths.h"

namespace vexa::cli {
namespace {

constexpr const char* kDefaultPort = "32767";

// The port the agent wrote when the system chose it; empty without one.
std::string PortFromFile() {
  auto text = ReadWholeFile(paths::kPortFile, {.max_bytes = 16, .regular_only = true});
  if (!text) return {};
  const std::string_view digits = TrimSpace(*text);
  // Five digits hold the highest port, 65535. Longer text, or text with anything but digits,
  // counts as no port, and ResolveTarget falls back to kDefaultPort.
  if (digits.empty() || digits.size() > 5) return {};
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return {};
  }
  return std::string(digits);
}

}  // namespace

Target ResolveTarget(const std::string& address) {
  if (address.empty()) {
    // The local socket only serves root; others go on to the TCP port. Root
    // does not: while the agent is down any user may listen on that port,
    // and would be handed root's policies and answer in the agent's name.
    if (::geteuid() == 0 || ::access(paths::kControlSocket, R_OK | W_OK) == 0) {
      return {std::string("unix:") + paths::kControlSocket, paths::kControlSocket, true};
    }
    std::string port = PortFromFile();
    if (port.empty()) port = kDefaultPort;
    return {"127.0.0.1:" + port, "127.0.0.1:" + port, false};
  }
  if (address.starts_with("unix:")) return {address, address.substr(5), true};
  // The slash marks a bare path: ./vexa.sock becomes unix:./vexa.sock, while plain vexa.sock
  // passes through below as a TCP host name.
  if (address.starts_with("/") || address.starts_with("./")) return {"unix:" + address, address, true};
  return {address, address, false};
}

std::optional<Connection> Connection::Open(const ConnectOptions& options, std::string& error) {
  Connection c;
  c.target_ = ResolveTarget(options.address);
  c.timeout_ = options.timeout;
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  const bool tls = !options.ca.empty() || !options.cert.empty() || !options.key.empty();
  if (tls) {
    if (c.target_.unix_socket) {
      error = "TLS is for the TCP port; the local socket needs none.";
      return std::nullopt;
    }
    grpc::SslCredentialsOptions ssl;
    // The pairs hold pointers, so writing through text fills ssl itself. Options left empty keep
    // gRPC's defaults.
    for (auto [path, text] : {std::pair{&options.ca, &ssl.pem_root_certs}, std::pair{&options.cert, &ssl.pem_cert_chain},
                              std::pair{&options.key, &ssl.pem_private_key}}) {
      if (path->empty()) continue;
      auto read = ReadWholeFile(*path, {.max_bytes = 1024 * 1024, .regular_only = true});
      if (!read) {
        error = fmt::format("Cannot read {}: {}.", *path, read.error().message);
        return std::nullopt;
      }
      *text = std::move(*read);
    }
    credentials = grpc::SslCredentials(ssl);
  }
  c.channel_ = grpc::CreateChannel(c.target_.grpc, credentials);
  return c;
}

// A ClientContext serves one call only, so ask for a new one each time. The deadline runs from
// here, not from the start of the call.
std::unique_ptr<grpc::ClientContext> Connection::Context(std::chrono::seconds fallback) const {
  auto context = std::make_unique<grpc::ClientContext>();
  // The user's timeout wins over the fallback and is cut to whole milliseconds: 2.5 becomes 2500
  // ms.
  if (timeout_) {
    context->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(*timeout_)));
  } else if (fallback.count() > 0) {
    context->set_deadline(std::chrono::system_clock::now() + fallback);
  }
  return context;
}

// Pass a verb phrase as what, since it completes "refused to ...". Only call this for a failed
// status: OK would reach the default case and be printed as a refusal.
int Connection::Failed(const grpc::Status& status, const std::string& what) const {
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      std::fprintf(stderr, "The agent at %s does not answer: %s.\n", target_.shown.c_str(),
                   status.error_message().c_str());
      return kUnreachable;
    // A missed deadline leaves open whether the agent carried out the request.
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      std::fprintf(stderr, "The agent at %s did not answer in time (%s).\n", target_.shown.c_str(), what.c_str());
      return kUnreachable;
    case grpc::StatusCode::PERMISSION_DENIED:
      std::fprintf(stderr, "The agent refused to %s: %s\n", what.c_str(), status.error_message().c_str());
      return kRefused;
    case grpc::StatusCode::UNIMPLEMENTED:
      std::fprintf(stderr, "The agent at %s cannot %s: it does not serve that method.\n", target_.shown.c_str(),
                   what.c_str());
      return kRefused;
    default:
      std::fprintf(stderr, "The agent refused to %s: %s.\n", what.c_str(), status.error_message().c_str());
      return kRefused;
  }
}

}  // namespace vexa::cli
