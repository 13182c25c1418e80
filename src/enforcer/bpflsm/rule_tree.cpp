/*
 * Turns the rule sets of single objects into one rule set per directory above them, so that a
 * directory moves only where the deciding objects below it all allow it. BuildTreeRules groups the
 * objects under each key AncestorKeys yields, then MergeTreeRules folds each group into one set.
 * Nothing is kept between calls: the result depends on the arguments alone, and directories whose
 * merged set is empty are left out.
 */
#include "enforcer/bpflsm/rule_tree.h"

#include <string_view>
#include <vector>

namespace vexa::bpflsm {
namespace {

const PathKey kGlobalKey = MakePathKey(kGlobalSubject);
const PathKey kAllKey = MakePathKey(kAllSubject);

const InnerValue* Find(const SubjectRules& rules, const PathKey& key) {
  auto it = rules.find(key);
  return it == rules.end() ? nullptr : &it->second;
}

bool GrantsMove(const InnerValue& value) { return (value.FILE & (RULE_ALL | RULE_MV)) != 0; }

// Whether `rules` let the subject named by `key` move the object.
bool MovesWith(const SubjectRules& rules, const PathKey& key) {
  // An "all" entry settles the answer alone: when it lacks the move right, the subject's own entry
  // is not consulted, even if that one grants it.
  if (const InnerValue* all = Find(rules, kAllKey)) return GrantsMove(*all);
  const InnerValue* own = Find(rules, key);
  return own != nullptr && GrantsMove(*own);
}

bool IsSpecial(const PathKey& key) { return key == kGlobalKey || key == kAllKey; }

}  // namespace

std::vector<OuterKeyForFile> AncestorKeys(const OuterKeyForFile& key) {
  std::vector<OuterKeyForFile> out;
  std::string_view text = KeyText(key.Path);
  // A slash at index 0 ends the loop, so "/a" yields nothing and the root never becomes a key.
  for (auto slash = text.rfind('/'); slash != std::string_view::npos && slash > 0; slash = text.rfind('/')) {
    text = text.substr(0, slash);
    out.push_back(OuterKeyForFile{MakePathKey(text)});
  }
  return out;
}

SubjectRules MergeTreeRules(const std::vector<const SubjectRules*>& objects, std::size_t maxEntries) {
  std::vector<const SubjectRules*> blocking;
  std::vector<const SubjectRules*> monitoring;
  for (const SubjectRules* rules : objects) {
    const InnerValue* global = Find(*rules, kGlobalKey);
    if (global == nullptr) continue;
    // An object with both flags counts as blocking only. One with neither flag, or without a
    // "global" entry, has no say in the merge.
    if (global->DEFENSE & DENY_BLOCK) {
      blocking.push_back(rules);
    } else if (global->DEFENSE & DENY_MON) {
      monitoring.push_back(rules);
    }
  }
  const auto& deciding = blocking.empty() ? monitoring : blocking;
  SubjectRules merged;
  if (deciding.empty()) return merged;
  merged[kGlobalKey] = InnerValue{1, static_cast<uint8_t>(blocking.empty() ? DENY_MON : DENY_BLOCK), 0};

  bool everyHasAll = true;
  for (const SubjectRules* rules : deciding) everyHasAll = everyHasAll && Find(*rules, kAllKey) != nullptr;
  if (everyHasAll) {
    bool moves = true;
    // Find cannot return null here, since everyHasAll has just been established for the same
    // objects.
    for (const SubjectRules* rules : deciding) moves = moves && GrantsMove(*Find(*rules, kAllKey));
    merged[kAllKey] = InnerValue{0, 0, static_cast<uint8_t>(moves ? RULE_MV : 0)};
    return merged;
  }
  for (const SubjectRules* rules : deciding) {
    for (const auto& [key, value] : *rules) {
      if (IsSpecial(key) || merged.contains(key)) continue;
      bool moves = true;
      for (const SubjectRules* other : deciding) moves = moves && MovesWith(*other, key);
      // The "global" entry counts towards the limit: with maxEntries 3, two subjects fit and a
      // third distinct one reduces the set to "global" alone.
      if (merged.size() >= maxEntries) {
        SubjectRules refuseAll;
        refuseAll[kGlobalKey] = merged[kGlobalKey];
        return refuseAll;
      }
      merged[key] = InnerValue{0, 0, static_cast<uint8_t>(moves ? RULE_MV : 0)};
    }
  }
  return merged;
}

TreeRules BuildTreeRules(const ObjectRuleSets& objects, std::size_t maxEntries) {
  std::unordered_map<OuterKeyForFile, std::vector<const SubjectRules*>, OuterKeyHash> below;
  for (const auto& [key, rules] : objects) {
    // The pointers refer into `objects`, which must stay unchanged until the merge below is done.
    for (const auto& dir : AncestorKeys(key)) below[dir].push_back(&rules);
  }
  TreeRules tree;
  for (const auto& [dir, held] : below) {
    SubjectRules merged = MergeTreeRules(held, maxEntries);
    if (!merged.empty()) tree.emplace(dir, std::move(merged));
  }
  return tree;
}

}  // namespace vexa::bpflsm
