// The rule maps against the host kernel's real maps: vexa_hips with its
// inner-map template, pinning, inner-map installation, the key filter,
// stale pins and ResolveConflicts.
#include "enforcer/bpflsm/rule_maps.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bpf_fixture.h"

namespace vexa::bpflsm {
namespace {

using vexa::testing::PrivateMounts;
using vexa::testing::ScratchDir;

// Checks the rule maps by what the kernel holds: the tests change rules through RuleMaps, then
// read the outer map, the inner maps, the generation and the key filter back with direct BPF
// calls. The fixture gives each test its own directory and RuleMaps object, and each of its tests
// has CreateRuleMaps succeed before it installs anything. Maps are keyed by ObjectKey, which cuts
// a trailing slash, while the rule tables given to ResolveConflicts keep the path uncut. Maps are
// compared by kernel id through InfoOf, because two descriptors of one map have different numbers.
// The last two tests need no fixture.
bpf_map_info InfoOf(int fd) {
  bpf_map_info info{};
  uint32_t len = sizeof(info);
  EXPECT_EQ(bpf_obj_get_info_by_fd(fd, &info, &len), 0);
  return info;
}

// The inner map that vexa_hips holds for `key`, opened by its id.
UniqueFd InnerFromOuter(int outerFd, const OuterKeyForFile& key) {
  // From user space, a lookup in a map of maps gives the id of the inner map, not a descriptor,
  // which is why the outer value is 4 bytes. The id is then turned into a new descriptor that the
  // caller owns. A missing key gives an empty UniqueFd.
  uint32_t id = 0;
  if (bpf_map_lookup_elem(outerFd, &key, &id) != 0) return UniqueFd();
  return UniqueFd(bpf_map_get_fd_by_id(id));
}

class RuleMapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private namespace has to come first, since CreateRuleMaps may mount a BPF file system on
    // the directory. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(PrivateMounts());
    ASSERT_FALSE(dir_.path().empty());
  }

  // A filled inner map installed under `object`.
  void Install(std::string_view object, std::initializer_list<std::pair<std::string_view, InnerValue>> subjects) {
    auto inner = maps_.NewInnerMap();
    ASSERT_TRUE(inner) << inner.error().message;
    // All subjects are written before the map is installed, so the outer map does not expose a
    // half-filled rule set. A failed assertion leaves only Install, not the calling test.
    for (const auto& [subject, value] : subjects) {
      ASSERT_TRUE(maps_.WriteSubject(ObjectKey(object), inner->get(), MakePathKey(subject), value));
    }
    auto installed = maps_.InstallInnerMap(ObjectKey(object), std::move(*inner));
    ASSERT_TRUE(installed) << installed.error().message;
  }

  // Declared before maps_, so it is destroyed after it: the rule maps are gone before the
  // directory is unmounted and removed.
  ScratchDir dir_;
  RuleMaps maps_;
};

TEST_F(RuleMapsTest, CreatesPinnedOuterMapOfTheTemplateShapeOnAFreshBpfFs) {
  // Rules out a BPF file system that was there before, so that the check after the call shows a
  // mount made by CreateRuleMaps.
  ASSERT_FALSE(IsBpfFs(dir_.path()));
  auto created = maps_.CreateRuleMaps(dir_.path());
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(IsBpfFs(dir_.path())) << "a BPF file system is mounted where there was none";

  // Opening the pin gives a second, independent descriptor, so the shape is read from what is
  // really in the file system.
  UniqueFd pinned(bpf_obj_get((dir_.path() + "/vexa_hips").c_str()));
  ASSERT_TRUE(pinned);
  bpf_map_info outer = InfoOf(pinned.get());
  EXPECT_EQ(outer.type, BPF_MAP_TYPE_HASH_OF_MAPS);
  EXPECT_EQ(outer.key_size, 256u);
  EXPECT_EQ(outer.value_size, 4u);
  EXPECT_EQ(outer.max_entries, 256u);
  EXPECT_STREQ(outer.name, "vexa_hips");
  EXPECT_EQ(outer.id, InfoOf(maps_.OuterMapFd()).id) << "the pin is the map the enforcer holds";

  const InnerValue global{3, DENY_BLOCK, RULE_READ | RULE_WRITE};
  Install("/etc/app/", {{"global", global}});
  UniqueFd inner = InnerFromOuter(pinned.get(), ObjectKey("/etc/app"));
  ASSERT_TRUE(inner) << "the object key is the path without its trailing slash";
  bpf_map_info shape = InfoOf(inner.get());
  EXPECT_EQ(shape.type, BPF_MAP_TYPE_HASH);
  EXPECT_EQ(shape.key_size, 256u);
  EXPECT_EQ(shape.value_size, 6u);
  EXPECT_EQ(shape.max_entries, 256u);
  InnerValue read{};
  PathKey subject = MakePathKey("global");
  ASSERT_EQ(bpf_map_lookup_elem(inner.get(), subject.data(), &read), 0);
  EXPECT_EQ(read, global);
}

TEST_F(RuleMapsTest, OuterMapRefusesInnerMapsOfAnotherShape) {
  ASSERT_TRUE(maps_.CreateRuleMaps(dir_.path()));
  // Each entry departs in one property from the template, a plain hash with 256-byte keys, 6-byte
  // values and 256 entries.
  const MapShape wrong[] = {
      {BPF_MAP_TYPE_HASH, "", 256, 8, 256},   // 8-byte values
      {BPF_MAP_TYPE_HASH, "", 128, 6, 256},   // short keys
      {BPF_MAP_TYPE_LRU_HASH, "", 256, 6, 256},
  };
  for (const auto& shape : wrong) {
    SCOPED_TRACE(::testing::Message() << "type " << shape.Type << " key " << shape.KeySize << " value " << shape.ValueSize
                                      << " entries " << shape.MaxEntries);
    auto inner = CreateMap(shape);
    // The map itself must be valid, so that the refusal below comes from the installation and not
    // from the creation.
    ASSERT_TRUE(inner) << inner.error().message;
    EXPECT_FALSE(maps_.InstallInnerMap(ObjectKey("/srv/x"), std::move(*inner)));
    // A refused map must not leave its object marked as present.
    EXPECT_FALSE(maps_.ObjectPresent(ObjectKey("/srv/x")));
  }
}

TEST_F(RuleMapsTest, ReplacingAndDeletingObjects) {
  ASSERT_TRUE(maps_.CreateRuleMaps(dir_.path()));
  const OuterKeyForFile key = ObjectKey("/etc/app");
  Install("/etc/app", {{"/usr/bin/cat", {0, 0, RULE_READ}}, {"global", {1, DENY_BLOCK, RULE_READ}}});
  // The trailing slash is cut, so this lands on the same key as the line before.
  Install("/etc/app/", {{"/usr/bin/vim", {0, 0, RULE_WRITE}}, {"global", {2, DENY_MON, RULE_WRITE}}});

  // The second installation replaced the whole rule set of the object.
  UniqueFd inner = InnerFromOuter(maps_.OuterMapFd(), key);
  ASSERT_TRUE(inner);
  // The user-space table must have moved on to the new inner map as well, not kept the replaced
  // one.
  EXPECT_EQ(InfoOf(inner.get()).id, InfoOf(maps_.InnerMapFd(key)).id);
  InnerValue value{};
  PathKey cat = MakePathKey("/usr/bin/cat");
  PathKey vim = MakePathKey("/usr/bin/vim");
  PathKey global = MakePathKey("global");
  // Only the first set had this subject, so finding it would mean that the sets were merged.
  EXPECT_NE(bpf_map_lookup_elem(inner.get(), cat.data(), &value), 0);
  ASSERT_EQ(bpf_map_lookup_elem(inner.get(), vim.data(), &value), 0);
  EXPECT_EQ(value, (InnerValue{0, 0, RULE_WRITE}));
  ASSERT_EQ(bpf_map_lookup_elem(inner.get(), global.data(), &value), 0);
  EXPECT_EQ(value.VER, 2u);
  EXPECT_TRUE(maps_.ObjectPresent(key));

  auto removed = maps_.RemoveObject(key);
  ASSERT_TRUE(removed);
  // The result has two levels: whether the call worked, and whether the object was there. Removing
  // it again below succeeds with false and is no error.
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(maps_.ObjectPresent(key)) << "present needs the key in vexa_hips, not only the user-space table";
  removed = maps_.RemoveObject(key);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

// The rules generation as the kernel programs read it.
uint64_t KernelRulesGen(const RuleMaps& maps) {
  // The generation is the single value at index 0. If the lookup fails, the test is marked failed
  // and 0 is returned.
  uint32_t zero = 0;
  uint64_t gen = 0;
  EXPECT_EQ(bpf_map_lookup_elem(maps.RulesGenFd(), &zero, &gen), 0);
  return gen;
}

// The kernel keeps a verdict only while the generation stays: every change
// of what it reads must raise it, also a change that fails half-way.
TEST_F(RuleMapsTest, EveryChangeOfTheRulesRaisesTheGeneration) {
  ASSERT_TRUE(maps_.CreateRuleMaps(dir_.path()));
  bpf_map_info info = InfoOf(maps_.RulesGenFd());
  // This flag is what allows the map's memory to be mapped into user space with mmap.
  EXPECT_EQ(info.map_flags & BPF_F_MMAPABLE, static_cast<uint32_t>(BPF_F_MMAPABLE));
  Install("/etc/app", {{"global", {1, DENY_BLOCK, RULE_READ}}});
  const OuterKeyForFile app = ObjectKey("/etc/app");
  // The steps depend on their order: "remove" takes out the /srv/a of "install", and "batch
  // remove" the /srv/b of "batch install". The write step needs the /etc/app installed above.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"install", [&] { Install("/srv/a", {{"global", {1, DENY_BLOCK, RULE_READ}}}); }},
      {"write into an installed rule map",
       [&] {
         ASSERT_TRUE(maps_.WriteSubject(app, maps_.InnerMapFd(app), MakePathKey("/usr/bin/cat"), {0, 0, RULE_READ}));
       }},
      {"batch install",
       [&] {
         std::vector<std::pair<OuterKeyForFile, UniqueFd>> inners;
         auto inner = maps_.NewInnerMap();
         ASSERT_TRUE(inner);
         inners.emplace_back(ObjectKey("/srv/b"), std::move(*inner));
         ASSERT_TRUE(maps_.InstallInnerMaps(std::move(inners)));
       }},
      {"failed install", [&] {
         // Values of 8 bytes do not fit the template, so the installation fails, yet the
         // generation still has to rise.
         auto wrong = CreateMap({BPF_MAP_TYPE_HASH, "", 256, 8, 256});
         ASSERT_TRUE(wrong);
         EXPECT_FALSE(maps_.InstallInnerMap(ObjectKey("/srv/x"), std::move(*wrong)));
       }},
      {"remove", [&] { ASSERT_TRUE(maps_.RemoveObject(ObjectKey("/srv/a"))); }},
      {"batch remove", [&] { ASSERT_TRUE(maps_.RemoveObjects({ObjectKey("/srv/b")})); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    // Read again for each step, so that a rise made by an earlier step cannot hide one that raises
    // nothing.
    const uint64_t before = KernelRulesGen(maps_);
    step();
    // Only a rise is required, not a rise by one, as a step may raise the generation more than
    // once.
    EXPECT_GT(KernelRulesGen(maps_), before);
    // The number RuleMaps reports to user space must agree with the one in the map.
    EXPECT_EQ(maps_.RulesGen(), KernelRulesGen(maps_));
  }
}

// The key filter the kernel programs read.
hips_key_filter KernelFilter(const RuleMaps& maps) {
  hips_key_filter bits{};
  const uint32_t zero = 0;
  EXPECT_EQ(bpf_map_lookup_elem(maps.KeyFilterFd(), &zero, &bits), 0);
  return bits;
}

// The filter that has exactly the bits of `keys`, and the "all" bits of `withAll`.
hips_key_filter FilterOf(std::initializer_list<std::string> keys, std::initializer_list<std::string> withAll = {}) {
  // The expected bits come from MarkKey and KeyFilterBit of RuleMaps itself, so the comparison
  // tests which keys are marked, not how a key is turned into bits.
  hips_key_filter bits{};
  for (const auto& key : keys) RuleMaps::MarkKey(bits, ObjectKey(key));
  for (const auto& key : withAll) {
    const uint32_t bit = RuleMaps::KeyFilterBit(ObjectKey(key));
    // The bits lie in 64-bit words: bit 70 would be bit 6 of word 1. Setting with OR makes it
    // harmless when two keys share a bit.
    bits.all[bit / 64] |= __u64{1} << (bit % 64);
  }
  return bits;
}

// Comparing all bytes makes one surplus bit fail as well as a missing one.
bool SameFilter(const hips_key_filter& a, const hips_key_filter& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

TEST_F(RuleMapsTest, KeyFilterHasTheBitsOfExactlyThePresentKeys) {
  ASSERT_TRUE(maps_.CreateRuleMaps(dir_.path()));
  EXPECT_TRUE(SameFilter(KernelFilter(maps_), FilterOf({}))) << "a new filter lets no key through";

  // Keys on both sides of the eight characters the filter reads, the
  // longest text and a key of 256 bytes without a NUL.
  const std::string k255 = "/" + std::string(254, 'k');
  const std::string k256 = "/" + std::string(299, 'l');
  Install("/a", {{"all", {}}});
  // A subject that merely ends in "all" must not count; the whole name has to match.
  Install("/etc/ap", {{"/usr/bin/all", {}}});
  Install("/etc/app", {{"all", {}}, {"global", {1, DENY_BLOCK, RULE_READ}}});
  // An object without any subject is still a present key and needs its bits.
  Install("/etc/apps", {});
  Install(k255, {});
  Install(k256, {});
  EXPECT_TRUE(SameFilter(KernelFilter(maps_),
                         FilterOf({"/a", "/etc/ap", "/etc/app", "/etc/apps", k255, k256}, {"/a", "/etc/app"})))
      << "only maps with an \"all\" entry have the \"all\" bit";

  const auto apps = ObjectKey("/etc/apps");
  // The value is all zero: what sets the "all" bit is that the entry exists, not what it permits.
  ASSERT_TRUE(maps_.WriteSubject(apps, maps_.InnerMapFd(apps), MakePathKey("all"), {}));
  EXPECT_TRUE(SameFilter(KernelFilter(maps_), FilterOf({"/a", "/etc/ap", "/etc/app", "/etc/apps", k255, k256},
                                                       {"/a", "/etc/app", "/etc/apps"})))
      << "\"all\" written into an installed map";

  // "/etc/app" and "/etc/apps" agree in their first eight characters, so this removal must not
  // take away bits that the remaining key still needs.
  auto removed = maps_.RemoveObject(ObjectKey("/etc/app"));
  ASSERT_TRUE(removed && *removed);
  EXPECT_TRUE(SameFilter(KernelFilter(maps_),
                         FilterOf({"/a", "/etc/ap", "/etc/apps", k255, k256}, {"/a", "/etc/apps"})))
      << "a removal clears the bits no remaining key or entry needs";

  RuleTable cache = {{InnerKey{MakePathKey("/a"), MakePathKey("all")}, {}}};
  // The new rules are empty, so the one cached pair has vanished and /a is dropped. The other
  // objects are not in the cache and stay installed.
  maps_.ResolveConflicts(RuleTable{}, cache);
  EXPECT_TRUE(SameFilter(KernelFilter(maps_), FilterOf({"/etc/ap", "/etc/apps", k255, k256}, {"/etc/apps"})))
      << "objects dropped for conflicts leave the filter too";
}

TEST_F(RuleMapsTest, APinLeftByAnEarlierRunIsReplacedByAnEmptyMap) {
  ASSERT_TRUE(EnsureBpfFs(dir_.path()));
  const std::string pin = dir_.path() + "/vexa_hips";
  uint32_t oldId = 0;
  {
    RuleMaps earlier;
    ASSERT_TRUE(earlier.CreateRuleMaps(dir_.path()));
    auto inner = earlier.NewInnerMap();
    ASSERT_TRUE(inner);
    ASSERT_TRUE(earlier.InstallInnerMap(ObjectKey("/etc/old"), std::move(*inner)));
    // The id is kept as a number because the descriptor closes with this scope.
    oldId = InfoOf(earlier.OuterMapFd()).id;
    // The earlier run ends without unpinning, as a crashed agent would.
  }
  // The pin keeps the old map alive although its RuleMaps object is gone, so the next creation
  // really meets a map that holds /etc/old.
  ASSERT_TRUE(PathExists(pin));

  ASSERT_TRUE(maps_.CreateRuleMaps(dir_.path()));
  UniqueFd pinned(bpf_obj_get(pin.c_str()));
  ASSERT_TRUE(pinned);
  EXPECT_NE(InfoOf(pinned.get()).id, oldId);
  OuterKeyForFile first{};
  EXPECT_NE(bpf_map_get_next_key(pinned.get(), nullptr, &first), 0) << "no rule of the earlier run survives";

  // Closing in the regular way removes the pin, unlike the mere destruction of the earlier object.
  ASSERT_TRUE(maps_.CloseRuleMaps());
  EXPECT_FALSE(PathExists(pin));
  EXPECT_FALSE(maps_.RuleMapsReady());
}

TEST_F(RuleMapsTest, ResolveConflictsDropsObjectsOfVanishedPairs) {
  ASSERT_TRUE(maps_.CreateRuleMaps(dir_.path()));
  auto pair = [](std::string_view object, std::string_view subject) {
    return InnerKey{MakePathKey(object), MakePathKey(subject)};
  };
  Install("/etc/app", {{"/usr/bin/cat", {}}, {"global", {1, DENY_BLOCK, RULE_READ}}});
  Install("/var/data", {{"all", {}}, {"global", {1, DENY_BLOCK, RULE_READ}}});
  // The empty path and "/" give the same key, so this is the root object that the cache lists as
  // "/".
  Install("", {{"all", {}}, {"global", {1, DENY_BLOCK, RULE_READ}}});
  // The cached paths keep their trailing slash while the installed keys have lost it, so
  // ResolveConflicts has to convert a path before it can drop the object.
  RuleTable cache = {
      {pair("/etc/app/", "/usr/bin/cat"), {}},
      {pair("/etc/app/", "global"), {1, DENY_BLOCK, RULE_READ}},
      {pair("/var/data", "all"), {}},
      {pair("/var/data", "global"), {1, DENY_BLOCK, RULE_READ}},
      {pair("/", "all"), {}},
  };
  // The new rules lose one subject of /etc/app/ and the root object; /var/data stays.
  RuleTable next = {
      {pair("/etc/app/", "global"), {0, DENY_BLOCK, RULE_READ}},
      {pair("/var/data", "all"), {}},
      {pair("/var/data", "global"), {0, DENY_BLOCK, RULE_READ}},
  };
  maps_.ResolveConflicts(next, cache);

  EXPECT_FALSE(maps_.ObjectPresent(ObjectKey("/etc/app"))) << "the whole inner map goes with the key";
  EXPECT_FALSE(maps_.ObjectPresent(ObjectKey("/"))) << "\"/\" is the empty key";
  EXPECT_TRUE(maps_.ObjectPresent(ObjectKey("/var/data")));
  // Five cached pairs less the two missing from the new rules leave three. One of them is the
  // "global" of /etc/app/, although its inner map went with the object.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.contains(pair("/etc/app/", "/usr/bin/cat")));
  EXPECT_FALSE(cache.contains(pair("/", "all")));
  EXPECT_TRUE(cache.contains(pair("/etc/app/", "global"))) << "pairs still wanted stay cached";
  // The new rules carry 0 here, so the 1 shows that the cached value was not overwritten.
  EXPECT_EQ(cache.at(pair("/var/data", "global")).VER, 1u) << "cached values are left to the caller";
}

TEST(ObjectKeyTest, CutsOneTrailingSlashOfTheFirst256Bytes) {
  const std::string dir255 = "/" + std::string(254, 'd');  // 255 bytes
  const std::string long300 = "/" + std::string(299, 'l');
  const struct {
    std::string path;
    std::string key;
  } cases[] = {
      {"/etc/app/", "/etc/app"},
      {"/etc/app", "/etc/app"},
      {"/etc/app//", "/etc/app/"},
      {"/", ""},
      {"", ""},
      {"relative/", "relative"},
      {dir255 + "/", dir255},                        // the 256th byte is "/"
      {dir255 + "/x", dir255},                       // cut to 256 bytes first, then the "/" goes
      {long300, long300.substr(0, 256)},             // no NUL: all 256 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size() > 40 ? c.path.substr(0, 40) + "..." : c.path);
    OuterKeyForFile key = ObjectKey(c.path);
    EXPECT_EQ(KeyText(key.Path), c.key);
    // The text comparison stops at the first NUL and would miss leftovers behind it. They matter
    // because a hash map compares all 256 bytes of a key.
    EXPECT_EQ(key, OuterKeyForFile{MakePathKey(c.key)}) << "zero-filled behind the text";
  }
}

TEST(PerCpuCounterTest, SumsTheCounterOfEveryProcessor) {
  auto map = CreateMap(MapShape{BPF_MAP_TYPE_PERCPU_ARRAY, "t_counter", sizeof(uint32_t), sizeof(uint64_t), 2});
  ASSERT_TRUE(map) << map.error().message;
  const int cpus = libbpf_num_possible_cpus();
  ASSERT_GT(cpus, 0);
  // For a per-CPU map the kernel copies one 8-byte value for each possible processor, not just for
  // those online; a smaller buffer would be overrun.
  std::vector<uint64_t> values(static_cast<std::size_t>(cpus));
  // Processor i gets i + 1, so a skipped or doubled slot changes the sum. With 4 processors it is
  // 1 + 2 + 3 + 4 = 10, which is 4 * 5 / 2.
  for (int i = 0; i < cpus; ++i) values[static_cast<std::size_t>(i)] = static_cast<uint64_t>(i) + 1;
  const uint32_t one = 1;
  ASSERT_TRUE(MapUpdate(map->get(), &one, values.data()));
  auto sum = SumPerCpuCounter(map->get(), one);
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(*sum, static_cast<uint64_t>(cpus) * (cpus + 1) / 2);
  // Without an index the counter at 0 is summed. It was not written, and array maps start zeroed,
  // so a value here would mean that the indexes were mixed up.
  auto zero = SumPerCpuCounter(map->get());
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  // The map has only the indexes 0 and 1, so 7 must give an error and not a sum of 0.
  EXPECT_FALSE(SumPerCpuCounter(map->get(), 7));
}

}  // namespace
}  // namespace vexa::bpflsm
