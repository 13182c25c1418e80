// The file-protection module, registered as "access_control": it compiles
// the agent's self-protection policy and the stored file policies into
// {object, subject} rules, puts them into vexa_hips and its per-object inner
// maps, and turns the kernel's refused or monitored accesses into security
// log lines.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "enforcer/bpflsm/kernel_types.h"
#include "enforcer/bpflsm/rule_maps.h"
#include "module/event_reader.h"
#include "module/module.h"
#include "types/policy.h"

namespace vexa {

// The agent's own directories and programs, always protected.
inline constexpr std::array<std::string_view, 5> SelfProtectPaths = {
    "/opt/Vexa/bin", "/opt/Vexa/compliance", "/opt/Vexa/conf", "/opt/Vexa/log", "/opt/Vexa/policy/.cache"};
inline constexpr std::array<std::string_view, 1> SelfProtectProcesses = {"/opt/Vexa/bin"};

// The built-in policy: every SelfProtectPaths entry with mode "rx" and
// every SelfProtectProcesses entry with mode "rxk", all blocking.
VexaFileHostSecurityPolicy BuildSelfProtectPolicy();

// Permission bits of a mode text: of a fileProtectList entry or preFileList
// rule (letters r w x d c m; the whole text "all" in any case adds RULE_ALL),
// and of a processProtectList entry (letters r w k x d c m; empty: every bit
// but RULE_ALL).
uint8_t FileModeBits(std::string_view mode);
uint8_t ProcessModeBits(std::string_view mode);
// DEFENSE of an action text: DENY_BLOCK for exactly "Block", else DENY_MON.
uint8_t DefenseOf(std::string_view action);

// Adds the rules of one policy to `table` (every value with VER 0); a key
// already present is replaced.
void generateFileProtectionRule(const VexaFileHostSecurityPolicy& policy, bpflsm::RuleTable& table);

// The whole rule set: the built-in policy, then (when file protection is
// switched on) every file policy of `policies` in list order.
bpflsm::RuleTable CompileFileRules(const VexaFileHostSecurityPolicy& self, const std::vector<PolicyObject>& policies,
                                   bool enableFileProtect);

// The policy whose rules each protected object (its object key) last took,
// for naming the policy of an event; the built-in objects have no name.
using ObjectPolicyNames = std::unordered_map<std::string, std::string, bpflsm::TextHash, std::equal_to<>>;
ObjectPolicyNames PolicyNamesOf(const std::vector<PolicyObject>& policies, bool enableFileProtect);
// The name for an event on `path`: that of the deepest protected object at
// or above it.
std::string_view PolicyNameFor(const ObjectPolicyNames& names, std::string_view path);

// Whether a rule set fits the kernel maps: at most 256 objects, and at most
// 256 subjects for each object. The error names the limit that is exceeded.
Result<void> CheckRuleCapacity(const bpflsm::RuleTable& table);

// Makes the rule maps hold exactly `table` (the caller holds
// FileProtectMapLock). Every object whose rules change gets a new inner map
// that is filled completely before it replaces the old one in vexa_hips in
// one update, so the kernel sees either the old or the new rules, never
// none; an object whose rules stay as they were only gets its "global"
// entry rewritten in place. Objects that left the set are removed after the
// new ones are in place (before, only when vexa_hips could not hold both).
// "global" entries carry the number of updates the object went through; the
// rule cache ends up holding `table` with those versions. Failures are
// reported through `reporter` with the step that failed and returned.
Result<void> ApplyFileRules(const bpflsm::RuleTable& table, bpflsm::RuleMaps& maps, Reporter& reporter);

// The word of an event id of the file-protection programs.
std::string_view OperationWord(uint32_t eventId);
// The log action of a kernel decision: "Block" for a refusal, else "Monitor".
std::string_view DecisionAction(uint32_t decision);
// Whether `path` is one of the agent's own directories or lies below one
// (whole path components: "/opt/Vexa/binaries" is not below "/opt/Vexa/bin").
bool IsSelfPath(std::string_view path);

// Turns one rb_file record into `log` (reused between records); false when
// the record is too short to decode.
bool DecodeFileEvent(std::span<const uint8_t> record, SecLog& log);

struct FileProtectOptions {
  VexaFileHostSecurityPolicy self = BuildSelfProtectPolicy();
  bool enableFileProtect = false;
  std::size_t queue_records = 8192;
};

class FileProtectModule final : public Module {
 public:
  FileProtectModule(Reporter& reporter, FileProtectOptions options);
  ~FileProtectModule() override;

  Result<PolicyObject> GetHostPolicyFromCLIEvent(std::string_view data, std::string& out) override;
  Result<PolicyObject> GetHostPolicyFromLocalCacheYaml(std::string_view data) override;
  Result<void> CheckRules(const std::vector<PolicyObject>& policies) override;
  Result<void> UpdateRules(std::string_view kind, const std::vector<PolicyObject>& policies,
                           const DefaultPosture& posture, bpflsm::BPFEnforcer& enforcer) override;
  // Applies the rules to `maps` (UpdateRules on the enforcer's maps).
  Result<void> UpdateRuleMaps(const std::vector<PolicyObject>& policies, bpflsm::RuleMaps& maps);

  Result<void> ReceiveLog(int ringFd, bpflsm::BPFEnforcer& enforcer, Reporter& reporter, SecLogSink& sink) override;
  // The same without an enforcer: `dropsFd` is the kernel's drop counter or -1.
  Result<void> StartReader(int ringFd, int dropsFd, Reporter& reporter, SecLogSink& sink);
  void StopReceiveLog() override;
  // The reader's counters (zero before it started).
  EventCounts Counts() const;
  // Blocks until the reader has handled what it has read (tests).
  void WaitIdle();
  // The running reader, or null.
  EventReader* Reader() const { return reader_.get(); }

 private:
  Reporter& reporter_;
  FileProtectOptions options_;
  std::unique_ptr<EventReader> reader_;
  SecLog log_;  // the reader's record, reused for every event
  // Replaced whole after every update, read by the reader.
  std::mutex namesMutex_;
  std::shared_ptr<const ObjectPolicyNames> names_ = std::make_shared<ObjectPolicyNames>();
};

std::shared_ptr<FileProtectModule> NewFileProtectModule(Reporter& reporter, FileProtectOptions options);

}  // namespace vexa
