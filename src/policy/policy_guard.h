// The management service as the agent serves it: every call is handed to the
// service that does the work, after a check of who sent it for the calls
// that change what the agent enforces or run root scripts (host and
// container policies, baseline jobs). A refused call changes nothing,
// answers PERMISSION_DENIED with one sentence, and is logged as a warning;
// a client that calls in a loop gets a few warnings a minute, and the
// number of those left out goes with the next one (it could otherwise
// rotate the run log's history away). Listing policies is open to every
// client that can connect.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "log/throttle.h"
#include "policy.grpc.pb.h"

namespace vexa {

class GuardedPolicyService final : public policy::PolicyService::Service {
 public:
  // Decides whether a peer (gRPC's peer text) may manage; `who` names it for the run log.
  using Check = std::function<Result<void>(std::string_view peer, std::string& who)>;

  // Refused calls written to the run log in a minute, at most.
  static constexpr std::size_t kRefusalsLoggedPerMinute = 20;

  // `tcp_port` is the TCP port the agent serves. The inner service must
  // outlive this one.
  GuardedPolicyService(policy::PolicyService::Service& inner, std::uint16_t tcp_port);
  GuardedPolicyService(policy::PolicyService::Service& inner, Check check);

  grpc::Status containerPolicy(grpc::ServerContext* context, const policy::policy* request,
                               policy::response* response) override;
  grpc::Status hostPolicy(grpc::ServerContext* context, const policy::policy* request,
                          policy::response* response) override;
  grpc::Status getHostPolicy(grpc::ServerContext* context, const policy::policyRequest* request,
                             policy::policyResponse* response) override;
  grpc::Status baselineScan(grpc::ServerContext* context, const policy::policy* request,
                            policy::baselineResponse* response) override;
  grpc::Status baselineRepair(grpc::ServerContext* context, const policy::policy* request,
                              policy::baselineResponse* response) override;
  grpc::Status baselineBack(grpc::ServerContext* context, const policy::policy* request,
                            policy::baselineResponse* response) override;

 private:
  // OK when the call may go on; the refusal otherwise (already logged).
  grpc::Status Admit(grpc::ServerContext* context, const char* method);

  policy::PolicyService::Service& inner_;
  Check check_;
  runlog::Throttle refusals_{kRefusalsLoggedPerMinute, std::chrono::minutes(1)};
};

}  // namespace vexa
