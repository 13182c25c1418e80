// The rules of moving whole directory trees: for every directory above
// protected objects, one rule set that lets a subject move the directory
// only where it may move every protected object below it. The kernel
// decides renaming and removing such a directory against it, since that
// moves or removes those objects with it.
#pragma once

#include <cstddef>
#include <map>
#include <unordered_map>

#include "enforcer/bpflsm/kernel_types.h"

namespace vexa::bpflsm {

// An object's rules as its inner map holds them: subject key -> value.
using SubjectRules = std::map<PathKey, InnerValue>;
// The rules of every object present, by object key.
using ObjectRuleSets = std::unordered_map<OuterKeyForFile, SubjectRules, OuterKeyHash>;
// Directory key -> its merged rules.
using TreeRules = std::unordered_map<OuterKeyForFile, SubjectRules, OuterKeyHash>;

// The directories above `key` ("/a/b/c" -> "/a/b", "/a"; never "/").
std::vector<OuterKeyForFile> AncestorKeys(const OuterKeyForFile& key);

// The merged rules of one directory from the rules of the objects below it
// that refuse or report (a "global" entry that blocks or monitors):
// - the blocking objects decide when there is one (the directory then
//   blocks), else the monitoring ones (it monitors);
// - when each of them has an "all" entry, the merged set has one that
//   grants the move right only if all of theirs do;
// - otherwise every subject key any of them names gets an entry, granting
//   the move right only when each object grants it to that key (by the
//   key's own entry or the object's "all" entry). A key refused somewhere
//   is kept with no rights, so the kernel's search stops at it as it would
//   for that object. An object that lacks the key counts as refusing it.
// - more than `maxEntries` keys leave only the "global" entry: every
//   subject is refused.
// Empty when no object below refuses or reports.
SubjectRules MergeTreeRules(const std::vector<const SubjectRules*>& objects, std::size_t maxEntries);

// The merged rules of every directory above the objects in `objects`.
TreeRules BuildTreeRules(const ObjectRuleSets& objects, std::size_t maxEntries);

}  // namespace vexa::bpflsm
