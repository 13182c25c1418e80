// The agent's management service `policy.PolicyService`: host policies are
// handed to the policy store and listed from it; baseline jobs (scan,
// repair, rollback) run on the calling thread. Every outcome is carried in
// the reply's status; no method answers a gRPC error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "module/compliance/compliance.h"
#include "policy.grpc.pb.h"
#include "types/policy.h"

namespace vexa {

// The decoded request of a baseline method.
struct BaselineParam {
  std::string ConfigFile;   // JSON key "Config": the template file name
  long long ScanLevel = 0;  // JSON key "Level": accepted and not used
};

// Decodes a baseline request document. Keys are matched like "Config" and
// "Level", an exact match first, else ignoring letter case; other keys are
// ignored and null leaves a field unchanged. On a failure the fields decoded
// so far are kept in `param` and the error says what was wrong.
Result<void> DecodeBaselineParam(std::string_view document, BaselineParam& param);

// The metadata name of a container policy event ({"type":..,"object":
// {"metadata":{"name":..}}}); "" when it has none.
Result<std::string> DecodeContainerPolicyName(std::string_view document);

// What the service needs of the rest of the agent.
struct PolicyServiceOptions {
  // The store's entry point for one host policy event.
  std::function<PolicyEventResult(std::string_view document, const VexaSecurityPolicyEventBase& event)>
      UpdateHostPolicy;
  // A copy of the stored policies.
  std::function<HostPolicyMap()> GetHostPolicyMap;
  // The module switches of the configuration.
  bool EnableFileProtect = false;
  bool EnableRansomWareProtect = false;
  compliance::BaselineOptions baseline;
};

class ServiceServer : public policy::PolicyService::Service {
 public:
  explicit ServiceServer(PolicyServiceOptions options = {});

  grpc::Status hostPolicy(grpc::ServerContext* context, const policy::policy* request,
                          policy::response* response) override;
  grpc::Status containerPolicy(grpc::ServerContext* context, const policy::policy* request,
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
  PolicyServiceOptions options_;
};

// The service as the daemon registers it on the feeder's server.
std::unique_ptr<ServiceServer> NewPolicyServiceServer(PolicyServiceOptions options);

}  // namespace vexa
