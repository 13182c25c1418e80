// User-space forms of the records the kernel programs share with the agent:
// rule keys and values, process-table entries, event records and the
// ransomware keys. Every text is a fixed 256-byte array, zero-filled behind
// the text, because the kernel compares keys over all their bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bpf/vexa_records.h"

namespace vexa::bpflsm {

inline constexpr std::size_t kMaxStringSize = MAX_STRING_SIZE;

// A zero-filled 256-byte text as the kernel sees it.
using PathKey = std::array<char, kMaxStringSize>;

// Copies at most 256 bytes of `text` and zero-fills the rest; a text of 256
// bytes or more keeps its first 256 bytes and has no terminating NUL.
inline PathKey MakePathKey(std::string_view text) {
  PathKey key{};
  std::memcpy(key.data(), text.data(), text.size() < key.size() ? text.size() : key.size());
  return key;
}

// The text up to the first NUL (all 256 bytes when there is none).
inline std::string_view KeyText(const PathKey& key) {
  const void* nul = std::memchr(key.data(), 0, key.size());
  return {key.data(), nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - key.data()) : key.size()};
}
inline std::string_view KeyText(const char (&bytes)[kMaxStringSize]) {
  const void* nul = std::memchr(bytes, 0, kMaxStringSize);
  return {bytes, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : kMaxStringSize};
}

inline void CopyText(char (&dst)[kMaxStringSize], std::string_view text) {
  std::memset(dst, 0, kMaxStringSize);
  std::memcpy(dst, text.data(), text.size() < kMaxStringSize ? text.size() : kMaxStringSize);
}

// A hash of texts that also finds std::string keys by std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct PathKeyHash {
  std::size_t operator()(const PathKey& key) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(key.data(), key.size()));
  }
};

// Key of the outer rule map vexa_hips: an object path (a directory without
// its trailing "/").
struct OuterKeyForFile {
  PathKey Path{};
  bool operator==(const OuterKeyForFile&) const = default;
};
static_assert(sizeof(OuterKeyForFile) == sizeof(bufs_k));

// A compiled rule: object and subject. Only the subject goes into the
// object's inner map; the pair exists in user-space tables only.
struct InnerKey {
  PathKey Path{};
  PathKey Source{};
  bool operator==(const InnerKey&) const = default;
};
static_assert(sizeof(InnerKey) == 512);

// Value of an inner-map entry, stored as exactly 6 bytes.
struct [[gnu::packed]] InnerValue {
  uint32_t VER = 0;
  uint8_t DEFENSE = 0;
  uint8_t FILE = 0;
  bool operator==(const InnerValue&) const = default;
};
static_assert(sizeof(InnerValue) == DATA_T_STORED_SIZE);
static_assert(offsetof(InnerValue, VER) == offsetof(data_t, vermask) &&
              offsetof(InnerValue, DEFENSE) == offsetof(data_t, defensemask) &&
              offsetof(InnerValue, FILE) == offsetof(data_t, filemask));

struct OuterKeyHash {
  std::size_t operator()(const OuterKeyForFile& key) const noexcept { return PathKeyHash{}(key.Path); }
};
struct InnerKeyHash {
  std::size_t operator()(const InnerKey& key) const noexcept {
    return PathKeyHash{}(key.Path) * 31u ^ PathKeyHash{}(key.Source);
  }
};

// Compiled rules keyed by {object, subject}; also the shape of the rule cache.
using RuleTable = std::unordered_map<InnerKey, InnerValue, InnerKeyHash>;

// The outer-map key of an object path: one trailing "/" is cut ("/etc/app/"
// and "/etc/app" share a key, "/" becomes the empty key). The path is first
// cut to 256 bytes, so a 256th byte "/" is cut like any other.
inline OuterKeyForFile ObjectKey(const PathKey& path) {
  std::string_view text = KeyText(path);
  auto slash = text.rfind('/');
  if (slash != std::string_view::npos && slash + 1 == text.size()) text = text.substr(0, slash);
  return OuterKeyForFile{MakePathKey(text)};
}
inline OuterKeyForFile ObjectKey(std::string_view path) { return ObjectKey(MakePathKey(path)); }

// Entry of the kernel process table proc_pool (552 bytes), keyed by the
// process id as a signed 32-bit number.
struct ProcessTreeValue {
  uint32_t Fileauth = 0;
  int32_t Ppid = 0;
  int32_t Version = 0;
  int32_t IsTrust = 0;
  char PidPath[kMaxStringSize] = {};
  char TrustPath[kMaxStringSize] = {};
  uint32_t Flags = 0;     // PROC_FLAG_*
  uint32_t TrustGen = 0;  // kernel id of the rule map the trust was found in
  uint64_t Start = 0;        // start of the process, clock ticks since boot (/proc/PID/stat)
  uint64_t ParentStart = 0;  // start of the parent named by Ppid; 0: unknown
};
static_assert(sizeof(ProcessTreeValue) == sizeof(proc_value));
static_assert(offsetof(ProcessTreeValue, Ppid) == offsetof(proc_value, ppid) &&
              offsetof(ProcessTreeValue, Version) == offsetof(proc_value, version) &&
              offsetof(ProcessTreeValue, IsTrust) == offsetof(proc_value, is_trust) &&
              offsetof(ProcessTreeValue, PidPath) == offsetof(proc_value, pid_path) &&
              offsetof(ProcessTreeValue, TrustPath) == offsetof(proc_value, trust_path) &&
              offsetof(ProcessTreeValue, Flags) == offsetof(proc_value, flags) &&
              offsetof(ProcessTreeValue, TrustGen) == offsetof(proc_value, trust_gen) &&
              offsetof(ProcessTreeValue, Start) == offsetof(proc_value, start) &&
              offsetof(ProcessTreeValue, ParentStart) == offsetof(proc_value, pstart));

// One record of rb_file or rb_ransomware (552 bytes): who did what to which
// object, and what the kernel decided.
struct Events {
  uint32_t PID = 0;
  uint32_t PPID = 0;
  uint32_t UID = 0;
  uint32_t ModuleID = 0;
  uint32_t EventID = 0;
  char Path[kMaxStringSize] = {};
  char Source[kMaxStringSize] = {};
  char Comm[16] = {};
  uint32_t Decision = 0;
};
static_assert(sizeof(Events) == sizeof(sec_event_t));
static_assert(offsetof(Events, PPID) == offsetof(sec_event_t, ppid) &&
              offsetof(Events, UID) == offsetof(sec_event_t, uid) &&
              offsetof(Events, ModuleID) == offsetof(sec_event_t, module_id) &&
              offsetof(Events, EventID) == offsetof(sec_event_t, event_id) &&
              offsetof(Events, Path) == offsetof(sec_event_t, path) &&
              offsetof(Events, Source) == offsetof(sec_event_t, source) &&
              offsetof(Events, Comm) == offsetof(sec_event_t, comm) &&
              offsetof(Events, Decision) == offsetof(sec_event_t, decision));

// Key of the ransomware maps: a path or name, then the entry's type tag.
struct RansomKey {
  char Path[kMaxStringSize] = {};
  char Type[kMaxStringSize] = {};
};
static_assert(sizeof(RansomKey) == sizeof(bufs_k_ransomware) &&
              offsetof(RansomKey, Type) == offsetof(bufs_k_ransomware, type));

// The first eight characters of a name as a little-endian word,
// zero-extended for shorter names, as the kernel reads them.
inline uint64_t NameHead(std::string_view name) {
  uint64_t head = 0;
  std::memcpy(&head, name.data(), std::min<std::size_t>(name.size(), sizeof(head)));
  return head;
}
// The bits of a decoy name and of a bait name in wc_name_filter.
inline uint32_t RansomNameFilterBit(std::string_view name) {
  return ransom_name_filter_bit(NameHead(name), static_cast<uint32_t>(name.size()));
}
inline uint32_t RansomBaitFilterBit(std::string_view bait) { return ransom_bait_filter_bit(NameHead(bait)); }
static_assert(sizeof(ransom_name_filter) == 2 * RANSOM_NAME_FILTER_WORDS * 8);

// Record of the monitor ring buffer rb (12 bytes).
struct MonitorEvents {
  int32_t Pid = 0;
  int32_t Ppid = 0;
  int32_t EventID = 0;
};
static_assert(sizeof(MonitorEvents) == sizeof(monitor_event) &&
              offsetof(MonitorEvents, Ppid) == offsetof(monitor_event, ppid) &&
              offsetof(MonitorEvents, EventID) == offsetof(monitor_event, event_id));

// Fixed subject words of the inner maps.
inline constexpr std::string_view kGlobalSubject = RULE_KEY_GLOBAL;
inline constexpr std::string_view kAllSubject = RULE_KEY_ALL;

}  // namespace vexa::bpflsm
