#include "enforcer/bpflsm/rule_maps.h"

#include <bpf/bpf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <mutex>

namespace vexa::bpflsm {

MapShape OuterMapShape() {
  return MapShape{BPF_MAP_TYPE_HASH_OF_MAPS, kOuterMapName, sizeof(OuterKeyForFile), sizeof(uint32_t),
                 kOuterMapEntries};
}

MapShape KeyFilterShape() {
  return MapShape{BPF_MAP_TYPE_ARRAY, kKeyFilterName, sizeof(uint32_t), sizeof(hips_key_filter), 1};
}

namespace {

void SetBit(__u64* words, uint32_t bit) { words[bit / 64] |= __u64{1} << (bit % 64); }
bool HasBit(const __u64* words, uint32_t bit) { return (words[bit / 64] >> (bit % 64)) & 1; }

// Whether the inner map `fd` holds an "all" entry; true when that cannot be told.
bool MayHoldAll(int fd) {
  if (fd < 0) return true;
  const PathKey all = MakePathKey(kAllSubject);
  InnerValue value{};
  auto found = MapLookup(fd, all.data(), &value);
  return !found || *found;
}

}  // namespace

uint32_t RuleMaps::KeyFilterBit(const OuterKeyForFile& key) {
  const std::size_t len = KeyText(key.Path).size();
  uint64_t tail = 0;  // little-endian, as the kernel loads it
  if (len >= 8)
    std::memcpy(&tail, key.Path.data() + len - 8, 8);
  else
    std::memcpy(&tail, key.Path.data(), len);
  return hips_key_filter_bit(tail, static_cast<uint32_t>(len));
}

uint32_t RuleMaps::NameFilterBit(const OuterKeyForFile& key) {
  std::string_view text = KeyText(key.Path);
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  uint64_t head = 0;  // little-endian, as the kernel loads it
  std::memcpy(&head, text.data(), std::min<std::size_t>(text.size(), 8));
  return hips_name_filter_bit(head, static_cast<uint32_t>(text.size()));
}

void RuleMaps::MarkKey(hips_key_filter& filter, const OuterKeyForFile& key) {
  SetBit(filter.bits, KeyFilterBit(key));
  SetBit(filter.names, NameFilterBit(key));
}

bool RuleMaps::KeyFilterHas(const OuterKeyForFile& key) const {
  return HasBit(keyFilter_.bits, KeyFilterBit(key)) && HasBit(keyFilter_.names, NameFilterBit(key));
}

bool RuleMaps::AllFilterHas(const OuterKeyForFile& key) const { return HasBit(keyFilter_.all, KeyFilterBit(key)); }

Result<void> RuleMaps::writeKeyFilter(const hips_key_filter& bits) {
  if (!KeyFilterMap) return Fail("the key filter of vexa_hips does not exist");
  const uint32_t zero = 0;
  if (auto written = MapUpdate(KeyFilterMap.get(), &zero, &bits, BPF_ANY); !written) return written;
  keyFilter_ = bits;
  return {};
}

Result<void> RuleMaps::markKey(const OuterKeyForFile& key, bool keyBits, bool allBit) {
  if ((!keyBits || KeyFilterHas(key)) && (!allBit || AllFilterHas(key))) return {};
  hips_key_filter marked = keyFilter_;
  if (keyBits) MarkKey(marked, key);
  if (allBit) SetBit(marked.all, KeyFilterBit(key));
  return writeKeyFilter(marked);
}

Result<void> RuleMaps::RebuildKeyFilter() {
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  hips_key_filter fresh{};
  OuterKeyForFile key{};
  OuterKeyForFile next{};
  const void* after = nullptr;
  for (;;) {
    auto more = MapNextKey(BPFFileProtectMap.get(), after, &next);
    if (!more) return Fail(more.error().message);
    if (!*more) break;
    MarkKey(fresh, next);
    if (MayHoldAll(InnerMapFd(next))) SetBit(fresh.all, KeyFilterBit(next));
    key = next;
    after = &key;
  }
  if (std::memcmp(&fresh, &keyFilter_, sizeof(fresh)) == 0) return {};
  return writeKeyFilter(fresh);
}

MapShape DefaultInnerMapShape() {
  return MapShape{BPF_MAP_TYPE_HASH, "", static_cast<uint32_t>(kMaxStringSize), sizeof(InnerValue), kInnerMapEntries};
}

Result<void> RuleMaps::CreateRuleMaps(const std::string& pinRoot) {
  FileProtectMap.clear();
  FileFileCacheMap.clear();
  InnerMapSpec = DefaultInnerMapShape();
  BPFFileProtectMap.reset();
  KeyFilterMap.reset();
  keyFilter_ = {};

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
  // A new array map is all zeros: an empty filter for an empty vexa_hips.
  auto filter = CreateMap(KeyFilterShape());
  if (!filter) return Fail(filter.error().message);
  if (auto pinned = PinMap(outer->get(), pin); !pinned) return pinned;
  BPFFileProtectMap = std::move(*outer);
  KeyFilterMap = std::move(*filter);
  outerPin_ = pin;
  return {};
}

Result<void> RuleMaps::CloseRuleMaps(const std::function<void(const Error&)>& report) {
  Result<void> first;
  auto note = [&](Result<void> step) {
    if (step) return;
    if (report) report(step.error());
    if (first) first = std::move(step);
  };
  if (!outerPin_.empty()) {
    note(RemovePin(outerPin_));
    outerPin_.clear();
  }
  note(CloseFd(BPFFileProtectMap));
  note(CloseFd(KeyFilterMap));
  keyFilter_ = {};
  FileProtectMap.clear();
  return first;
}

Result<UniqueFd> RuleMaps::NewInnerMap() const { return CreateMap(InnerMapSpec); }

Result<void> RuleMaps::WriteSubject(const OuterKeyForFile& object, int innerFd, const PathKey& subject,
                                    const InnerValue& value) {
  if (KeyText(subject) == kAllSubject) {
    if (auto marked = markKey(object, false, true); !marked) return marked;
  }
  return MapUpdate(innerFd, subject.data(), &value, BPF_ANY);
}

Result<void> RuleMaps::InstallInnerMap(const OuterKeyForFile& key, UniqueFd inner) {
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  if (auto marked = markKey(key, true, MayHoldAll(inner.get())); !marked) return marked;
  uint32_t innerFd = static_cast<uint32_t>(inner.get());
  if (auto updated = MapUpdate(BPFFileProtectMap.get(), &key, &innerFd, BPF_ANY); !updated) return updated;
  FileProtectMap[key] = InnerMapKV{std::move(inner)};
  return {};
}

Result<void> RuleMaps::InstallInnerMaps(std::vector<std::pair<OuterKeyForFile, UniqueFd>> inners,
                                        std::size_t* installed) {
  if (installed != nullptr) *installed = 0;
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  if (inners.empty()) return {};
  // Every key's filter bits first, in one write.
  hips_key_filter marked = keyFilter_;
  for (const auto& [key, inner] : inners) {
    MarkKey(marked, key);
    if (MayHoldAll(inner.get())) SetBit(marked.all, KeyFilterBit(key));
  }
  if (std::memcmp(&marked, &keyFilter_, sizeof(marked)) != 0) {
    if (auto written = writeKeyFilter(marked); !written) return written;
  }
  std::vector<OuterKeyForFile> keys;
  std::vector<uint32_t> fds;
  keys.reserve(inners.size());
  fds.reserve(inners.size());
  for (const auto& [key, inner] : inners) {
    keys.push_back(key);
    fds.push_back(static_cast<uint32_t>(inner.get()));
  }
  uint32_t count = static_cast<uint32_t>(keys.size());
  LIBBPF_OPTS(bpf_map_batch_opts, opts, .elem_flags = BPF_ANY);
  const int err = bpf_map_update_batch(BPFFileProtectMap.get(), keys.data(), fds.data(), &count, &opts);
  const int saved = errno;
  const std::size_t done = err == 0 ? inners.size() : std::min<std::size_t>(count, inners.size());
  for (std::size_t i = 0; i < done; ++i) FileProtectMap[inners[i].first] = InnerMapKV{std::move(inners[i].second)};
  if (installed != nullptr) *installed = done;
  if (err != 0) return Fail(ErrnoText(saved));
  return {};
}

Result<void> RuleMaps::RemoveObjects(const std::vector<OuterKeyForFile>& keys) {
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  if (keys.empty()) return {};
  std::size_t at = 0;
  Result<void> outcome;
  while (at < keys.size()) {
    uint32_t count = static_cast<uint32_t>(keys.size() - at);
    LIBBPF_OPTS(bpf_map_batch_opts, opts);
    const int err = bpf_map_delete_batch(BPFFileProtectMap.get(), keys.data() + at, &count, &opts);
    if (err == 0) break;
    const int saved = errno;
    at += count;
    // The batch stops at a key that is not there; the rest still goes.
    if (saved == ENOENT && at < keys.size()) {
      ++at;
      continue;
    }
    if (saved != ENOENT) outcome = Fail(ErrnoText(saved));
    break;
  }
  (void)RebuildKeyFilter();
  return outcome;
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
  auto removed = MapDelete(BPFFileProtectMap.get(), &key);
  // A filter left as it was only costs lookups, so its rebuild cannot fail the removal.
  if (removed && *removed) (void)RebuildKeyFilter();
  return removed;
}

void RuleMaps::ResolveConflicts(const RuleTable& newRules, RuleTable& cache) {
  bool deleted = false;
  for (auto it = cache.begin(); it != cache.end();) {
    if (newRules.contains(it->first)) {
      ++it;
      continue;
    }
    if (BPFFileProtectMap) {
      OuterKeyForFile key = ObjectKey(it->first.Path);
      auto removed = MapDelete(BPFFileProtectMap.get(), &key);
      deleted = deleted || (removed && *removed);
    }
    it = cache.erase(it);
  }
  if (deleted) (void)RebuildKeyFilter();
}

}  // namespace vexa::bpflsm
