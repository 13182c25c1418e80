// The decoy manager against a private tree and real kernel maps: planting,
// the kernel tables, the sweep, the cache file, the limits, the paths it
// refuses, and updates that meet each other or a re-planting walk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "ransom_fixture.h"

namespace vexa::testing {
namespace {

using runlog::Level;
using namespace ransomware;

constexpr const char* kTag = "v7q2k9m4";  // the fallback tag: the tree has no dmidecode

// Directories of the tree that the built-in list names, in planting order.
const std::vector<std::string> kTreeDefaults = {"/home/.vexa", "", "/root/.cache", "/var/tmp", "/usr/bin",
                                                "/opt/Vexa/bin"};

// Tells whether a file was touched between two policy calls. The inode can show a file that was
// removed and made again, the modification time one that was written in place. A chmod moves
// neither, so setting the mode again does not count as a rewrite.
struct Stamp {
  ino_t ino;
  timespec mtime;
  bool operator==(const Stamp& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
Stamp StampOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}

// Adds two things to the tree: the expected decoy paths in planting order, against which the cache
// file is compared as a list, and the check of a finished decoy.
class DecoyManagerTest : public RansomTree {
 protected:
  // Every decoy of the directories, in order.
  std::vector<std::string> DecoysOf(const std::vector<std::string>& dirs) const {
    std::vector<std::string> all;
    for (const auto& dir : dirs) {
      for (auto& p : DecoysIn(dir)) all.push_back(p);
    }
    return all;
  }
  void ExpectDecoy(const std::string& path) const {
    EXPECT_EQ(FileText(path).size(), kDecoySize) << path;
    EXPECT_EQ(ModeOf(path), 0666u) << path;
  }
};

TEST_F(DecoyManagerTest, PlantsTwoDecoysPerDirectoryAndLoadsTheKernelTables) {
  fs::create_directories(root_ + "/srv/data dir");
  fs::create_directories(root_ + "/home/alice");
  ASSERT_TRUE(Apply(RansomPolicy(true, {"/srv/data dir/"}, {"/usr/local/bin/backup"})));

  EXPECT_EQ(module_->BaitFileNames()[0], std::string(".00") + kTag + ".docx");
  EXPECT_EQ(module_->BaitFileNames()[1], std::string(".ZZ") + kTag + ".docx");
  std::vector<std::string> dirs = kTreeDefaults;
  // Planting order is the built-in directories, then the policy's, then the home directories.
  dirs.push_back("/srv/data dir");
  dirs.push_back("/home/alice");
  const std::vector<std::string> expected = DecoysOf(dirs);
  EXPECT_EQ(Listed(), expected) << "the cache file lists the decoys in planting order";
  EXPECT_EQ(ModeOf(root_ + paths::kBaitPathsFile), 0600u) << "only root may change the list of files to delete";
  EXPECT_EQ(ModeOf(root_ + "/home/.vexa"), 0755u);
  EXPECT_EQ(ModeOf(root_ + "/srv/data dir/.00" + kTag + ".docx"), 0666u) << "\"dir/\" is not doubled";
  std::string content;
  for (int i = 0; i < kDecoyRepeats; ++i) content += kDecoyText;
  EXPECT_EQ(FileText(expected.front()), content);
  for (const auto& path : expected) ExpectDecoy(path);
  EXPECT_FALSE(fs::exists(root_ + "/etc/fonts")) << "missing directories are not made";

  // The table is compared whole, so an entry too many fails as well. The value is 2 because this
  // policy does not ask to kill the process. Three of the four white-list programs are not in the
  // policy and come from the module itself.
  EntryTable want;
  for (const auto& path : expected) want[{"wannacry_decoy", path}] = 2;
  for (const char* white : {"/usr/local/bin/backup", "/opt/Vexa/bin/VexaMain", "/usr/bin/userdel",
                            "/usr/libexec/gvfsd-trash"}) {
    want[{"wannacry_white", white}] = 2;
  }
  for (const auto& name : module_->BaitFileNames()) want[{"name", name}] = 2;
  EXPECT_EQ(Entries(), want);

  // Ten entries: two editors, two file tools, and two decoy names with three swap suffixes each (2
  // + 2 + 2 * 3).
  EntryTable release;
  for (const char* app : {"/usr/bin/vim", "/usr/bin/vi"}) release[{"create_release", app}] = 3;
  for (const char* app : {"/usr/bin/mv", "/usr/bin/cp"}) release[{"file_open_release", app}] = 3;
  for (const auto& name : module_->BaitFileNames()) {
    for (const char* suffix : {".swp", ".swo", ".swn"}) release[{"swap_file_name", name + suffix}] = 3;
  }
  EXPECT_EQ(EntriesOf(white_.get()), release) << "exactly the ten release entries";
  // The bait map's keys start at 1 while BaitFileNames starts at 0. The stored text is the name
  // with a dot added, such as ".00v7q2k9m4.docx.", which is the text the bait filter bits are
  // taken from too.
  for (uint32_t i = 1; i <= 2; ++i) {
    RansomKey value;
    ASSERT_TRUE(bpflsm::MapLookup(bait_.get(), &i, &value).value_or(false));
    EXPECT_EQ(bpflsm::KeyText(value.Path), module_->BaitFileNames()[i - 1] + ".");
    EXPECT_EQ(bpflsm::KeyText(value.Type), "name");
  }
  // The kernel looks up only names whose filter bits are set: exactly the decoy and bait names'.
  const uint32_t zero = 0;
  ransom_name_filter filter{};
  ASSERT_TRUE(bpflsm::MapLookup(filter_.get(), &zero, &filter).value_or(false));
  std::set<uint32_t> want_bits, want_baits, bits, baits;
  for (const auto& name : module_->BaitFileNames()) {
    want_bits.insert(bpflsm::RansomNameFilterBit(name));
    want_baits.insert(bpflsm::RansomBaitFilterBit(name + "."));
  }
  // Bit n sits in word n / 64 at position n % 64, so bit 70 is position 6 of word 1. Reading back
  // every position also finds bits set by mistake, and sets make two names that share a bit
  // compare equal.
  for (uint32_t bit = 0; bit < RANSOM_NAME_FILTER_WORDS * 64; ++bit) {
    if ((filter.bits[bit / 64] >> (bit % 64)) & 1) bits.insert(bit);
    if ((filter.baits[bit / 64] >> (bit % 64)) & 1) baits.insert(bit);
  }
  EXPECT_EQ(bits, want_bits);
  EXPECT_EQ(baits, want_baits);
}

TEST_F(DecoyManagerTest, TheSamePolicyTwiceChangesNothing) {
  const auto policy = RansomPolicy(true, {"/var/tmp"}, {"/usr/bin/rsync"});
  ASSERT_TRUE(Apply(policy));
  const EntryTable entries = Entries();
  const auto listed = Listed();
  std::map<std::string, Stamp> stamps;
  for (const auto& path : listed) stamps.emplace(path, StampOf(path));
  runLog_.Clear();

  ASSERT_TRUE(Apply(policy));
  EXPECT_EQ(Entries(), entries);
  EXPECT_EQ(Listed(), listed);
  for (const auto& [path, stamp] : stamps) EXPECT_EQ(StampOf(path), stamp) << path << " was rewritten";
  EXPECT_EQ(runLog_.CountPrefix(Level::Debug, "文件："), 0u) << "no decoy is deleted";
  for (const auto& path : listed) EXPECT_FALSE(runLog_.Has(Level::Info, "填充诱饵文件:" + path)) << path;
}

TEST_F(DecoyManagerTest, ADroppedDirectoryLosesItsDecoysAndTheirLinesOthersStay) {
  fs::create_directories(root_ + "/srv/a");
  fs::create_directories(root_ + "/srv/b");
  ASSERT_TRUE(Apply(RansomPolicy(true, {"/srv/a", "/srv/b"})));
  // The second policy leaves out one of two directories. The files, the cache file and the kernel
  // entries are then checked apart, because a decoy could vanish from one and linger in another.
  ASSERT_TRUE(Apply(RansomPolicy(true, {"/srv/b"})));

  for (const auto& path : DecoysIn("/srv/a")) {
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(runLog_.Has(Level::Debug, "文件：" + path + "删除成功"));
  }
  std::vector<std::string> dirs = kTreeDefaults;
  dirs.push_back("/srv/b");
  EXPECT_EQ(Listed(), DecoysOf(dirs));
  std::map<std::string, uint32_t> want;
  for (const auto& path : DecoysOf(dirs)) {
    want[path] = 2;
    ExpectDecoy(path);
  }
  EXPECT_EQ(DecoyEntries(), want);
}

TEST_F(DecoyManagerTest, KillProcessTurnsEveryEntryFromTwoToOneWithoutTouchingTheFiles) {
  ASSERT_TRUE(Apply(RansomPolicy(true, {}, {"/usr/bin/rsync"})));
  const auto before = Entries();
  std::map<std::string, Stamp> stamps;
  for (const auto& path : Listed()) stamps.emplace(path, StampOf(path));

  // The fourth argument is the kill switch of the policy. It changes the value of the entries that
  // exist, 2 to 1, and the equal stamps show that the files were not planted again.
  ASSERT_TRUE(Apply(RansomPolicy(true, {}, {"/usr/bin/rsync"}, true)));
  ASSERT_FALSE(before.empty());
  EntryTable want;
  for (const auto& [key, value] : before) {
    EXPECT_EQ(value, 2u);
    want[key] = 1;
  }
  EXPECT_EQ(Entries(), want);
  for (const auto& [path, stamp] : stamps) EXPECT_EQ(StampOf(path), stamp);

  ASSERT_TRUE(Apply(RansomPolicy(true, {}, {"/usr/bin/rsync"})));
  EXPECT_EQ(Entries(), before) << "and back to 2";
}

TEST_F(DecoyManagerTest, ADecoyWithContentIsLeftAloneButRecordedAndListed) {
  const std::string decoy = DecoysIn("/var/tmp")[0];
  { std::ofstream(decoy) << "encrypted bytes"; }
  ::chmod(decoy.c_str(), 0600);
  // The other decoy of the directory starts out empty, which is the state that does get filled.
  // The first one has content and keeps it, yet its mode is widened from 0600 to 0666.
  const std::string empty = DecoysIn("/var/tmp")[1];
  { std::ofstream{empty}; }

  ASSERT_TRUE(Apply(RansomPolicy(true)));
  EXPECT_EQ(FileText(decoy), "encrypted bytes");
  EXPECT_EQ(ModeOf(decoy), 0666u);
  EXPECT_EQ(DecoyEntries().count(decoy), 1u);
  const auto listed = Listed();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), decoy), 1);
  ExpectDecoy(empty);
  EXPECT_TRUE(runLog_.Has(Level::Info, "填充诱饵文件:" + empty));
  EXPECT_FALSE(runLog_.Has(Level::Info, "填充诱饵文件:" + decoy));
}

TEST_F(DecoyManagerTest, OnlyTheFirstHundredDirectoriesAndWhiteListEntriesCount) {
  std::vector<std::string> dirs, white;
  // Numbers 0 to 100 make 101 entries, so 99 is the last one accepted and 100 the first one left
  // out.
  for (int i = 0; i < 101; ++i) {
    dirs.push_back("/srv/d" + std::to_string(i));
    fs::create_directories(root_ + dirs.back());
    white.push_back("/usr/bin/tool" + std::to_string(i));
  }
  ASSERT_TRUE(Apply(RansomPolicy(true, dirs, white)));
  const auto decoys = DecoyEntries();
  const auto entries = Entries();
  for (int i : {0, 99}) {
    EXPECT_EQ(decoys.count(DecoysIn(dirs[i])[1]), 1u) << i;
    EXPECT_EQ(entries.count({"wannacry_white", white[i]}), 1u) << i;
  }
  EXPECT_EQ(decoys.count(DecoysIn(dirs[100])[0]), 0u);
  EXPECT_FALSE(fs::exists(DecoysIn(dirs[100])[0]));
  EXPECT_EQ(entries.count({"wannacry_white", white[100]}), 0u);
  EXPECT_EQ(decoys.size(), 2 * (kTreeDefaults.size() + 100));
}

TEST_F(DecoyManagerTest, OnlyTheFirstFiveHomeDirectoriesByNameGetDecoys) {
  for (const char* user : {"gina", "bob", "carl", "alice", "erin", "dave", "fred"}) {
    fs::create_directories(root_ + "/home/" + user);
  }
  fs::create_directories(root_ + "/srv/elsewhere");
  // The link, the hidden directory and the plain file sort before "alice". If one of them took up
  // a place among the five, "erin" would be left without decoys.
  fs::create_directory_symlink(root_ + "/srv/elsewhere", root_ + "/home/aaa-link");
  fs::create_directories(root_ + "/home/.hidden");
  { std::ofstream(root_ + "/home/aa-file") << "x"; }
  ASSERT_TRUE(Apply(RansomPolicy(true)));

  for (const char* user : {"alice", "bob", "carl", "dave", "erin"}) {
    for (const auto& path : DecoysIn(std::string("/home/") + user)) ExpectDecoy(path);
    EXPECT_TRUE(runLog_.Has(Level::Info, std::string("/home`s sub dir: ") + user));
  }
  for (const char* other : {"fred", "gina", ".hidden", "aaa-link"}) {
    EXPECT_FALSE(fs::exists(DecoysIn(std::string("/home/") + other)[0])) << other;
  }
  EXPECT_EQ(Listed().size(), 2 * (kTreeDefaults.size() + 5));
  EXPECT_EQ(Listed().back(), DecoysIn("/home/erin")[1]) << "home directories come last";
}

TEST_F(DecoyManagerTest, ABlankInsideAPathIsKeptAndSweptUnderTheSameText) {
  fs::create_directories(root_ + "/srv/my docs");
  ASSERT_TRUE(Apply(RansomPolicy(true, {"/srv/my docs"}, {"/opt/my tool/run"})));
  EXPECT_EQ(Entries().count({"wannacry_white", "/opt/my tool/run"}), 1u);
  for (const auto& path : DecoysIn("/srv/my docs")) ExpectDecoy(path);

  // The sweep has to find the entry and the files by the very text they were planted under; a path
  // cut at the blank would leave them behind.
  ASSERT_TRUE(Apply(RansomPolicy(true)));
  EXPECT_EQ(Entries().count({"wannacry_white", "/opt/my tool/run"}), 0u);
  for (const auto& path : DecoysIn("/srv/my docs")) EXPECT_FALSE(fs::exists(path));
}

TEST_F(DecoyManagerTest, ASwitchedOffFirstPolicyOrNoneRemovesEverything) {
  struct Case {
    const char* name;
    std::vector<PolicyObject> policies;
  };
  // In the third case the second policy is switched on and names a directory, yet nothing is
  // planted, because the first one decides.
  const std::vector<Case> cases = {
      {"no policy", {}},
      {"switched off", {PolicyObject{RansomPolicy(false, {"/srv/a"})}}},
      {"first off, second on", {PolicyObject{RansomPolicy(false)}, PolicyObject{RansomPolicy(true, {"/srv/a"})}}},
      {"not a ransomware policy", {PolicyObject{VexaFileHostSecurityPolicy{}}}},
  };
  fs::create_directories(root_ + "/srv/a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Apply(RansomPolicy(true, {"/srv/a"}, {"/usr/bin/rsync"}, true)));
    const auto planted = Listed();
    ASSERT_FALSE(planted.empty());
    ASSERT_TRUE(Apply(c.policies));
    EXPECT_TRUE(Entries().empty());
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(fs::exists(root_ + paths::kBaitPathsFile)) << "the list is emptied, not removed";
    for (const auto& path : planted) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(EntriesOf(white_.get()).size(), 10u) << "release tables stay";
    for (uint32_t i = 1; i <= 2; ++i) {
      RansomKey value;
      EXPECT_TRUE(bpflsm::MapLookup(bait_.get(), &i, &value).value_or(false));
    }
  }
}

TEST_F(DecoyManagerTest, EntriesOfRetiredTypesAreSweptOthersKept) {
  const std::vector<std::pair<std::string, std::string>> swept = {
      {"wannacry_host_usr_dir", "/root"}, {"home_name", ".00old.docx"}, {"name", ".00old.docx"}};
  for (const auto& [type, path] : swept) {
    // Written straight into the map, as entries that Apply did not make in this test. The sweep
    // goes by type: the three types listed here are cleared, while the entry of an unknown type
    // further down is kept.
    RansomKey key = MakeRansomKey(path, type);
    uint32_t value = 1;
    ASSERT_TRUE(bpflsm::MapUpdate(wc_.get(), &key, &value));
  }
  RansomKey other = MakeRansomKey("/x", "something_else");
  uint32_t value = 2;
  ASSERT_TRUE(bpflsm::MapUpdate(wc_.get(), &other, &value));
  ASSERT_TRUE(Apply(RansomPolicy(true)));
  const auto entries = Entries();
  for (const auto& key : swept) EXPECT_EQ(entries.count(key), 0u) << key.first;
  EXPECT_EQ(entries.count({"something_else", "/x"}), 1u);
}

// A start after a run whose decoys went elsewhere: the kernel maps are new,
// only the cache file remembers them.
TEST_F(DecoyManagerTest, DecoysAnEarlierRunListedAreRemovedWhenNoLongerWanted) {
  fs::create_directories(root_ + "/srv/old");
  ASSERT_TRUE(Apply(RansomPolicy(true, {"/srv/old"})));
  const auto old = DecoysIn("/srv/old");
  // The next run: fresh maps and module, the same cache file, one listed
  // decoy already gone.
  ASSERT_TRUE(fs::remove(DecoysIn("/usr/bin")[0]));
  // Running the fixture's setup again replaces maps and module but keeps the tree, so the cache
  // file is the one link to what was planted before.
  SetUp();
  runLog_.Clear();
  ASSERT_TRUE(Apply(RansomPolicy(true)));
  for (const auto& path : old) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(Listed(), DecoysOf(kTreeDefaults));
  ExpectDecoy(DecoysIn("/usr/bin")[0]);
  // An Info record with this prefix would tell of a deletion that failed. The decoy already gone
  // from /usr/bin must not cause one.
  EXPECT_EQ(runLog_.CountPrefix(Level::Info, "文件："), 0u) << "nothing failed";
}

TEST_F(DecoyManagerTest, DirectoriesThatCannotHoldDecoysAreSkipped) {
  { std::ofstream(root_ + "/srv-file") << "x"; }
  // The directory name of 240 characters is legal by itself (the limit for a name is 255 bytes on
  // Linux); the full path is what gets too long for a key.
  const std::string deep = "/srv/" + std::string(240, 'd');
  fs::create_directories(root_ + deep);
  fs::create_directories(root_ + "/srv/a\nb");
  struct Case {
    std::string dir;
    std::string warning;  // prefix of the warning, or "" for none
  };
  const std::vector<Case> cases = {
      {"", ""},                          // plants nothing (and not at the root twice)
      {"relative/dir", "decoy directory relative/dir skipped: not an absolute path"},
      {"/srv-file", "decoy " + root_ + "/srv-file/"},  // its status: ENOTDIR
      {deep, "decoy " + root_ + "/srv/ddd"},          // the path would not fit a key
      {"/srv/a\nb", "decoy " + root_ + "/srv/a\\nb"},    // would split the cache file's line
      {"/srv/missing", ""},                               // fails after its fill record, silently
  };
  std::vector<std::string> dirs;
  for (const auto& c : cases) dirs.push_back(c.dir);
  ASSERT_TRUE(Apply(RansomPolicy(true, dirs)));

  EXPECT_EQ(Listed(), DecoysOf(kTreeDefaults));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    if (!c.warning.empty()) {
      // A relative directory is refused once as a whole. The others are refused at the level of a
      // file, so both decoys give a warning.
      EXPECT_EQ(runLog_.CountPrefix(Level::Warn, c.warning), c.dir == "relative/dir" ? 1u : 2u);
    }
  }
  // The fill record is written before the file is opened, so it is there although the missing
  // directory got no file.
  EXPECT_TRUE(runLog_.Has(Level::Info, "填充诱饵文件:" + DecoysIn("/srv/missing")[0]));
  EXPECT_FALSE(fs::exists(root_ + "/srv/missing"));
  const auto warnings = runLog_.Lines();
  std::size_t count = 0;
  // The comparison adds 0 or 1. Expected are 1 + 3 * 2 = 7: the relative path, then the plain
  // file, the deep path and the path with a line break.
  for (const auto& [level, text] : warnings) count += level == Level::Warn;
  EXPECT_EQ(count, 7u) << "one for the relative directory, two for each other refused one";
}

// An unprivileged user owns their home directory and may put anything at a
// decoy's name before the agent plants there.
TEST_F(DecoyManagerTest, WhatAUserPutsAtADecoysNameIsNeitherFollowedNorChanged) {
  fs::create_directories(root_ + "/home/mallory");
  const auto decoys = DecoysIn("/home/mallory");
  // Two targets, because they would be harmed in different ways: a followed link to the empty file
  // would fill it, and one to the file with content would still change its mode. Both start at
  // 0600 so that a change to 0666 shows.
  const std::string secret = root_ + "/root/.cache/shadow";
  const std::string empty = root_ + "/root/.cache/empty";
  { std::ofstream(secret) << "root:secret"; }
  { std::ofstream{empty}; }
  ::chmod(secret.c_str(), 0600);
  ::chmod(empty.c_str(), 0600);

  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file with content", [&](const std::string& p) { fs::create_symlink(secret, p); }},
      {"link to an empty file", [&](const std::string& p) { fs::create_symlink(empty, p); }},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(root_ + "/root/.cache/new", p); }},
      {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : decoys) fs::remove(p);
    c.plant(decoys[0]);
    runLog_.Clear();
    ASSERT_TRUE(Apply(RansomPolicy(true)));
    EXPECT_EQ(FileText(secret), "root:secret");
    EXPECT_EQ(ModeOf(secret), 0600u);
    EXPECT_EQ(FileText(empty), "");
    EXPECT_EQ(ModeOf(empty), 0600u);
    // Opening the dangling link with a create flag would have made this file.
    EXPECT_FALSE(fs::exists(root_ + "/root/.cache/new"));
    EXPECT_EQ(DecoyEntries().count(decoys[0]), 0u);
    const auto listed = Listed();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), decoys[0]), 0);
    EXPECT_TRUE(runLog_.Has(Level::Warn, "decoy " + decoys[0] + " skipped: not a regular file"));
    ExpectDecoy(decoys[1]);
  }

  // A second name of somebody else's file: left alone, content and mode
  // (an empty one is not filled either).
  for (const auto& target : {secret, empty}) {
    SCOPED_TRACE(target);
    for (const auto& p : decoys) fs::remove(p);
    // A hard link is a regular file, so a check of the file type does not catch it; the number of
    // names the file has does.
    ASSERT_EQ(::link(target.c_str(), decoys[0].c_str()), 0);
    runLog_.Clear();
    ASSERT_TRUE(Apply(RansomPolicy(true)));
    EXPECT_EQ(FileText(secret), "root:secret");
    EXPECT_EQ(FileText(empty), "");
    EXPECT_EQ(ModeOf(target), 0600u);
  }
  // The log is cleared in each round, so this record comes from the last one, with the empty file.
  EXPECT_TRUE(runLog_.Has(Level::Warn, "decoy " + decoys[0] + " skipped: the file has other names"));
  EXPECT_EQ(DecoyEntries().count(decoys[0]), 0u);
  // The same, as a hit's walk finds it after the decoy was replaced.
  for (const auto& p : decoys) fs::remove(p);
  // The decoy must be planted properly first, so that its path is in the kernel table the walk is
  // given; then it is swapped for a second name of the empty file.
  ASSERT_TRUE(Apply(RansomPolicy(true)));
  ASSERT_TRUE(fs::remove(decoys[0]));
  ASSERT_EQ(::link(empty.c_str(), decoys[0].c_str()), 0);
  module_->ReplantAll(wc_.get());
  EXPECT_EQ(FileText(empty), "");
  EXPECT_EQ(ModeOf(empty), 0600u);
}

TEST_F(DecoyManagerTest, AListThatCannotBeWrittenIsReportedAndTheDecoysStillPlanted) {
  // Without its directory the cache file cannot be created. That costs the list alone: the kernel
  // entries and files are still made, and the failure is reported through feeder_.
  fs::remove_all(root_ + "/opt/Vexa/conf");
  ASSERT_TRUE(Apply(RansomPolicy(true)));
  EXPECT_EQ(feeder_.CountPrefix(Level::Info, "create baitFilePath cache file(" + root_ + paths::kBaitPathsFile +
                                                 ")error:"),
            1u);
  EXPECT_EQ(DecoyEntries().size(), 2 * kTreeDefaults.size());
  ExpectDecoy(DecoysIn("/usr/bin")[0]);
}

TEST_F(DecoyManagerTest, WithoutTheKernelMapsNothingIsPlanted) {
  // Default maps stand for a kernel part that was not loaded. The call has to fail before it
  // plants, as the /usr/bin check shows.
  ASSERT_FALSE(module_->ApplyPolicies({PolicyObject{RansomPolicy(true)}}, RansomMaps{}));
  EXPECT_TRUE(feeder_.Has(Level::Error, "ransomware protection is not loaded in the kernel: no decoy is planted"));
  EXPECT_FALSE(fs::exists(DecoysIn("/usr/bin")[0]));
}

// Policy calls that meet: each update is whole, and the files, the kernel
// entries and the list agree at the end.
TEST_F(DecoyManagerTest, UpdatesAtTheSameTimeAreAppliedOneAfterTheOther) {
  for (const char* dir : {"/srv/a", "/srv/b"}) fs::create_directories(root_ + dir);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      // t picks the directory, and t with i the kill switch, so the calls differ in files as well
      // as values. With t = 1 and i = 0 the policy names /srv/a and has the switch off.
      for (int i = 0; i < 15; ++i) {
        (void)Apply(RansomPolicy(true, {t % 2 ? "/srv/a" : "/srv/b"}, {}, (i + t) % 2 == 0));
      }
    });
  }
  for (auto& c : callers) c.join();

  const auto decoys = DecoyEntries();
  const auto listed = Listed();
  // Which update ran last is not known, so the test asks whether files, entries and list agree
  // with one another. Two interleaved updates could leave both 1 and 2 in the table, or decoys in
  // both directories.
  EXPECT_EQ(decoys.size(), listed.size());
  std::set<uint32_t> values;
  for (const auto& [key, value] : Entries()) values.insert(value);
  EXPECT_EQ(values.size(), 1u) << "every entry has the last update's value";
  for (const auto& path : listed) {
    EXPECT_EQ(decoys.count(path), 1u) << path;
    ExpectDecoy(path);
  }
  const bool a = fs::exists(DecoysIn("/srv/a")[0]);
  const bool b = fs::exists(DecoysIn("/srv/b")[0]);
  EXPECT_NE(a, b) << "exactly one update's directory";
}

// A hit's re-planting walk while updates drop a directory: once the last
// update removed it, nothing brings its decoys back.
TEST_F(DecoyManagerTest, ADecoyAnUpdateRemovedIsNotPlantedAgainByAWalk) {
  fs::create_directories(root_ + "/srv/x");
  std::atomic<bool> done{false};
  std::thread walker([&] {
    while (!done.load()) {
      module_->ReplantAll(wc_.get());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The first call plants, the second drops the directory, and the check follows at once while the
  // walker is still running. A walk that started before the drop and wrote afterwards would be
  // caught here.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(Apply(RansomPolicy(true, {"/srv/x"})));
    ASSERT_TRUE(Apply(RansomPolicy(true)));
    for (const auto& path : DecoysIn("/srv/x")) ASSERT_FALSE(fs::exists(path)) << "round " << i;
  }
  done = true;
  walker.join();
  // One more walk after the last update, this time without a race: it must not find the dropped
  // directory in the table.
  module_->ReplantAll(wc_.get());
  for (const auto& path : DecoysIn("/srv/x")) EXPECT_FALSE(fs::exists(path));
}

TEST(MachineTagTest, TakesEightIdentifierCharactersOrTheFixedTag) {
  struct Case {
    std::string output;
    std::string tag;
  };
  // The tag is bytes 26 to 33, counted from 0, which is why 34 bytes are needed: in the first case
  // the last group begins at byte 24 and its first two characters are passed over. Length alone
  // does not decide. The "point fo" case contains a blank and the last case slashes, which would
  // turn a decoy's name into a path, so both fall back to the fixed tag.
  const std::vector<Case> cases = {
      {"4C4C4544-0051-3510-8052-B4C04F4E4D32\n", "C04F4E4D"},
      {"12345678-1234-1234-1234-123456789abc", "3456789a"},  // 36 bytes without a newline
      {"12345678-1234-1234-1234-1234567", "v7q2k9m4"},       // shorter than 34 bytes
      {"", "v7q2k9m4"},                                        // dmidecode failed
      {"# No SMBIOS nor DMI entry point found, sorry.\n", "v7q2k9m4"},  // tag bytes "point fo"
      {"12345678-1234-1234-1234-12/../../x\n", "v7q2k9m4"},
  };
  for (const auto& c : cases) EXPECT_EQ(MachineTagFrom(c.output), c.tag) << c.output;
}

TEST(MachineTagTest, RunsDmidecodeForTheSystemIdentifier) {
  TempDir dir;
  const std::string fake = (dir / "dmidecode").string();
  {
    std::ofstream out(fake);
    // The script fails unless its first two arguments are these, so the tag shows that the right
    // query was made.
    out << "#!/bin/sh\n[ \"$1 $2\" = \"-s system-uuid\" ] || exit 1\necho 4C4C4544-0051-3510-8052-B4C04F4E4D32\n";
  }
  ::chmod(fake.c_str(), 0755);
  EXPECT_EQ(MachineTag(fake), "C04F4E4D");
  EXPECT_EQ(MachineTag((dir / "missing").string()), "v7q2k9m4");
}

}  // namespace
}  // namespace vexa::testing
