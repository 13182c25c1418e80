/*
 * Puts a permission check in front of another policy service and forwards the calls that pass. The
 * five calls that submit policies or start baseline jobs go through Admit first, which asks check_
 * about the peer and turns a refusal into the gRPC status the client sees; getHostPolicy is
 * forwarded directly. The inner service is held by reference, and refused calls share one log
 * throttle.
 */
#include "policy/policy_guard.h"

#include <fmt/format.h>

#include "feeder/peer.h"
#include "log/runlog.h"

namespace vexa {

// Delegates to the other constructor with feeder::MayManage as the check. The port is captured by
// value because the stored check is called long after this constructor has returned.
GuardedPolicyService::GuardedPolicyService(policy::PolicyService::Service& inner, std::uint16_t tcp_port)
    : GuardedPolicyService(inner, [tcp_port](std::string_view peer, std::string& who) {
        return feeder::MayManage(peer, tcp_port, who);
      }) {}

GuardedPolicyService::GuardedPolicyService(policy::PolicyService::Service& inner, Check check)
    : inner_(inner), check_(std::move(check)) {}

// The check receives a view of a temporary peer string, valid only during that call, so a Check
// must not keep it.
grpc::Status GuardedPolicyService::Admit(grpc::ServerContext* context, const char* method) {
  std::string who;
  auto allowed = check_(context->peer(), who);
  if (allowed) return grpc::Status::OK;
  // Only the log line is throttled. If five refusals were held back, the next warning ends with
  // "(5 more refused calls were not logged)"; with none held back, nothing is appended.
  if (std::uint64_t held_back = 0; refusals_.Admit(held_back)) {
    runlog::Warnf("Refused {} from {}: {}{}", method, who, allowed.error().message,
                  held_back == 0 ? std::string()
                                 : fmt::format(" ({} more refused calls were not logged)", held_back));
  }
  // Reached whether or not the warning was written, so throttling never lets a call through.
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, allowed.error().message);
}

grpc::Status GuardedPolicyService::containerPolicy(grpc::ServerContext* context, const policy::policy* request,
                                                   policy::response* response) {
  // Must come before the inner call: on a refusal the response is left untouched. The method text
  // is used only in the warning.
  if (auto admitted = Admit(context, "containerPolicy"); !admitted.ok()) return admitted;
  return inner_.containerPolicy(context, request, response);
}

grpc::Status GuardedPolicyService::hostPolicy(grpc::ServerContext* context, const policy::policy* request,
                                              policy::response* response) {
  if (auto admitted = Admit(context, "hostPolicy"); !admitted.ok()) return admitted;
  return inner_.hostPolicy(context, request, response);
}

grpc::Status GuardedPolicyService::getHostPolicy(grpc::ServerContext* context, const policy::policyRequest* request,
                                                 policy::policyResponse* response) {
  return inner_.getHostPolicy(context, request, response);
}

grpc::Status GuardedPolicyService::baselineScan(grpc::ServerContext* context, const policy::policy* request,
                                                policy::baselineResponse* response) {
  if (auto admitted = Admit(context, "baselineScan"); !admitted.ok()) return admitted;
  return inner_.baselineScan(context, request, response);
}

grpc::Status GuardedPolicyService::baselineRepair(grpc::ServerContext* context, const policy::policy* request,
                                                  policy::baselineResponse* response) {
  if (auto admitted = Admit(context, "baselineRepair"); !admitted.ok()) return admitted;
  return inner_.baselineRepair(context, request, response);
}

grpc::Status GuardedPolicyService::baselineBack(grpc::ServerContext* context, const policy::policy* request,
                                                policy::baselineResponse* response) {
  if (auto admitted = Admit(context, "baselineBack"); !admitted.ok()) return admitted;
  return inner_.baselineBack(context, request, response);
}

}  // namespace vexa
