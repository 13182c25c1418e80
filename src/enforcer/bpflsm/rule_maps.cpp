/*
 * Keeps the rules of protected objects in the kernel maps and in matching user-space tables.
 * CreateRuleMaps comes first; then NewInnerMap makes a map, WriteSubject fills it, and
 * InstallInnerMap or InstallInnerMaps puts it under its object in vexa_hips. Two structures are
 * derived from the objects: a bit filter over their keys and hips_tree, which holds rules by
 * directory. Installing extends both before vexa_hips changes and removing shrinks them
 * afterwards, so they cover the installed objects throughout. A generation counter in shared
 * memory is advanced when the filter changes.
 */
#include "enforcer/bpflsm/rule_maps.h"

#include <bpf/bpf.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace vexa::bpflsm {

MapShape OuterMapShape() {
  // The four-byte value is a map descriptor when user space writes it and a map id when user space
  // looks it up.
  return MapShape{BPF_MAP_TYPE_HASH_OF_MAPS, kOuterMapName, sizeof(OuterKeyForFile), sizeof(uint32_t),
                  kOuterMapEntries};
}

MapShape KeyFilterShape() {
  return MapShape{BPF_MAP_TYPE_ARRAY, kKeyFilterName, sizeof(uint32_t), sizeof(hips_key_filter), 1};
}

MapShape TreeMapShape() {
  return MapShape{BPF_MAP_TYPE_HASH_OF_MAPS, kTreeMapName,    sizeof(OuterKeyForFile),
                  sizeof(uint32_t),          kTreeMapEntries, BPF_F_NO_PREALLOC};
}

// Tree rule maps are allocated as entries go in: most hold a few subjects.
MapShape TreeInnerMapShape() {
  return MapShape{BPF_MAP_TYPE_HASH, "", static_cast<uint32_t>(kMaxStringSize), sizeof(InnerValue), kInnerMapEntries,
                  BPF_F_NO_PREALLOC};
}

MapShape RulesGenShape() {
  // BPF_F_MMAPABLE lets CreateRuleMaps map the counter, so reading or advancing it takes no system
  // call.
  return MapShape{BPF_MAP_TYPE_ARRAY, kRulesGenName, sizeof(uint32_t), sizeof(uint64_t), 1, BPF_F_MMAPABLE};
}

namespace {

// Deletes `keys` from the hash map `fd` in batches; keys that are not there
// are passed over.
Result<void> DeleteKeys(int fd, const std::vector<OuterKeyForFile>& keys) {
  // On return count holds how many keys were deleted. With keys A, B, C and B absent, the first
  // call deletes A and stops with count 1; at becomes 1, is stepped over B to 2, and the second
  // call deletes C.
  for (std::size_t at = 0; at < keys.size();) {
    uint32_t count = static_cast<uint32_t>(keys.size() - at);
    LIBBPF_OPTS(bpf_map_batch_opts, opts);
    const int err = bpf_map_delete_batch(fd, keys.data() + at, &count, &opts);
    if (err == 0) break;
    // Saved at once, because later calls may overwrite errno.
    const int saved = errno;
    at += count;
    // The batch stops at a key that is not there; the rest still goes.
    if (saved == ENOENT && at < keys.size()) {
      ++at;
      continue;
    }
    if (saved != ENOENT) return Fail(ErrnoText(saved));
    break;
  }
  return {};
}

// One text per rule set, equal for equal sets: the key of shared tree maps.
std::string RulesText(const SubjectRules& rules) {
  std::string text;
  for (const auto& [key, value] : rules) {
    text.append(KeyText(key));
    // The NUL ends the subject and the value always takes six bytes, so different sets cannot run
    // together into the same text.
    text.push_back('\0');
    text.append(reinterpret_cast<const char*>(&value), sizeof(value));
  }
  return text;
}

// Bit 70 is bit 6 of word 1; HasBit must use the same split.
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

// Derives the bit from the last eight characters and the length. "/usr/bin/app" has 12 characters,
// so the tail starts at offset 4 and is "/bin/app"; a shorter key is zero-extended. Keys that
// agree in tail and length share a bit, so a set bit means only that the key may be present.
uint32_t RuleMaps::KeyFilterBit(const OuterKeyForFile& key) {
  const std::size_t len = KeyText(key.Path).size();
  uint64_t tail = 0;  // little-endian, as the kernel loads it
  if (len >= 8)
    std::memcpy(&tail, key.Path.data() + len - 8, 8);
  else
    std::memcpy(&tail, key.Path.data(), len);
  return hips_key_filter_bit(tail, static_cast<uint32_t>(len));
}

namespace {

// The first eight characters of a component, little-endian as the kernel
// loads them, zero-extended.
uint64_t ComponentHead(std::string_view name) {
  uint64_t head = 0;
  // An empty name (nothing above a key's top component) may have no data at all.
  if (!name.empty()) std::memcpy(&head, name.data(), std::min<std::size_t>(name.size(), 8));
  return head;
}

}  // namespace

// Derives the bit from the last component and the one above it. "/etc/app/conf" gives "conf" and
// "app"; "/etc" gives "etc" and an empty parent, as nothing but the leading slash stands above it.
uint32_t RuleMaps::PairFilterBit(const OuterKeyForFile& key) {
  std::string_view text = KeyText(key.Path);
  std::string_view last = text;
  std::string_view parent;  // empty: the key has one component
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
    last = text.substr(slash + 1);
    std::string_view above = text.substr(0, slash);
    if (auto before = above.rfind('/'); before != std::string_view::npos) parent = above.substr(before + 1);
  }
  return hips_pair_filter_bit(ComponentHead(last), static_cast<uint32_t>(last.size()), ComponentHead(parent),
                              static_cast<uint32_t>(parent.size()));
}

// Sets both bits that KeyFilterHas tests. The "all" bit is left to the caller, because it depends
// on the inner map's content and not on the key.
void RuleMaps::MarkKey(hips_key_filter& filter, const OuterKeyForFile& key) {
  SetBit(filter.bits, KeyFilterBit(key));
  SetBit(filter.pairs, PairFilterBit(key));
}

// One clear bit proves the key was not marked; two set bits may still come from other keys.
bool RuleMaps::KeyFilterHas(const OuterKeyForFile& key) const {
  return HasBit(keyFilter_.bits, KeyFilterBit(key)) && HasBit(keyFilter_.pairs, PairFilterBit(key));
}

bool RuleMaps::AllFilterHas(const OuterKeyForFile& key) const { return HasBit(keyFilter_.all, KeyFilterBit(key)); }

Result<void> RuleMaps::writeKeyFilter(const hips_key_filter& bits) {
  if (!KeyFilterMap) return Fail("the key filter of vexa_hips does not exist");
  const uint32_t zero = 0;
  if (auto written = MapUpdate(KeyFilterMap.get(), &zero, &bits, BPF_ANY); !written) return written;
  // Copied only after the kernel took the write, so keyFilter_ stays equal to the map and can be
  // used to skip needless writes.
  keyFilter_ = bits;
  // What the kernel found clear under the old filter (a mount's path above
  // it) must not be trusted under the new one, before a key is inserted.
  bumpRulesGen();
  return {};
}

// Only adds bits, and returns without a write or a new generation when the wanted ones are set.
// Clearing is left to RebuildKeyFilter, since a bit may belong to several keys.
Result<void> RuleMaps::markKey(const OuterKeyForFile& key, bool keyBits, bool allBit) {
  if ((!keyBits || KeyFilterHas(key)) && (!allBit || AllFilterHas(key))) return {};
  hips_key_filter marked = keyFilter_;
  if (keyBits) MarkKey(marked, key);
  if (allBit) SetBit(marked.all, KeyFilterBit(key));
  return writeKeyFilter(marked);
}

// Builds the filter from nothing by walking the keys the kernel holds, not the user-space table,
// so an object whose removal failed keeps its bits.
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
    // For a key without a user-space copy InnerMapFd answers -1, which MayHoldAll takes as yes.
    if (MayHoldAll(InnerMapFd(next))) SetBit(fresh.all, KeyFilterBit(next));
    // The next call overwrites next, so the position is kept in a buffer of its own.
    key = next;
    after = &key;
  }
  // An unchanged filter is not written, which also spares a new generation.
  if (std::memcmp(&fresh, &keyFilter_, sizeof(fresh)) == 0) return {};
  return writeKeyFilter(fresh);
}

MapShape DefaultInnerMapShape() {
  return MapShape{BPF_MAP_TYPE_HASH, "", static_cast<uint32_t>(kMaxStringSize), sizeof(InnerValue), kInnerMapEntries};
}

// Drops all earlier rule state, then builds the new maps in local variables. The members take them
// over only after the last step that can fail, so an error closes the new maps and leaves the
// members without any.
Result<void> RuleMaps::CreateRuleMaps(const std::string& pinRoot) {
  FileProtectMap.clear();
  FileFileCacheMap.clear();
  InnerMapSpec = DefaultInnerMapShape();
  BPFFileProtectMap.reset();
  KeyFilterMap.reset();
  keyFilter_ = {};
  unplaced_.clear();
  tree_.clear();
  treeMap_.reset();
  rulesGen_.reset();
  rulesGenMap_.reset();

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
  auto gen = CreateMap(RulesGenShape());
  if (!gen) return Fail(gen.error().message);
  auto genMemory = MapMemory(gen->get(), sizeof(uint64_t));
  if (!genMemory) return Fail(genMemory.error().message);
  // The kernel accepts only inner maps that match the template in type, key and value size and
  // flags, so syncTree must create its maps from this same shape.
  auto treeTemplate = CreateMap(TreeInnerMapShape());
  if (!treeTemplate) return Fail(treeTemplate.error().message);
  auto tree = CreateMap(TreeMapShape(), treeTemplate->get());
  if (!tree) return Fail(tree.error().message);
  // Pinning comes last among the steps that can fail; an earlier error therefore leaves no pin
  // behind.
  if (auto pinned = PinMap(outer->get(), pin); !pinned) return pinned;
  BPFFileProtectMap = std::move(*outer);
  KeyFilterMap = std::move(*filter);
  treeMap_ = std::move(*tree);
  rulesGenMap_ = std::move(*gen);
  rulesGen_ = std::move(*genMemory);
  outerPin_ = pin;
  return {};
}

// Answers 0 while no counter is mapped, which is also the value of a fresh counter. The access is
// atomic because the memory is shared outside this object.
uint64_t RuleMaps::RulesGen() const {
  if (!rulesGen_) return 0;
  return std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(rulesGen_.get())).load();
}

void RuleMaps::bumpRulesGen() {
  if (rulesGen_) std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(rulesGen_.get())).fetch_add(1);
}

// Runs every step even after one has failed. Each error goes to report when one is given, and the
// first is returned.
Result<void> RuleMaps::CloseRuleMaps(const std::function<void(const Error&)>& report) {
  Result<void> first;
  auto note = [&](Result<void> step) {
    if (step) return;
    if (report) report(step.error());
    if (first) first = std::move(step);
  };
  if (!outerPin_.empty()) {
    note(RemovePin(outerPin_));
    // Cleared so that a later call does not remove a pin made at this path in the meantime.
    outerPin_.clear();
  }
  note(CloseFd(BPFFileProtectMap));
  note(CloseFd(KeyFilterMap));
  note(CloseFd(treeMap_));
  rulesGen_.reset();
  note(CloseFd(rulesGenMap_));
  keyFilter_ = {};
  FileProtectMap.clear();
  unplaced_.clear();
  tree_.clear();
  return first;
}

// Makes a map that belongs to no object yet. Until it is installed, its subjects are recorded in
// unplaced_ under its descriptor number.
Result<UniqueFd> RuleMaps::NewInnerMap() {
  auto inner = CreateMap(InnerMapSpec);
  // A descriptor number comes back after its map was closed: start empty.
  if (inner) unplaced_[inner->get()].clear();
  return inner;
}

// Writes one subject into an inner map and records it in user space. For an installed map the rule
// acts at once and hips_tree is recomputed; for any other map it waits in unplaced_.
Result<void> RuleMaps::WriteSubject(const OuterKeyForFile& object, int innerFd, const PathKey& subject,
                                    const InnerValue& value) {
  GenBump bump(*this);
  if (KeyText(subject) == kAllSubject) {
    // Marked before the entry is written, so that an "all" entry never stands under a clear bit.
    if (auto marked = markKey(object, false, true); !marked) return marked;
  }
  if (auto written = MapUpdate(innerFd, subject.data(), &value, BPF_ANY); !written) return written;
  auto installed = FileProtectMap.find(object);
  // The object may have an installed map while its replacement is being filled, so the descriptor
  // decides which record is meant.
  if (installed != FileProtectMap.end() && installed->second.Map.get() == innerFd) {
    installed->second.Rules[subject] = value;
    return syncTree(presentRules(), true);
  }
  unplaced_[innerFd][subject] = value;
  return {};
}

// Answers null when the directory has no tree rules. The pointer leads into tree_, so it must not
// be kept across a later rule change or CloseRuleMaps.
const SubjectRules* RuleMaps::TreeRulesOf(const OuterKeyForFile& dir) const {
  auto it = tree_.find(dir);
  return it == tree_.end() ? nullptr : &it->second.Rules;
}

ObjectRuleSets RuleMaps::presentRules(const std::vector<std::pair<OuterKeyForFile, const SubjectRules*>>& extra) const {
  ObjectRuleSets objects;
  for (const auto& [key, kv] : FileProtectMap) objects.emplace(key, kv.Rules);
  // Assignment lets a map about to be installed replace the object's present rules; the result is
  // the state after the installation.
  for (const auto& [key, rules] : extra) objects[key] = *rules;
  return objects;
}

// Brings hips_tree to the rules derived from objects, writing only directories whose rules
// changed. With dropStale false, directories no longer wanted stay, which installers need while
// vexa_hips still holds the old state. tree_ records what was really written, also when a batch
// stops halfway.
Result<void> RuleMaps::syncTree(const ObjectRuleSets& objects, bool dropStale) {
  if (!treeMap_) return Fail("hips_tree does not exist");
  TreeRules want = BuildTreeRules(objects, kInnerMapEntries);
  // Checked before anything is written, so an oversized set leaves hips_tree as it was.
  if (want.size() > kTreeMapEntries) {
    return Fail(
        fmt::format("the protected objects lie below {} directories; at most {} fit", want.size(), kTreeMapEntries));
  }
  // Directories with equal rules share one map: two such directories become two keys with the same
  // descriptor. A changed set therefore gets another map, as an edit in place would also change
  // the directories that share it.
  std::unordered_map<std::string, std::shared_ptr<UniqueFd>> byRules;
  for (const auto& [dir, entry] : tree_) byRules.emplace(RulesText(entry.Rules), entry.Map);

  std::vector<OuterKeyForFile> keys;
  std::vector<uint32_t> fds;
  std::vector<TreeEntry> entries;
  for (auto& [dir, rules] : want) {
    auto held = tree_.find(dir);
    if (held != tree_.end() && held->second.Rules == rules) continue;
    auto& shared = byRules[RulesText(rules)];
    if (!shared) {
      auto made = CreateMap(TreeInnerMapShape());
      if (!made) return Fail(made.error().message);
      for (const auto& [subject, value] : rules) {
        // Filled completely before the batch publishes it, so kernel programs cannot meet a
        // half-written set.
        if (auto written = MapUpdate(made->get(), subject.data(), &value, BPF_ANY); !written) return written;
      }
      shared = std::make_shared<UniqueFd>(std::move(*made));
    }
    keys.push_back(dir);
    fds.push_back(static_cast<uint32_t>(shared->get()));
    // Moves only the rules out of want; its keys remain for the stale check below.
    entries.push_back(TreeEntry{shared, std::move(rules)});
  }
  if (!keys.empty()) {
    uint32_t count = static_cast<uint32_t>(keys.size());
    LIBBPF_OPTS(bpf_map_batch_opts, opts, .elem_flags = BPF_ANY);
    const int err = bpf_map_update_batch(treeMap_.get(), keys.data(), fds.data(), &count, &opts);
    const int saved = errno;
    // After an error count tells how many leading entries went in. If the third of three fails,
    // count is 2 and only the first two are recorded; min keeps the index within the list.
    const std::size_t done = err == 0 ? keys.size() : std::min<std::size_t>(count, keys.size());
    for (std::size_t i = 0; i < done; ++i) tree_[keys[i]] = std::move(entries[i]);
    if (err != 0) return Fail(fmt::format("hips_tree: {}", ErrnoText(saved)));
  }
  if (!dropStale) return {};

  std::vector<OuterKeyForFile> stale;
  for (const auto& [dir, entry] : tree_) {
    if (!want.contains(dir)) stale.push_back(dir);
  }
  Result<void> outcome = DeleteKeys(treeMap_.get(), stale);
  if (!outcome) outcome = Fail(fmt::format("hips_tree: {}", outcome.error().message));
  for (const auto& dir : stale) {
    uint32_t id = 0;
    // Asks the kernel about each key, since a failed batch may have deleted only some. An entry
    // that is still there, or cannot be looked up, stays in tree_ and is tried again by a later
    // sync.
    auto there = MapLookup(treeMap_.get(), &dir, &id);
    if (there && !*there) tree_.erase(dir);
  }
  return outcome;
}

// Erasing the copy closes its inner map descriptor, so it is done only when the kernel confirms
// that the key is gone; a failed lookup keeps it.
void RuleMaps::forgetIfAbsent(const OuterKeyForFile& key) {
  uint32_t id = 0;
  auto there = MapLookup(BPFFileProtectMap.get(), &key, &id);
  if (there && !*there) FileProtectMap.erase(key);
}

// Puts a filled inner map under its object, replacing an earlier one. Tree entries are added
// first, then filter bits, then the object itself, and stale tree entries go last. In another
// order the kernel could hold the object while the filter or the tree denies it.
Result<void> RuleMaps::InstallInnerMap(const OuterKeyForFile& key, UniqueFd inner) {
  GenBump bump(*this);
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  SubjectRules rules = unplaced_[inner.get()];
  ObjectRuleSets next = presentRules({{key, &rules}});
  if (auto tree = syncTree(next, false); !tree) return tree;
  if (auto marked = markKey(key, true, MayHoldAll(inner.get())); !marked) return marked;
  uint32_t innerFd = static_cast<uint32_t>(inner.get());
  if (auto updated = MapUpdate(BPFFileProtectMap.get(), &key, &innerFd, BPF_ANY); !updated) return updated;
  // Must come before the move below, after which inner no longer holds the number.
  unplaced_.erase(inner.get());
  FileProtectMap[key] = InnerMapKV{std::move(inner), std::move(rules)};
  return syncTree(next, true);
}

// Installs many maps with one filter write and one batch, in the same order of steps as
// InstallInnerMap. installed, when given, receives how many leading elements of inners took
// effect, also on failure.
Result<void> RuleMaps::InstallInnerMaps(std::vector<std::pair<OuterKeyForFile, UniqueFd>> inners,
                                        std::size_t* installed) {
  GenBump bump(*this);
  if (installed != nullptr) *installed = 0;
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  if (inners.empty()) return {};
  std::vector<SubjectRules> contents;
  contents.reserve(inners.size());
  for (const auto& [key, inner] : inners) contents.push_back(unplaced_[inner.get()]);
  std::vector<std::pair<OuterKeyForFile, const SubjectRules*>> extra;
  // These pointers lead into contents, which is complete by now; growing it later would leave them
  // dangling.
  for (std::size_t i = 0; i < inners.size(); ++i) extra.emplace_back(inners[i].first, &contents[i]);
  const ObjectRuleSets next = presentRules(extra);
  if (auto tree = syncTree(next, false); !tree) return tree;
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
  // Only the leading entries the kernel accepted become installed; the remaining descriptors close
  // when inners goes.
  const std::size_t done = err == 0 ? inners.size() : std::min<std::size_t>(count, inners.size());
  for (std::size_t i = 0; i < done; ++i) {
    unplaced_.erase(inners[i].second.get());
    FileProtectMap[inners[i].first] = InnerMapKV{std::move(inners[i].second), std::move(contents[i])};
  }
  if (installed != nullptr) *installed = done;
  // Part of the batch may be in place, so the tree is cut back to what is really installed and not
  // to the planned state.
  if (err != 0) {
    (void)syncTree(presentRules(), true);
    return Fail(ErrnoText(saved));
  }
  return syncTree(next, true);
}

// Deletes the objects first and shrinks the filter and tree afterwards. A failed deletion does not
// stop the cleanup, and its error takes precedence over one from the tree.
Result<void> RuleMaps::RemoveObjects(const std::vector<OuterKeyForFile>& keys) {
  GenBump bump(*this);
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  if (keys.empty()) return {};
  Result<void> outcome = DeleteKeys(BPFFileProtectMap.get(), keys);
  for (const auto& key : keys) forgetIfAbsent(key);
  (void)RebuildKeyFilter();
  if (auto tree = syncTree(presentRules(), true); !tree && outcome) outcome = tree;
  return outcome;
}

// True only when the user-space table and the kernel both hold the key; a failed lookup reads as
// absent.
bool RuleMaps::ObjectPresent(const OuterKeyForFile& key) const {
  if (!BPFFileProtectMap || !FileProtectMap.contains(key)) return false;
  uint32_t id = 0;
  auto found = MapLookup(BPFFileProtectMap.get(), &key, &id);
  return found && *found;
}

// The descriptor stays owned by FileProtectMap, so the caller must not close it.
int RuleMaps::InnerMapFd(const OuterKeyForFile& key) const {
  auto it = FileProtectMap.find(key);
  return it == FileProtectMap.end() ? -1 : it->second.Map.get();
}

// Answers false when the kernel had no such key; the user-space copy is dropped then too, but the
// filter and tree are left alone.
Result<bool> RuleMaps::RemoveObject(const OuterKeyForFile& key) {
  GenBump bump(*this);
  if (!BPFFileProtectMap) return Fail("vexa_hips does not exist");
  auto removed = MapDelete(BPFFileProtectMap.get(), &key);
  forgetIfAbsent(key);
  // A filter left as it was only costs lookups, so its rebuild cannot fail the removal.
  if (removed && *removed) {
    (void)RebuildKeyFilter();
    if (auto tree = syncTree(presentRules(), true); !tree) return Fail(tree.error().message);
  }
  return removed;
}

// Prunes from cache the rules that newRules lacks. The whole object is deleted, not one subject:
// if cache holds {A, x} and {A, y} and newRules only {A, x}, A leaves vexa_hips while {A, x} stays
// cached, so A must be installed again.
void RuleMaps::ResolveConflicts(const RuleTable& newRules, RuleTable& cache) {
  GenBump bump(*this);
  bool deleted = false;
  for (auto it = cache.begin(); it != cache.end();) {
    if (newRules.contains(it->first)) {
      ++it;
      continue;
    }
    if (BPFFileProtectMap) {
      // The cached path may end in "/", while vexa_hips is keyed without it.
      OuterKeyForFile key = ObjectKey(it->first.Path);
      auto removed = MapDelete(BPFFileProtectMap.get(), &key);
      forgetIfAbsent(key);
      deleted = deleted || (removed && *removed);
    }
    it = cache.erase(it);
  }
  // Done once after the loop, because each rebuild walks the whole map.
  if (deleted) {
    (void)RebuildKeyFilter();
    (void)syncTree(presentRules(), true);
  }
}

}  // namespace vexa::bpflsm
