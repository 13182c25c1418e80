// The file-protection rule maps: the pinned outer map vexa_hips (object key ->
// inner map), the inner maps created from one template (subject -> rule
// value), the user-space table of inner maps and the cache of the rules last
// written. The rule compiler holds FileProtectMapLock for writing while it
// uses any of the operations below.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "enforcer/bpflsm/kernel_types.h"
#include "enforcer/bpflsm/map_helpers.h"
#include "enforcer/bpflsm/rule_tree.h"

namespace vexa::bpflsm {

inline constexpr const char* kOuterMapName = "vexa_hips";
inline constexpr const char* kKeyFilterName = "hips_filter";
inline constexpr const char* kRulesGenName = "rules_gen";
inline constexpr uint32_t kOuterMapEntries = 256;
inline constexpr uint32_t kInnerMapEntries = 256;
inline constexpr const char* kTreeMapName = "hips_tree";
inline constexpr uint32_t kTreeMapEntries = HIPS_TREE_MAX_ENTRIES;

// The inner map created for one object, and what it holds.
struct InnerMapKV {
  UniqueFd Map;
  SubjectRules Rules;
};

class RuleMaps {
 public:
  RuleMaps() = default;
  RuleMaps(const RuleMaps&) = delete;
  RuleMaps& operator=(const RuleMaps&) = delete;
  virtual ~RuleMaps() = default;

  // Mounts a BPF file system at `pinRoot` when there is none, removes a pin
  // left by an earlier run, creates vexa_hips (hash of maps of InnerMapSpec)
  // and pins it at pinRoot/vexa_hips, and creates its key filter and
  // hips_tree (not pinned). The tables start empty.
  Result<void> CreateRuleMaps(const std::string& pinRoot);

  // Unpins and closes the outer map, every inner map, the key filter and
  // hips_tree;
  // answers the first failure after trying all steps, and hands every
  // failure to `report` when one is given.
  Result<void> CloseRuleMaps(const std::function<void(const Error&)>& report = {});

  bool RuleMapsReady() const { return static_cast<bool>(BPFFileProtectMap); }
  int OuterMapFd() const { return BPFFileProtectMap.get(); }
  const std::string& OuterMapPin() const { return outerPin_; }

  // Every change of the objects present (installing, replacing, removing,
  // writing into an installed inner map) also brings hips_tree to the
  // merged rules of the directories above them (see rule_tree.h): new and
  // changed directories before an object goes in, directories above no
  // object any more after it left, so a directory is never without the
  // rules of what it holds.
  //
  // A new, empty inner map of the template's shape.
  Result<UniqueFd> NewInnerMap();
  // Writes one subject entry (whole 6-byte value, create or replace) into
  // `innerFd`, the inner map of `object` (installed or about to be). An
  // "all" entry sets the object's "all" bit in the key filter first, so the
  // kernel never passes over it. Every write into an inner map goes through
  // here.
  Result<void> WriteSubject(const OuterKeyForFile& object, int innerFd, const PathKey& subject,
                            const InnerValue& value);
  // Puts `inner` under `key` in vexa_hips (create or replace, so readers see
  // either the old or the new inner map, never a half-filled one) and keeps
  // it in FileProtectMap. The key's filter bits are set first (its "all" bit
  // when `inner` holds "all"), so the kernel never passes over a key or an
  // "all" entry that is present.
  Result<void> InstallInnerMap(const OuterKeyForFile& key, UniqueFd inner);
  // InstallInnerMap for many objects in one batch update of vexa_hips. The
  // kernel waits for running programs once per update of a map of maps, so
  // one batch costs about what one single update does. On failure the
  // objects before the failing one are installed; `installed`, when given,
  // receives how many.
  Result<void> InstallInnerMaps(std::vector<std::pair<OuterKeyForFile, UniqueFd>> inners,
                                std::size_t* installed = nullptr);
  // An object is present when vexa_hips has its key and FileProtectMap holds
  // an inner map for it.
  bool ObjectPresent(const OuterKeyForFile& key) const;
  // The inner map recorded for `key`, or -1.
  int InnerMapFd(const OuterKeyForFile& key) const;
  // Deletes the object key from vexa_hips (dropping its inner map), then
  // rebuilds the key filter; answers false when the key was absent.
  Result<bool> RemoveObject(const OuterKeyForFile& key);
  // RemoveObject for many objects in one batch deletion (absent keys are
  // passed over), then one rebuild of the key filter.
  Result<void> RemoveObjects(const std::vector<OuterKeyForFile>& keys);

  // For every cached {object, subject} pair that `newRules` lacks: delete the
  // object's key from vexa_hips (errors ignored) and drop the pair from
  // `cache`, then rebuild the key filter. The object's other rules are
  // re-created by the caller.
  void ResolveConflicts(const RuleTable& newRules, RuleTable& cache);

  // Recomputes the key filter from the keys vexa_hips holds and the "all"
  // entries of their inner maps, which clears the bits of deleted keys. On
  // failure the filter keeps its bits: it still passes every present key,
  // only lets more lookups through.
  Result<void> RebuildKeyFilter();
  int KeyFilterFd() const { return KeyFilterMap.get(); }
  // The filter bit of an object key, as the kernel programs compute it.
  static uint32_t KeyFilterBit(const OuterKeyForFile& key);
  // The pair bit of an object key's last two components, likewise.
  static uint32_t PairFilterBit(const OuterKeyForFile& key);
  // Sets both bits of `key` in `filter`.
  static void MarkKey(hips_key_filter& filter, const OuterKeyForFile& key);
  // Whether the filter as last written has both bits of `key`.
  bool KeyFilterHas(const OuterKeyForFile& key) const;
  // Whether the filter as last written lets the kernel look up "all" in the
  // rule map of `key`.
  bool AllFilterHas(const OuterKeyForFile& key) const;

  int TreeMapFd() const { return treeMap_.get(); }
  // The rules generation map (one 64-bit word, mapped): every change of
  // vexa_hips or of an installed rule map raises it once the change is made,
  // so the kernel knows which verdicts it took under older rules.
  int RulesGenFd() const { return rulesGenMap_.get(); }
  uint64_t RulesGen() const;
  // The merged rules hips_tree holds for directory `dir`, or nullptr.
  const SubjectRules* TreeRulesOf(const OuterKeyForFile& dir) const;
  std::size_t TreeSize() const { return tree_.size(); }

  MapShape InnerMapSpec;
  UniqueFd BPFFileProtectMap;
  UniqueFd KeyFilterMap;
  std::unordered_map<OuterKeyForFile, InnerMapKV, OuterKeyHash> FileProtectMap;
  std::shared_mutex FileProtectMapLock;
  RuleTable FileFileCacheMap;
  std::shared_mutex FileFileCacheMapLock;

 private:
  Result<void> writeKeyFilter(const hips_key_filter& bits);
  // Sets the key and name bits of `key` (with `keyBits`) and its "all" bit
  // (with `allBit`) in the filter map, unless they are set already.
  Result<void> markKey(const OuterKeyForFile& key, bool keyBits, bool allBit);

  // The rules of the objects present, with `extra` in place of theirs.
  ObjectRuleSets presentRules(const std::vector<std::pair<OuterKeyForFile, const SubjectRules*>>& extra = {}) const;
  // Brings hips_tree to the merged rules of `objects`: new and changed
  // directories in one batch; with `dropStale`, then deletes the directories
  // above no refusing object.
  Result<void> syncTree(const ObjectRuleSets& objects, bool dropStale);
  // Drops `key` from FileProtectMap when vexa_hips no longer holds it.
  void forgetIfAbsent(const OuterKeyForFile& key);

  // Raises the rules generation when it goes out of scope: on every way out
  // of an operation that changed what the kernel reads.
  class GenBump {
   public:
    explicit GenBump(RuleMaps& maps) : maps_(maps) {}
    GenBump(const GenBump&) = delete;
    GenBump& operator=(const GenBump&) = delete;
    ~GenBump() { maps_.bumpRulesGen(); }

   private:
    RuleMaps& maps_;
  };
  void bumpRulesGen();

  std::string outerPin_;
  UniqueFd rulesGenMap_;
  MappedMap rulesGen_;  // the mapped word of rulesGenMap_
  hips_key_filter keyFilter_{};  // what the filter map holds
  // What the inner maps not installed yet hold, by descriptor.
  std::unordered_map<int, SubjectRules> unplaced_;
  struct TreeEntry {
    std::shared_ptr<UniqueFd> Map;  // shared by directories with the same rules
    SubjectRules Rules;
  };
  UniqueFd treeMap_;
  std::unordered_map<OuterKeyForFile, TreeEntry, OuterKeyHash> tree_;  // what hips_tree holds
};

// The shapes of the outer map, of its inner-map template and of the key filter.
MapShape OuterMapShape();
MapShape KeyFilterShape();
MapShape DefaultInnerMapShape();
MapShape TreeMapShape();
MapShape TreeInnerMapShape();
MapShape RulesGenShape();

}  // namespace vexa::bpflsm
