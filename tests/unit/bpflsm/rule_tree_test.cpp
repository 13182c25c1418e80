// The merged rules of directories above protected objects, and RuleMaps
// keeping hips_tree in step with the objects present (real host maps).
#include "enforcer/bpflsm/rule_tree.h"

#include <bpf/bpf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "enforcer/bpflsm/rule_maps.h"

namespace vexa::bpflsm {
namespace {

using vexa::testing::PrivateMounts;
using vexa::testing::ScratchDir;

// A key listed twice keeps its last value, because the loop assigns instead of inserting.
SubjectRules Rules(std::initializer_list<std::pair<std::string_view, InnerValue>> entries) {
  SubjectRules rules;
  for (const auto& [key, value] : entries) rules[MakePathKey(key)] = value;
  return rules;
}

// kBlock and kMonitor stand under the "global" key, where DEFENSE tells whether the object refuses
// and how. kMoves and kReads stand under subjects and differ only in RULE_MV, so a change of the
// move right in these tests comes from that bit alone.
constexpr InnerValue kBlock{1, DENY_BLOCK, RULE_READ};
constexpr InnerValue kMonitor{1, DENY_MON, RULE_READ};
constexpr InnerValue kMoves{0, 0, RULE_READ | RULE_MV};
constexpr InnerValue kReads{0, 0, RULE_READ};

// The move right of `key` in merged rules: 1 granted, 0 present without it, -1 absent.
int MoveRight(const SubjectRules& merged, std::string_view key) {
  auto it = merged.find(MakePathKey(key));
  if (it == merged.end()) return -1;
  return (it->second.FILE & RULE_MV) ? 1 : 0;
}

// The chain runs from the nearest directory upwards and contains neither the object itself nor
// "/".
TEST(TreeRules, AncestorsOfAKeyStopBelowTheRoot) {
  std::vector<std::string> got;
  for (const auto& key : AncestorKeys(ObjectKey("/srv/a/b"))) got.emplace_back(KeyText(key.Path));
  EXPECT_EQ(got, (std::vector<std::string>{"/srv/a", "/srv"}));
  EXPECT_TRUE(AncestorKeys(ObjectKey("/srv")).empty());
}

// An object takes part in the merge only if its "global" entry has a defense, and blocking objects
// push monitored ones out. Among those left, a subject keeps RULE_MV only if all of them grant it,
// by naming the subject or through their "all" entry.
TEST(TreeRules, MergeGrantsTheMoveOnlyWhereEveryDecidingObjectDoes) {
  struct Case {
    const char* name;
    std::vector<SubjectRules> objects;
    int global;  // expected defense of "global", -1: no merged rules at all
    std::vector<std::pair<const char*, int>> rights;
  };
  // In the second case /usr/bin/a gets the move from the first object but only a read from the
  // second, so it merges to 0. In the fourth case the second object's "all" stands in for
  // /usr/bin/a, giving 1, while "all" itself is -1 because the first object has no such entry.
  const std::vector<Case> cases = {
      {"one object",
       {Rules({{"global", kBlock}, {"/usr/bin/a", kMoves}, {"/usr/bin/b", kReads}})},
       DENY_BLOCK,
       {{"/usr/bin/a", 1}, {"/usr/bin/b", 0}, {"all", -1}}},
      {"two objects, each subject refused by one",
       {Rules({{"global", kBlock}, {"/usr/bin/a", kMoves}, {"/usr/bin/b", kReads}}),
        Rules({{"global", kBlock}, {"/usr/bin/b", kMoves}, {"/usr/bin/a", kReads}})},
       DENY_BLOCK,
       {{"/usr/bin/a", 0}, {"/usr/bin/b", 0}}},
      {"a key one object lacks is refused",
       {Rules({{"global", kBlock}, {"/usr/bin/a", kMoves}}), Rules({{"global", kBlock}, {"/usr/bin/c", kMoves}})},
       DENY_BLOCK,
       {{"/usr/bin/a", 0}, {"/usr/bin/c", 0}}},
      {"an object's all entry grants every key",
       {Rules({{"global", kBlock}, {"/usr/bin/a", kMoves}}), Rules({{"global", kBlock}, {"all", kMoves}})},
       DENY_BLOCK,
       {{"/usr/bin/a", 1}, {"all", -1}}},
      {"all entries everywhere",
       {Rules({{"global", kBlock}, {"all", kMoves}}), Rules({{"global", kBlock}, {"all", kReads}})},
       DENY_BLOCK,
       {{"all", 0}}},
      {"objects that refuse nobody do not count",
       {Rules({{"global", kBlock}, {"/usr/bin/a", kMoves}}), Rules({{"global", InnerValue{1, 0, 0}}}),
        Rules({{"/usr/bin/x", kReads}})},
       DENY_BLOCK,
       {{"/usr/bin/a", 1}, {"/usr/bin/x", -1}}},
      {"blocking objects decide over monitored ones",
       {Rules({{"global", kBlock}, {"/usr/bin/a", kMoves}}), Rules({{"global", kMonitor}, {"/usr/bin/b", kMoves}})},
       DENY_BLOCK,
       {{"/usr/bin/a", 1}, {"/usr/bin/b", -1}}},
      {"monitored only", {Rules({{"global", kMonitor}, {"/usr/bin/b", kMoves}})}, DENY_MON, {{"/usr/bin/b", 1}}},
      {"nothing refuses", {Rules({{"global", InnerValue{1, 0, 0}}})}, -1, {}},
  };
  for (const auto& c : cases) {
    std::vector<const SubjectRules*> objects;
    for (const auto& o : c.objects) objects.push_back(&o);
    SubjectRules merged = MergeTreeRules(objects, 256);
    if (c.global < 0) {
      EXPECT_TRUE(merged.empty()) << c.name;
      continue;
    }
    auto global = merged.find(MakePathKey("global"));
    ASSERT_NE(global, merged.end()) << c.name;
    EXPECT_EQ(global->second.DEFENSE, c.global) << c.name;
    for (const auto& [key, right] : c.rights) EXPECT_EQ(MoveRight(merged, key), right) << c.name << " " << key;
  }
}

// Each object holds 4 keys and fits the limit alone, but together they name 6 subjects plus
// "global", 7 keys against a limit of 4. The result falls back to "global" by itself: with no
// subject entry left, nobody is granted the move, so overflow errs towards refusing.
TEST(TreeRules, TooManyKeysRefuseEverybody) {
  SubjectRules one = Rules({{"global", kBlock}});
  SubjectRules two = Rules({{"global", kBlock}});
  for (int i = 0; i < 3; ++i) one[MakePathKey("/usr/bin/a" + std::to_string(i))] = kMoves;
  for (int i = 0; i < 3; ++i) two[MakePathKey("/usr/bin/b" + std::to_string(i))] = kMoves;
  SubjectRules merged = MergeTreeRules({&one, &two}, 4);
  EXPECT_EQ(merged.size(), 1u);
  EXPECT_TRUE(merged.contains(MakePathKey("global")));
}

class RuleTreeMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrivateMounts());
    auto created = maps_.CreateRuleMaps(dir_.path());
    ASSERT_TRUE(created) << created.error().message;
  }

  // The inner map is filled before it is installed, so the object appears with its complete rules,
  // and the descriptor is then handed over by move. An ASSERT here returns only from this helper,
  // and the calling test goes on.
  void Install(std::string_view object, const SubjectRules& rules) {
    auto inner = maps_.NewInnerMap();
    ASSERT_TRUE(inner) << inner.error().message;
    for (const auto& [subject, value] : rules)
      ASSERT_TRUE(maps_.WriteSubject(ObjectKey(object), inner->get(), subject, value));
    auto installed = maps_.InstallInnerMap(ObjectKey(object), std::move(*inner));
    ASSERT_TRUE(installed) << installed.error().message;
  }

  // The move right the kernel's hips_tree gives `subject` on `dir` (as MoveRight), -2 without an entry.
  int KernelMoveRight(std::string_view dir, std::string_view subject) {
    OuterKeyForFile key = ObjectKey(dir);
    uint32_t id = 0;
    // Looking up a map-in-map from user space yields the id of the inner map, not a descriptor, so
    // a descriptor has to be opened from the id; UniqueFd closes it on return.
    if (bpf_map_lookup_elem(maps_.TreeMapFd(), &key, &id) != 0) return -2;
    UniqueFd inner(bpf_map_get_fd_by_id(id));
    // -3 keeps a failed open apart from a directory without an entry (-2) and a subject without
    // one (-1).
    if (!inner) return -3;
    PathKey k = MakePathKey(subject);
    InnerValue v{};
    if (bpf_map_lookup_elem(inner.get(), k.data(), &v) != 0) return -1;
    return (v.FILE & RULE_MV) ? 1 : 0;
  }

  ScratchDir dir_;
  RuleMaps maps_;
};

TEST_F(RuleTreeMaps, FollowsInstallsReplacementsWritesAndRemovals) {
  Install("/srv/p/a", Rules({{"global", kBlock}, {"/usr/bin/owner", kMoves}}));
  EXPECT_EQ(KernelMoveRight("/srv/p", "/usr/bin/owner"), 1);
  EXPECT_EQ(KernelMoveRight("/srv", "/usr/bin/owner"), 1);
  EXPECT_EQ(KernelMoveRight("/srv/p/a", "/usr/bin/owner"), -2) << "the object itself is decided by its own rules";

  // A second object below /srv that refuses owner the move.
  Install("/srv/q", Rules({{"global", kBlock}, {"/usr/bin/owner", kReads}}));
  // /srv covers both objects and owner is refused by /srv/q, so the merge gives 0. /srv/p only has
  // /srv/p/a below it and keeps 1.
  EXPECT_EQ(KernelMoveRight("/srv", "/usr/bin/owner"), 0);
  EXPECT_EQ(KernelMoveRight("/srv/p", "/usr/bin/owner"), 1);

  // Replaced rules of /srv/q grant it: /srv follows.
  Install("/srv/q", Rules({{"global", kBlock}, {"/usr/bin/owner", kMoves}}));
  EXPECT_EQ(KernelMoveRight("/srv", "/usr/bin/owner"), 1);

  // A write into the installed inner map (here: the object stops refusing).
  ASSERT_TRUE(maps_.WriteSubject(ObjectKey("/srv/p/a"), maps_.InnerMapFd(ObjectKey("/srv/p/a")), MakePathKey("global"),
                                 InnerValue{2, 0, 0}));
  // The defense of /srv/p/a is now 0, so it stops deciding. It was the only object below /srv/p,
  // whose entry goes away, while /srv keeps the rules of /srv/q.
  EXPECT_EQ(KernelMoveRight("/srv/p", "/usr/bin/owner"), -2) << "nothing below refuses any more";
  EXPECT_EQ(KernelMoveRight("/srv", "/usr/bin/owner"), 1);

  auto removed = maps_.RemoveObject(ObjectKey("/srv/q"));
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(KernelMoveRight("/srv", "/usr/bin/owner"), -2);
  // /srv/p/a is still installed here, but an object that refuses nobody puts no directory into the
  // tree.
  EXPECT_EQ(maps_.TreeSize(), 0u);
}

TEST_F(RuleTreeMaps, BatchInstallAndRemovalKeepTheTreeWhole) {
  std::vector<std::pair<OuterKeyForFile, UniqueFd>> inners;
  for (std::string_view object : {"/srv/x/a", "/srv/x/b", "/opt/y"}) {
    auto inner = maps_.NewInnerMap();
    ASSERT_TRUE(inner);
    for (const auto& [subject, value] : Rules({{"global", kBlock}, {"/usr/bin/owner", kMoves}})) {
      ASSERT_TRUE(maps_.WriteSubject(ObjectKey(object), inner->get(), subject, value));
    }
    inners.emplace_back(ObjectKey(object), std::move(*inner));
  }
  ASSERT_TRUE(maps_.InstallInnerMaps(std::move(inners)));
  EXPECT_EQ(KernelMoveRight("/srv/x", "/usr/bin/owner"), 1);
  EXPECT_EQ(KernelMoveRight("/opt", "/usr/bin/owner"), 1);
  // -1 and not -2: /opt has an entry, but it does not name this subject.
  EXPECT_EQ(KernelMoveRight("/opt", "/usr/bin/other"), -1);

  // /absent was never installed; its key must neither fail the batch nor stop the removal of the
  // key after it.
  ASSERT_TRUE(maps_.RemoveObjects({ObjectKey("/srv/x/a"), ObjectKey("/absent"), ObjectKey("/opt/y")}));
  EXPECT_EQ(KernelMoveRight("/srv/x", "/usr/bin/owner"), 1) << "b is still there";
  EXPECT_EQ(KernelMoveRight("/opt", "/usr/bin/owner"), -2);
}

}  // namespace
}  // namespace vexa::bpflsm
