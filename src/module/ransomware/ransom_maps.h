// The kernel side of the decoys: the maps the ransomware programs read,
// the type words of their keys, and whole-map listings.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "bpf/vexa_records.h"
#include "common/result.h"
#include "enforcer/bpflsm/kernel_types.h"

namespace vexa::ransomware {

using bpflsm::RansomKey;

// Descriptors of the maps the module writes (-1: not loaded).
struct RansomMaps {
  int WcDecoy = -1;
  int WhiteAppRansom = -1;
  int RansomBaitName = -1;
  int WcNameFilter = -1;  // bits of the decoy names; set before a name goes into WcDecoy
  bool Loaded() const { return WcDecoy >= 0 && WhiteAppRansom >= 0 && RansomBaitName >= 0 && WcNameFilter >= 0; }
};

// Type words of the keys.
inline constexpr std::string_view kTypeDecoy = "wannacry_decoy";         // a planted decoy's full path
inline constexpr std::string_view kTypeWhite = DIV_WHITE_LIST;           // a white-listed program
inline constexpr std::string_view kTypeName = DIV_FILE_NAME;             // a decoy base name
inline constexpr std::string_view kTypeCreateRelease = DIV_RELEASE_APP;  // an editor whose creations are not timed
inline constexpr std::string_view kTypeSwapFile = DIV_SWAP_FILE_NAME;    // an editor swap-file name of a decoy
inline constexpr std::string_view kTypeFileOpenRelease = DIV_RELEASE_FILE_OPEN_APP;
// Never written any more; entries of these types are swept.
inline constexpr std::string_view kTypeHostUsrDir = "wannacry_host_usr_dir";
inline constexpr std::string_view kTypeHomeName = "home_name";

// Values of wc_decoy: an entry written by the update in progress, and the
// applied values (the kernel reads only those of "name" entries: 1 kills).
inline constexpr uint32_t kFreshEntryValue = 3;
inline constexpr uint32_t kKillValue = ACTION_BLOCK;
inline constexpr uint32_t kRefuseValue = 2;
// Value of every white_app_ransom entry.
inline constexpr uint32_t kReleaseValue = 3;

inline RansomKey MakeRansomKey(std::string_view path, std::string_view type) {
  RansomKey key;
  bpflsm::CopyText(key.Path, path);
  bpflsm::CopyText(key.Type, type);
  return key;
}

inline bool SameKey(const RansomKey& a, const RansomKey& b) { return std::memcmp(&a, &b, sizeof(RansomKey)) == 0; }

struct RansomEntry {
  RansomKey Key;
  uint32_t Value = 0;
};

// Every entry of a map keyed by RansomKey with 32-bit values, listed whole
// before anyone acts on it: deleting while walking with next-key may
// restart the walk and skip entries.
Result<std::vector<RansomEntry>> ListRansomEntries(int fd);

}  // namespace vexa::ransomware
