// The rule file of the kernel test driver: one map entry per line.
//
//   rule OBJECT SUBJECT MASK DEFENSE [VERSION]   subject entry of an object
//   objects COUNT PREFIX SUBJECT MASK DEFENSE     COUNT objects PREFIX0..,
//                                                 each with SUBJECT and global
//   proc PID PPID PATH                            proc_pool entry
//   decoy NAME VALUE                              wc_decoy {NAME, "name"}
//   ransom-white PATH                             wc_decoy {PATH, "wannacry_white"}
//   release-open PATH                             white_app_ransom {PATH, "file_open_release"}
//   release-create PATH                           white_app_ransom {PATH, "create_release"}
//   swap-name NAME                                white_app_ransom {NAME, "swap_file_name"}
//   bait KEY NAME                                 ransom_bait_name[KEY] = {NAME, "name"}
//   create-time SECONDS_AGO                       ransom_file_create[1] = now - SECONDS_AGO
//
// MASK: letters r w x d c k m, "all" (0x40), or a number (0x..); DEFENSE:
// block, monitor, none or a number. "#" starts a comment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "enforcer/bpflsm/kernel_types.h"

namespace vexa::ktest {

struct RansomEntry {
  std::string map;  // "wc_decoy" or "white_app_ransom"
  bpflsm::RansomKey key;
  uint32_t value = 1;
};

struct RuleFile {
  // object key -> subject -> value
  std::map<std::string, std::map<std::string, bpflsm::InnerValue>> objects;
  std::vector<std::pair<int32_t, bpflsm::ProcessTreeValue>> procs;
  std::vector<RansomEntry> ransom;
  std::map<uint32_t, bpflsm::RansomKey> baits;
  std::optional<double> createSecondsAgo;
};

Result<RuleFile> ParseRuleFile(const std::string& path);

}  // namespace vexa::ktest
