// The file-protection module on the host: the rule compiler against its
// worked example, the application of rule sets to real kernel maps (created
// here; the programs that read them run in the test machines), and the
// decoding of the kernel's event records.
#include "module/fileprotect/fileprotect.h"

#include <bpf/bpf.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../bpflsm/bpf_fixture.h"

namespace vexa {
namespace {

using bpflsm::InnerKey;
using bpflsm::InnerValue;
using bpflsm::KeyText;
using bpflsm::MakePathKey;
using bpflsm::ObjectKey;
using bpflsm::PathKey;
using bpflsm::RuleMaps;
using bpflsm::RuleTable;
using testing::CaptureReporter;

// A rule table as text rows: object|subject -> {ver, defense, file}.
std::map<std::string, InnerValue> Rows(const RuleTable& table) {
  // The std::map sorts the rows by text, so a comparison with an expected table doesn't depend on
  // the order in which the compiler emitted them. Keeping the value whole means a wrong version,
  // defense or mode bit each shows up as a difference.
  std::map<std::string, InnerValue> rows;
  for (const auto& [key, value] : table) {
    rows[std::string(KeyText(key.Path)) + "|" + std::string(KeyText(key.Source))] = value;
  }
  return rows;
}

// The entry for /etc/app/ names no action and takes its own from the policy's "Block" through
// ApplyFileActionDefaults, so that call has to come after the entries are added. The entry for nc
// brings "Audit" and keeps it: the compiled rows carry defense 1 for the first and 2 for the
// second.
VexaFileHostSecurityPolicy WorkedExample() {
  VexaFileHostSecurityPolicy p;
  p.Name = "example";
  p.Module = "access_control";
  p.Action = "Block";
  FilePathType app;
  app.Path = "/etc/app/";
  app.Mode = "rw";
  app.FromSource = {{"/usr/bin/cat"}};
  p.MatchPaths.push_back(app);
  p.MatchProcessBlack.push_back({"/usr/bin/nc", "", "Audit"});
  ApplyFileActionDefaults(p);
  return p;
}

// These rows come from BuildSelfProtectPolicy and appear in every compiled table, so the tests
// either add to them or erase them before comparing. In the letters of the ModeBits test, 0x05 is
// r (0x04) with x (0x01), and 0x25 adds k (0x20). Only the "all" row of /opt/Vexa/bin has defense
// 0; its "global" row carries 1.
const std::map<std::string, InnerValue> kBuiltIn = {
    {"/opt/Vexa/bin|all", {0, 0, 0x25}},
    {"/opt/Vexa/bin|global", {0, 1, 0x25}},
    {"/opt/Vexa/compliance|all", {0, 1, 0x05}},
    {"/opt/Vexa/compliance|global", {0, 1, 0x05}},
    {"/opt/Vexa/conf|all", {0, 1, 0x05}},
    {"/opt/Vexa/conf|global", {0, 1, 0x05}},
    {"/opt/Vexa/log|all", {0, 1, 0x05}},
    {"/opt/Vexa/log|global", {0, 1, 0x05}},
    {"/opt/Vexa/policy/.cache|all", {0, 1, 0x05}},
    {"/opt/Vexa/policy/.cache|global", {0, 1, 0x05}},
};

TEST(FileRuleCompiler, WorkedExample) {
  auto rows = Rows(CompileFileRules(BuildSelfProtectPolicy(), {WorkedExample()}, true));
  auto expected = kBuiltIn;
  // An object with named subjects gets one row for each of them and a "global" row, but no "all"
  // row. Mode "rw" gives 0x04 | 0x02 = 0x06 in both rows.
  expected["/etc/app/|/usr/bin/cat"] = {0, 1, 0x06};
  expected["/etc/app/|global"] = {0, 1, 0x06};
  // A black-listed process has no mode of its own. Its bits are those of "xwrdcm", 0x9F, without x
  // (0x01), which leaves 0x9E. The "all" row has defense 0 and the action stands in "global"
  // alone, here 2 for Audit.
  expected["/usr/bin/nc|all"] = {0, 0, 0x9E};
  expected["/usr/bin/nc|global"] = {0, 2, 0x9E};
  EXPECT_EQ(rows, expected);
}

// The switch drops the stored policies only. The rows that protect the agent's own directories
// must come out the same with it on or off.
TEST(FileRuleCompiler, WithFileProtectionOffOnlyTheBuiltInPolicyIsCompiled) {
  EXPECT_EQ(Rows(CompileFileRules(BuildSelfProtectPolicy(), {WorkedExample()}, false)), kBuiltIn);
}

// Letters are looked up one at a time and their bits joined with OR; a letter without a bit adds
// nothing. So "read" is r (0x04) and d (0x08), 0x0C. For files, "all" in any case is a whole word
// with its own bit 0x40, and a trailing space already breaks the match. For processes, the empty
// mode stands for 0xBF, every letter including k, while files ignore k.
TEST(FileRuleCompiler, ModeBits) {
  struct Case {
    std::string_view mode;
    uint8_t file;
    uint8_t process;
  } cases[] = {
      {"", 0x00, 0xBF},   {"rw", 0x06, 0x06},   {"read", 0x0C, 0x0C},  // "read" has r and d
      {"ALL", 0x40, 0x00}, {"all", 0x40, 0x00}, {"all ", 0x00, 0x00},
      {"k", 0x00, 0x20},  {"rxk", 0x05, 0x25},  {"xwrdcm", 0x9F, 0x9F},
  };
  // The quotes in the failure message make the empty mode and the trailing space of "all "
  // visible.
  for (const auto& c : cases) {
    EXPECT_EQ(FileModeBits(c.mode), c.file) << '"' << c.mode << '"';
    EXPECT_EQ(ProcessModeBits(c.mode), c.process) << '"' << c.mode << '"';
  }
}

// Policies are compiled in the order given, and a later row with the same object and subject
// replaces the earlier one instead of merging with it. /srv/data is first r with Block, {0, 1,
// 0x04}, then w with Audit, {0, 2, 0x02}; a merge would have shown 0x06.
TEST(FileRuleCompiler, EntriesAndPoliciesInOrder) {
  VexaFileHostSecurityPolicy first;
  first.MatchPaths.push_back({"/srv/data", "r", false, false, {{"/usr/bin/a"}}, 0, {}, "", "Block"});
  first.MatchPaths.push_back({"", "rw", false, false, {}, 0, {}, "", "Block"});  // no path: skipped
  // The empty mode of a protected process becomes 0xBF, and "Monitor" gives the same defense
  // number 2 as "Audit".
  first.MatchProcessProtect.push_back({"/usr/sbin/daemon", "", "", "Monitor"});
  first.MatchProcessProtect.push_back({"/usr/sbin/killable", "k", "", "Block"});
  // The leading false switches off the whole list, so /pre/off must leave no row, while the second
  // policy's list with true yields /pre/on.
  first.MatchPrePaths = {false, {{"/pre/off", "rw", "", "Block"}}};
  VexaFileHostSecurityPolicy second;
  second.MatchPaths.push_back({"/srv/data", "w", false, false, {{"/usr/bin/a"}}, 0, {}, "", "Audit"});
  second.MatchPaths.push_back({"/srv/all", "All", false, false, {}, 0, {}, "", "Block"});
  second.MatchPrePaths = {true, {{"/pre/on", "x", "", "Block"}}};

  auto rows = Rows(CompileFileRules(BuildSelfProtectPolicy(), {first, second}, true));
  // What remains after this is only what the two policies added, including anything unexpected
  // from the skipped entries.
  for (const auto& [key, value] : kBuiltIn) rows.erase(key);
  const std::map<std::string, InnerValue> expected = {
      {"/srv/data|/usr/bin/a", {0, 2, 0x02}},  // the later policy wins
      {"/srv/data|global", {0, 2, 0x02}},
      {"/usr/sbin/daemon|all", {0, 0, 0xBF}},
      {"/usr/sbin/daemon|global", {0, 2, 0xBF}},
      {"/usr/sbin/killable|all", {0, 0, 0x20}},
      {"/usr/sbin/killable|global", {0, 1, 0x20}},
      {"/srv/all|all", {0, 1, 0x40}},
      {"/srv/all|global", {0, 1, 0x40}},
      {"/pre/on|all", {0, 1, 0x01}},
      {"/pre/on|global", {0, 1, 0x01}},
  };
  EXPECT_EQ(rows, expected);
}

// Both limits are 256 and both are tested at the last size that fits and at the first that
// doesn't. The built-in policy and the "global" row use up places too, so a policy can't fill 256
// by itself.
TEST(FileRuleCompiler, CapacityIsCheckedPerObjectAndOverall) {
  VexaFileHostSecurityPolicy objects;
  for (int i = 0; i < 251; ++i) objects.MatchPaths.push_back({"/o/" + std::to_string(i), "r"});
  // 251 and the five built-in objects fill the outer map.
  EXPECT_TRUE(CheckRuleCapacity(CompileFileRules(BuildSelfProtectPolicy(), {objects}, true)));
  // 252 objects and the five built-in ones make the 257 of the message.
  objects.MatchPaths.push_back({"/o/251", "r"});
  auto tooMany = CheckRuleCapacity(CompileFileRules(BuildSelfProtectPolicy(), {objects}, true));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "the rules name 257 protected objects; at most 256 fit");

  VexaFileHostSecurityPolicy subjects;
  FilePathType entry{"/srv/many", "r"};
  // The names must differ, since equal subjects would fall together into one row and the count
  // would stay below the limit.
  for (int i = 0; i < 255; ++i) entry.FromSource.push_back({"/usr/bin/p" + std::to_string(i)});
  subjects.MatchPaths.push_back(entry);  // 255 subjects and "global"
  EXPECT_TRUE(CheckRuleCapacity(CompileFileRules(BuildSelfProtectPolicy(), {subjects}, true)));
  // 256 subjects and "global" make 257. The message names the object, because this limit holds for
  // each inner map separately.
  subjects.MatchPaths[0].FromSource.push_back({"/usr/bin/one-more"});
  auto full = CheckRuleCapacity(CompileFileRules(BuildSelfProtectPolicy(), {subjects}, true));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "the rules of /srv/many name 257 subjects; at most 256 fit for one object");
}

// Rule sets applied to real maps on a private BPF file system.
class ApplyRules : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test touches maps that were
  // not created. The private mounts have to be in place before the maps are made.
  void SetUp() override {
    ASSERT_TRUE(testing::PrivateMounts());
    auto created = maps_.CreateRuleMaps(dir_.path());
    ASSERT_TRUE(created) << created.error().message;
  }

  // ApplyFileRules is called with FileProtectMapLock held, and the lock lasts until its result is
  // returned. Policies are compiled against the built-in policy each time, so even an empty list
  // leaves the five built-in objects.
  Result<void> Apply(const std::vector<PolicyObject>& policies, bool enable = true) {
    std::unique_lock lock(maps_.FileProtectMapLock);
    return ApplyFileRules(CompileFileRules(BuildSelfProtectPolicy(), policies, enable), maps_, reporter_);
  }

  // What the kernel sees: object key -> subject -> value, read from vexa_hips.
  std::map<std::string, std::map<std::string, InnerValue>> Kernel() {
    // A null key asks bpf_map_get_next_key for the first key, and a nonzero return ends the walk.
    // The cursor is a copy of the last key found, kept apart from the buffer that the next call
    // writes to.
    std::map<std::string, std::map<std::string, InnerValue>> seen;
    bpflsm::OuterKeyForFile key{}, next{};
    const void* after = nullptr;
    while (bpf_map_get_next_key(maps_.OuterMapFd(), after, &next) == 0) {
      uint32_t id = 0;
      // Read from user space, an outer map yields the id of the inner map and not a descriptor.
      // The id must be opened first, and UniqueFd closes that descriptor at the end of each round.
      EXPECT_EQ(bpf_map_lookup_elem(maps_.OuterMapFd(), &next, &id), 0);
      UniqueFd inner(bpf_map_get_fd_by_id(id));
      PathKey subject{}, nextSubject{};
      const void* s = nullptr;
      // The entry is made before the inner map is read, so an object with an empty inner map still
      // shows up, with no rules, and can't be mistaken for an absent one.
      auto& rules = seen[std::string(KeyText(next.Path))];
      while (bpf_map_get_next_key(inner.get(), s, &nextSubject) == 0) {
        InnerValue value{};
        EXPECT_EQ(bpf_map_lookup_elem(inner.get(), nextSubject.data(), &value), 0);
        rules[std::string(KeyText(nextSubject))] = value;
        subject = nextSubject;
        s = &subject;
      }
      key = next;
      after = &key;
    }
    return seen;
  }

  // Tells whether an object still has the same inner map: equal ids mean that it was kept,
  // different ids that it was replaced. 0 stands for an absent object, as the kernel numbers its
  // maps from 1.
  uint32_t InnerId(std::string_view object) {
    auto key = ObjectKey(object);
    uint32_t id = 0;
    return bpf_map_lookup_elem(maps_.OuterMapFd(), &key, &id) == 0 ? id : 0;
  }

  // Members are destroyed in reverse order, so the directory outlives the maps that were created
  // under its path.
  testing::ScratchDir dir_;
  RuleMaps maps_;
  CaptureReporter reporter_;
};

// The first application sets VER of "global" to 1 and leaves it at 0 for the other subjects, whose
// rows equal the compiled ones. In the kernel the object key has lost its trailing slash,
// "/etc/app/" becoming "/etc/app". The seven objects are the five built-in ones and the two of the
// example.
TEST_F(ApplyRules, WorkedExampleReachesTheKernelAndVersionsCountUpdates) {
  ASSERT_TRUE(Apply({WorkedExample()}));
  auto kernel = Kernel();
  ASSERT_EQ(kernel.size(), 7u);
  EXPECT_EQ(kernel["/etc/app"], (std::map<std::string, InnerValue>{{"/usr/bin/cat", {0, 1, 0x06}},
                                                                   {"global", {1, 1, 0x06}}}));
  EXPECT_EQ(kernel["/usr/bin/nc"],
            (std::map<std::string, InnerValue>{{"all", {0, 0, 0x9E}}, {"global", {1, 2, 0x9E}}}));
  EXPECT_EQ(kernel["/opt/Vexa/bin"],
            (std::map<std::string, InnerValue>{{"all", {0, 0, 0x25}}, {"global", {1, 1, 0x25}}}));
  // The cache keeps the uncut object path.
  EXPECT_TRUE(maps_.FileFileCacheMap.contains(InnerKey{MakePathKey("/etc/app/"), MakePathKey("global")}));

  // The same set again: the same inner maps, only "global" moves on.
  const uint32_t before = InnerId("/etc/app");
  ASSERT_TRUE(Apply({WorkedExample()}));
  EXPECT_EQ(InnerId("/etc/app"), before) << "an unchanged object keeps its inner map";
  kernel = Kernel();
  EXPECT_EQ(kernel["/etc/app"]["global"].VER, 2u);
  EXPECT_EQ(kernel["/etc/app"]["/usr/bin/cat"].VER, 0u);
  // The built-in objects are counted like the others: their version also rises with each
  // application, changed or not.
  EXPECT_EQ(kernel["/opt/Vexa/log"]["global"].VER, 2u);
}

// Follows one object through its whole life: changed, removed and added again. Its version
// survives a new inner map, going from 1 to 2, but not the removal of the object, after which it
// starts at 1.
TEST_F(ApplyRules, ChangedObjectsGetANewInnerMapAndLeftObjectsGo) {
  VexaFileHostSecurityPolicy two = WorkedExample();
  two.MatchPaths[0].FromSource.push_back({"/usr/bin/vim"});
  ASSERT_TRUE(Apply({two}));
  const uint32_t before = InnerId("/etc/app");

  // One subject less: the object's rules are rebuilt whole; the version goes on.
  ASSERT_TRUE(Apply({WorkedExample()}));
  EXPECT_NE(InnerId("/etc/app"), before);
  auto kernel = Kernel();
  EXPECT_EQ(kernel["/etc/app"], (std::map<std::string, InnerValue>{{"/usr/bin/cat", {0, 1, 0x06}},
                                                                   {"global", {2, 1, 0x06}}}));

  // The object leaves: its key and its cached pairs go; the built-in stays.
  ASSERT_TRUE(Apply({}));
  kernel = Kernel();
  EXPECT_FALSE(kernel.contains("/etc/app"));
  EXPECT_FALSE(kernel.contains("/usr/bin/nc"));
  EXPECT_EQ(kernel.size(), 5u);
  // The cache must lose the pairs of a removed object together with the kernel. Were they left
  // behind, the object would not count as new when it returns.
  for (const auto& [key, value] : maps_.FileFileCacheMap) EXPECT_TRUE(KeyText(key.Path).starts_with("/opt/Vexa/"));

  // Back again: counted from 1, as a new object.
  ASSERT_TRUE(Apply({WorkedExample()}));
  EXPECT_EQ(Kernel()["/etc/app"]["global"].VER, 1u);
}

// 252 objects and the five built-in ones are 257, one too many. The refusal has to come before the
// first change: the kernel's rows, their versions included, and the cache must both equal their
// earlier state.
TEST_F(ApplyRules, ASetThatDoesNotFitChangesNothing) {
  ASSERT_TRUE(Apply({WorkedExample()}));
  const auto before = Kernel();
  const auto cache = maps_.FileFileCacheMap;
  VexaFileHostSecurityPolicy big;
  for (int i = 0; i < 252; ++i) big.MatchPaths.push_back({"/o/" + std::to_string(i), "r"});
  auto applied = Apply({big});
  ASSERT_FALSE(applied);
  EXPECT_EQ(Kernel(), before);
  EXPECT_EQ(maps_.FileFileCacheMap, cache);
}

// Each set fills the outer map exactly, 251 + 5 = 256, and the two share only the built-in
// objects. The new objects therefore find no free place until old ones have gone, and the
// replacement must still succeed.
TEST_F(ApplyRules, AWholeNewSetReplacesAFullMap) {
  auto set = [](std::string_view prefix) {
    VexaFileHostSecurityPolicy p;
    for (int i = 0; i < 251; ++i) p.MatchPaths.push_back({std::string(prefix) + std::to_string(i), "r"});
    return p;
  };
  ASSERT_TRUE(Apply({set("/a/")}));
  auto applied = Apply({set("/b/")});
  ASSERT_TRUE(applied) << applied.error().message;
  auto kernel = Kernel();
  EXPECT_EQ(kernel.size(), 256u);
  EXPECT_TRUE(kernel.contains("/b/250"));
  EXPECT_FALSE(kernel.contains("/a/0"));
}

// The kernel's view while rule sets are replaced: a reader that keeps looking
// up protected objects never finds one without rules.
TEST_F(ApplyRules, ObjectsNeverLoseTheirRulesWhileASetIsReplaced) {
  VexaFileHostSecurityPolicy a = WorkedExample();
  VexaFileHostSecurityPolicy b = WorkedExample();
  b.MatchPaths[0].FromSource = {{"/usr/bin/less"}};  // changes the object's subjects every time
  ASSERT_TRUE(Apply({a}));

  // The reader counts its completed lookups as well as the failed ones, because zero missing
  // objects would prove nothing if it had never looked.
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::atomic<int> looks{0};
  std::thread reader([&] {
    const auto key = ObjectKey("/etc/app");
    const PathKey global = MakePathKey("global");
    // The reader takes no lock, like a kernel program that runs while user space changes the maps.
    // A lookup counts as missing if either the outer key or the "global" row can't be found.
    while (!stop.load()) {
      uint32_t id = 0;
      InnerValue value{};
      UniqueFd inner;
      bool found = bpf_map_lookup_elem(maps_.OuterMapFd(), &key, &id) == 0;
      if (found) {
        inner = UniqueFd(bpf_map_get_fd_by_id(id));
        // An inner map replaced meanwhile is gone; the kernel, which holds a
        // reference during its lookup, never sees that.
        if (!inner) continue;
        found = bpf_map_lookup_elem(inner.get(), global.data(), &value) == 0;
      }
      if (!found) ++missing;
      ++looks;
    }
  });
  // Set a is already in place, so round 0 applies b and each round differs from the one before it.
  // Every application thus has to replace the inner map of /etc/app.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Apply({i % 2 ? a : b}));
  // The flag must be set before the join, or the reader's loop would not end. After the join the
  // counters no longer change.
  stop = true;
  reader.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

// An event id without a known operation, here 9, is still logged, with an empty operation. Blanks
// are taken out of the path: "/etc/app/a b" is logged as "/etc/app/ab".
TEST(FileEventRecord, DecodesIntoALogLine) {
  struct Case {
    uint32_t eventId;
    uint32_t decision;
    std::string path;
    std::string operation;
    std::string action;
    std::string logged;
  } cases[] = {
      {7, VEXA_DECISION_BLOCK, "/etc/app/a b", "move or rename", "Block", "/etc/app/ab"},
      {9, VEXA_DECISION_MONITOR, "/etc/app/x", "", "Monitor", "/etc/app/x"},
      {1, VEXA_DECISION_MONITOR, "/etc/app/x", "read", "Monitor", "/etc/app/x"},
      {2, VEXA_DECISION_BLOCK, "/etc/app/x", "write", "Block", "/etc/app/x"},
  };
  for (const auto& c : cases) {
    bpflsm::Events event;
    event.PID = 42;
    event.PPID = 1;
    event.UID = 0;
    event.EventID = c.eventId;
    event.Decision = c.decision;
    bpflsm::CopyText(event.Path, c.path);
    bpflsm::CopyText(event.Source, "/usr/bin/cat");
    SecLog log;
    // The event is handed over as plain bytes with its exact size, the way a record comes from the
    // ring buffer.
    ASSERT_TRUE(DecodeFileEvent({reinterpret_cast<const uint8_t*>(&event), sizeof(event)}, log));
    EXPECT_EQ(log.Operation, c.operation);
    EXPECT_EQ(log.Action, c.action);
    EXPECT_EQ(log.Path, c.logged);
    EXPECT_EQ(log.Source, "/usr/bin/cat");
    EXPECT_EQ(log.User, "root");
    EXPECT_EQ(log.PID, 42u);
    // The time is that of the decoding, so only the length of its format can be checked, 19
    // characters.
    EXPECT_EQ(log.Time.size(), std::string("2024-03-07 09:05:01").size());
  }
  // One byte less than an event must already be refused.
  std::vector<uint8_t> shortRecord(sizeof(bpflsm::Events) - 1);
  SecLog log;
  EXPECT_FALSE(DecodeFileEvent(shortRecord, log));
}

// A directory matches itself and what lies below it, but not a name that merely starts the same:
// /opt/Vexa/bin is filtered out and /opt/Vexa/binaries/x is not. Of the policy directory only
// .cache counts, so events on baseline.yaml are still logged.
TEST(FileEventRecord, OnlyTheAgentsOwnDirectoriesAreFilteredOut) {
  struct Case {
    std::string_view path;
    bool self;
  } cases[] = {{"/opt/Vexa/log/access_control.log", true}, {"/opt/Vexa/bin", true},
               {"/opt/Vexa/policy/.cache/a.yaml", true},   {"/opt/Vexa/binaries/x", false},
               {"/opt/Vexa/logs", false},                  {"/opt/Vexa/policy/baseline.yaml", false},
               {"/opt/Vexa", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSelfPath(c.path), c.self) << c.path;
}

// /srv/data/secret/x lies under both objects and gets the name of the longer one. Matching goes by
// whole path components, so /srv/data/secretive falls back to "outer". An object written with a
// trailing slash also covers the directory itself, and paths of the built-in policy give an empty
// name.
TEST(FileEventRecord, NamesThePolicyOfTheDeepestProtectedObject) {
  VexaFileHostSecurityPolicy outer;
  outer.Name = "outer";
  outer.MatchPaths.push_back({"/srv/data/", "r"});
  outer.MatchProcessBlack.push_back({"/usr/bin/nc"});
  VexaFileHostSecurityPolicy inner;
  inner.Name = "inner";
  inner.MatchPaths.push_back({"/srv/data/secret", "r"});
  const auto names = PolicyNamesOf({outer, inner}, true);
  struct Case {
    std::string_view path;
    std::string_view name;
  } cases[] = {{"/srv/data/a", "outer"},         {"/srv/data", "outer"},   {"/srv/data/secret/x", "inner"},
               {"/srv/data/secretive", "outer"}, {"/usr/bin/nc", "outer"}, {"/srv/other", ""},
               {"/opt/Vexa/conf/x", ""}};
  for (const auto& c : cases) EXPECT_EQ(PolicyNameFor(names, c.path), c.name) << c.path;
  EXPECT_TRUE(PolicyNamesOf({outer}, false).empty()) << "with file protection off no stored policy applies";
}

// A sink that keeps the lines.
class KeepLines final : public SecLogSink {
 public:
  // The lock covers lines pushed from a thread other than the test's own. The test reads them
  // without it, but only after WaitIdle.
  void PushSecLog(const SecLog& log, std::string_view module) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(module) + " " + SecLogJson(log));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// With -1 for both arguments the records come from Enqueue alone, which makes the counts exact:
// four read, of which one is filtered, one malformed and two written.
TEST(FileEventReader, WritesEveryEventButTheAgentsOwnAndReportsMalformedRecords) {
  CaptureReporter reporter;
  KeepLines sink;
  FileProtectModule module(reporter, {});
  ASSERT_TRUE(module.StartReader(-1, -1, reporter, sink));
  // The event is copied into a vector of bytes that the queue can own, since the local struct is
  // gone when the lambda returns. Its UID stays at the default, which the expected line shows as
  // user root.
  auto record = [](std::string_view path) {
    bpflsm::Events event;
    event.EventID = 2;
    event.Decision = VEXA_DECISION_BLOCK;
    bpflsm::CopyText(event.Path, path);
    bpflsm::CopyText(event.Source, "/usr/bin/vim");
    std::vector<uint8_t> bytes(sizeof(event));
    std::memcpy(bytes.data(), &event, sizeof(event));
    return bytes;
  };
  module.Reader()->Enqueue(record("/etc/app/a"));
  module.Reader()->Enqueue(record("/opt/Vexa/log/access_control.log"));
  module.Reader()->Enqueue(std::vector<uint8_t>(547));
  module.Reader()->Enqueue(record("/opt/Vexa/binaries/b"));
  // Records may still be waiting in the queue, so the lines and counts are stable only after this
  // call.
  module.WaitIdle();
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_NE(sink.lines[0].find("access_control {\"time\":"), std::string::npos);
  EXPECT_NE(sink.lines[0].find("\"action\":\"Block\",\"source\":\"/usr/bin/vim\",\"path\":\"/etc/app/a\","
                               "\"operation\":\"write\",\"user\":\"root\""),
            std::string::npos)
      << sink.lines[0];
  EXPECT_NE(sink.lines[1].find("/opt/Vexa/binaries/b"), std::string::npos);
  EventCounts counts = module.Counts();
  EXPECT_EQ(counts.Read, 4u);
  EXPECT_EQ(counts.Written, 2u);
  EXPECT_EQ(counts.Filtered, 1u);
  EXPECT_EQ(counts.Malformed, 1u);
  // The totals are looked for after the stop. The filtered event is not among the dropped ones in
  // the message: 4 read less 2 written leaves 2, of which only 1 is reported as malformed.
  module.StopReceiveLog();
  EXPECT_TRUE(reporter.Has(runlog::Level::Info,
                           "parsing ring buff event:a record of 547 bytes is shorter than the 552 of an event"));
  EXPECT_TRUE(reporter.Has(runlog::Level::Warn,
                           "access_control events dropped: 1 malformed, 0 not taken by the kernel's ring buffer "
                           "(4 read, 2 written)"));
}

}  // namespace
}  // namespace vexa
