#include "enforcer/bpflsm/rule_maps.h"

#include <mutex>

namespace vexa::bpflsm {

MapShape OuterMapShape() {
  return MapShape{BPF_MAP_TYPE_HASH_OF_MAPS, kOuterMapName, sizeof(OuterKeyForFile), sizeof(uint32_t),
                 kOuterMapEntries};
}

MapShape DefaultInnerMapShape() {
  return MapShape{BPF_MAP_TYPE_HASH, "", static_cast<uint32_t>(kMaxStringSize), sizeof(InnerValue), kInnerMapEntries};
}

Result<void> RuleMaps::CreateRuleMaps(const std::string& pinRoot) {
  FileProtectMap.clear();
  FileFileCacheMap.clear();
  InnerMapSpec = DefaultInnerMapShape();
  BPFFileProtectMap.reset();

  if (auto mounted = EnsureBpfFs(pinRoot); !mounted) return mounted;
  const std::string pin = pinRoot + "/" + kOuterMapName;
  // A pin left by a crashed run would carry its rules into this one.
  (void)RemovePin(pin);

  // The kernel takes the inner shape from a template map; the template itself
  // is not kept.
  auto innerTemplate = CreateMap(InnerMapSpec);
  if (!innerTemplate) return Fail(innerTemplate.error().message);
  auto outer = CreateMap(OuterMapShape(), innerTemplate->get());
  if (!outer) return Fail(outer.error().message);
  if (auto pinned = PinMap(outer->get(), pin); !pinned) return pinned;
  BPFFileProtectMap = std::move(*outer);
  outerPin_ = pin;
  return {};
}

Result<void> RuleMaps::CloseRuleMaps() {
  Result<void> first;
  if (!outerPin_.empty()) {
    if (auto removed = RemovePin(outerPin_); !removed && first) first = removed;
    outerPin_.clear();
  }
  if (auto closed = CloseFd(BPFFileProtectMap); !closed && first) first = closed;
  FileProtectMap.clear();
  return first;
}

Result<UniqueFd> RuleMaps::NewInnerMap() const { return CreateMap(InnerMapSpec); }

Result<void> RuleMaps::WriteSubject(int innerFd, const PathKey& subject, const InnerValue& value) {
  return MapUpdate(innerFd, subject.data(), &value, BPF_ANY);
}

Result<void> RuleMaps::InstallInnerMap(const OuterKeyForFile& key, UniqueFd inner) {
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  uint32_t innerFd = static_cast<uint32_t>(inner.get());
  if (auto updated = MapUpdate(BPFFileProtectMap.get(), &key, &innerFd, BPF_ANY); !updated) return updated;
  FileProtectMap[key] = InnerMapKV{std::move(inner)};
  return {};
}

bool RuleMaps::ObjectPresent(const OuterKeyForFile& key) const {
  if (!BPFFileProtectMap || !FileProtectMap.contains(key)) return false;
  uint32_t id = 0;
  auto found = MapLookup(BPFFileProtectMap.get(), &key, &id);
  return found && *found;
}

int RuleMaps::InnerMapFd(const OuterKeyForFile& key) const {
  auto it = FileProtectMap.find(key);
  return it == FileProtectMap.end() ? -1 : it->second.Map.get();
}

Result<bool> RuleMaps::RemoveObject(const OuterKeyForFile& key) {
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  return MapDelete(BPFFileProtectMap.get(), &key);
}

void RuleMaps::ResolveConflicts(const RuleTable& newRules, RuleTable& cache) {
  for (auto it = cache.begin(); it != cache.end();) {
    if (newRules.contains(it->first)) {
      ++it;
      continue;
    }
    if (BPFFileProtectMap) {
      OuterKeyForFile key = ObjectKey(it->first.Path);
      (void)MapDelete(BPFFileProtectMap.get(), &key);
    }
    it = cache.erase(it);
  }
}

}  // namespace vexa::bpflsm
