// The agent's management service `policy.PolicyService`. This object answers
// the baseline methods (scan, repair, rollback); the host-policy methods are
// answered by the generated base until they are implemented here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "module/compliance/compliance.h"
#include "policy.grpc.pb.h"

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

class ServiceServer : public policy::PolicyService::Service {
 public:
  explicit ServiceServer(compliance::BaselineOptions baseline = {});

  grpc::Status baselineScan(grpc::ServerContext* context, const policy::policy* request,
                            policy::baselineResponse* response) override;
  grpc::Status baselineRepair(grpc::ServerContext* context, const policy::policy* request,
                              policy::baselineResponse* response) override;
  grpc::Status baselineBack(grpc::ServerContext* context, const policy::policy* request,
                            policy::baselineResponse* response) override;

 private:
  compliance::BaselineOptions baseline_;
};

// The service as the daemon registers it on the feeder's server.
std::unique_ptr<ServiceServer> NewPolicyServiceServer();

}  // namespace vexa
