#include "module/ransomware/ransomware.h"

namespace vexa {
namespace {

// Parses ransomware documents; decoys are not planted yet.
class RansomwareModule final : public Module {
 public:
  Result<PolicyObject> GetHostPolicyFromCLIEvent(std::string_view data, std::string& out) override {
    auto event = ParseRansomwareHostPolicyEvent(data);
    if (!event) return std::unexpected(event.error());
    out = PolicyJson(event->Object);
    return PolicyObject{std::move(event->Object)};
  }
  Result<PolicyObject> GetHostPolicyFromLocalCacheYaml(std::string_view data) override {
    auto policy = ParseRansomwareHostSecurityPolicy(data);
    if (!policy) return std::unexpected(policy.error());
    return PolicyObject{std::move(*policy)};
  }
  Result<void> UpdateRules(std::string_view, const std::vector<PolicyObject>&, const DefaultPosture&,
                           bpflsm::BPFEnforcer&) override {
    return {};
  }
  Result<void> ReceiveLog(int, bpflsm::BPFEnforcer&, Reporter&, SecLogSink&) override { return {}; }
  void StopReceiveLog() override {}
};

}  // namespace

std::shared_ptr<Module> NewRansomwareModule(Reporter&) { return std::make_shared<RansomwareModule>(); }

}  // namespace vexa
