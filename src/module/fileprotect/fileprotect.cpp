/*
 * Policies are compiled into a flat table keyed by object and subject path, which ApplyFileRules
 * regroups per object, compares with the cached copy of the last update and writes out as inner
 * maps. CheckRules runs the same compilation and capacity test without touching a map, and
 * ApplyFileRules repeats that test before its first write. In the other direction a reader decodes
 * ring-buffer records into one reused SecLog, filters out the agent's own directories, adds a
 * policy name and pushes the result to the sink. Both directions share names_, a snapshot that is
 * swapped whole under namesMutex_.
 */
#include "module/fileprotect/fileprotect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/common.h"
#include "enforcer/bpflsm/bpf_enforcer.h"

namespace vexa {

using bpflsm::InnerKey;
using bpflsm::InnerValue;
using bpflsm::MakePathKey;
using bpflsm::OuterKeyForFile;
using bpflsm::PathKey;
using bpflsm::RuleTable;

VexaFileHostSecurityPolicy BuildSelfProtectPolicy() {
  VexaFileHostSecurityPolicy policy;
  policy.Action = "Block";
  for (std::string_view path : SelfProtectPaths) {
    FilePathType entry;
    entry.Path = path;
    entry.Mode = "rx";
    entry.Action = "Block";
    policy.MatchPaths.push_back(std::move(entry));
  }
  // "/opt/Vexa/bin" stands in both lists. generateFileProtectionRule handles MatchProcessProtect
  // last, so for that path the "rxk" rule built here replaces the "rx" rule from the loop above.
  for (std::string_view path : SelfProtectProcesses) {
    ProcessProtectType entry;
    entry.Path = path;
    entry.Mode = "rxk";
    entry.Action = "Block";
    policy.MatchProcessProtect.push_back(std::move(entry));
  }
  return policy;
}

namespace {

// The size test comes first because this form of std::equal reads as many characters from b as a
// has. Only A to Z are folded, independent of the locale.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Unknown letters, capitals included, are skipped without an error, and repeated ones change
// nothing: "rrz" gives just RULE_READ. 'k' counts only when withKill is set, which ProcessModeBits
// does and FileModeBits does not.
uint8_t LetterBits(std::string_view mode, bool withKill) {
  uint8_t bits = 0;
  for (char c : mode) {
    switch (c) {
      case 'r': bits |= RULE_READ; break;
      case 'w': bits |= RULE_WRITE; break;
      case 'x': bits |= RULE_EXEC; break;
      case 'd': bits |= RULE_DELETE; break;
      case 'c': bits |= RULE_CREATE; break;
      case 'm': bits |= RULE_MV; break;
      case 'k':
        if (withKill) bits |= RULE_KILL;
        break;
      default: break;
    }
  }
  return bits;
}

// The fixed FILE bits of every MatchProcessBlack rule; RULE_EXEC and RULE_KILL are not named here.
constexpr uint8_t kProcessBlackBits = RULE_WRITE | RULE_READ | RULE_DELETE | RULE_CREATE | RULE_MV;

// Assigns the whole value, so a second rule for the same object and subject replaces the first and
// the bits are not merged: "r" followed by "w" leaves only RULE_WRITE. VER starts at 0 and is
// filled in by ApplyFileRules.
void Put(RuleTable& table, std::string_view object, std::string_view subject, uint8_t defense, uint8_t file) {
  table[InnerKey{MakePathKey(object), MakePathKey(subject)}] = InnerValue{0, defense, file};
}

}  // namespace

uint8_t FileModeBits(std::string_view mode) {
  uint8_t bits = LetterBits(mode, false);
  // The letter scan finds nothing in "all", since neither 'a' nor 'l' is a mode letter, so the
  // word needs its own test. An empty mode yields 0 here, unlike in ProcessModeBits.
  if (EqualsIgnoringAsciiCase(mode, "all")) bits |= RULE_ALL;
  return bits;
}

uint8_t ProcessModeBits(std::string_view mode) {
  // The complement is computed as an int, so the mask with 0xFF and the cast bring it back to the
  // eight bits of FILE.
  if (mode.empty()) return static_cast<uint8_t>(0xFF & ~RULE_ALL);
  return LetterBits(mode, true);
}

uint8_t DefenseOf(std::string_view action) { return action == "Block" ? DENY_BLOCK : DENY_MON; }

// The four lists are handled in a fixed order, and a later one replaces an earlier rule with the
// same object and subject. Every object added here also gets a kGlobalSubject entry, which
// ApplyFileRules relies on to carry the object's version. Entries with an empty path are skipped.
void generateFileProtectionRule(const VexaFileHostSecurityPolicy& policy, RuleTable& table) {
  if (policy.MatchPrePaths.Switch) {
    for (const auto& rule : policy.MatchPrePaths.Paths) {
      if (rule.Path.empty()) continue;
      const uint8_t file = FileModeBits(rule.Mode);
      const uint8_t defense = DefenseOf(rule.Action);
      Put(table, rule.Path, bpflsm::kAllSubject, defense, file);
      Put(table, rule.Path, bpflsm::kGlobalSubject, defense, file);
    }
  }
  for (const auto& entry : policy.MatchPaths) {
    if (entry.Path.empty()) continue;
    const uint8_t file = FileModeBits(entry.Mode);
    const uint8_t defense = DefenseOf(entry.Action);
    // Named sources take the place of the kAllSubject rule: an entry with two different sources
    // yields three rules, one for each source and the global one, while an entry without sources
    // yields two.
    if (!entry.FromSource.empty()) {
      for (const auto& source : entry.FromSource) Put(table, entry.Path, source.Path, defense, file);
    } else {
      Put(table, entry.Path, bpflsm::kAllSubject, defense, file);
    }
    Put(table, entry.Path, bpflsm::kGlobalSubject, defense, file);
  }
  for (const auto& entry : policy.MatchProcessBlack) {
    if (entry.Path.empty()) continue;
    // The kAllSubject entry carries DEFENSE 0 whatever the action says; the action reaches only
    // the global entry. MatchProcessProtect below follows the same pattern.
    Put(table, entry.Path, bpflsm::kAllSubject, 0, kProcessBlackBits);
    Put(table, entry.Path, bpflsm::kGlobalSubject, DefenseOf(entry.Action), kProcessBlackBits);
  }
  for (const auto& entry : policy.MatchProcessProtect) {
    if (entry.Path.empty()) continue;
    const uint8_t file = ProcessModeBits(entry.Mode);
    Put(table, entry.Path, bpflsm::kAllSubject, 0, file);
    Put(table, entry.Path, bpflsm::kGlobalSubject, DefenseOf(entry.Action), file);
  }
}

RuleTable CompileFileRules(const VexaFileHostSecurityPolicy& self, const std::vector<PolicyObject>& policies,
                           bool enableFileProtect) {
  RuleTable table;
  // The built-in rules are compiled even when file protection is switched off, so an empty policy
  // list still gives the rules of `self`.
  generateFileProtectionRule(self, table);
  if (enableFileProtect) {
    for (const auto& policy : policies) {
      if (const auto* file = std::get_if<VexaFileHostSecurityPolicy>(&policy)) generateFileProtectionRule(*file, table);
    }
  }
  return table;
}

ObjectPolicyNames PolicyNamesOf(const std::vector<PolicyObject>& policies, bool enableFileProtect) {
  ObjectPolicyNames names;
  if (!enableFileProtect) return names;
  for (const auto& policy : policies) {
    const auto* file = std::get_if<VexaFileHostSecurityPolicy>(&policy);
    if (file == nullptr) continue;
    // Each policy is compiled into a table of its own to learn which objects it names. The names
    // are stored under the text of the object key, the same form the rule maps use. When two
    // policies name one object, the later one in the list wins, as it does in CompileFileRules.
    RuleTable table;
    generateFileProtectionRule(*file, table);
    for (const auto& [key, value] : table) {
      names[std::string(bpflsm::KeyText(bpflsm::ObjectKey(key.Path).Path))] = file->Name;
    }
  }
  return names;
}

// Tries the path itself and then cuts one component at a time. With "/data" and "/data/a"
// protected, "/data/a/b.txt" misses first, then matches "/data/a" and never gets to "/data". The
// returned view points into `names`, so the map must outlive it.
std::string_view PolicyNameFor(const ObjectPolicyNames& names, std::string_view path) {
  if (names.empty()) return {};
  while (!path.empty()) {
    if (auto it = names.find(path); it != names.end()) return it->second;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return {};
}

namespace {

// The rules of one object as the kernel holds them: subject -> value.
using SubjectRules = std::map<PathKey, InnerValue>;
using ObjectRules = std::unordered_map<OuterKeyForFile, SubjectRules, bpflsm::OuterKeyHash>;

// Turns {object, subject} rows into one subject map per object. The inner std::map keeps subjects
// sorted, which SameRulesButVersion depends on.
ObjectRules GroupByObject(const RuleTable& table) {
  ObjectRules objects;
  for (const auto& [key, value] : table) objects[bpflsm::ObjectKey(key.Path)][key.Source] = value;
  return objects;
}

// Keeps error messages short: a text of 100 bytes becomes its first 80 followed by "...".
std::string ShortText(const PathKey& key) {
  std::string_view text = bpflsm::KeyText(key);
  return std::string(text.substr(0, 80)) + (text.size() > 80 ? "..." : "");
}

bool IsGlobal(const PathKey& subject) { return bpflsm::KeyText(subject) == bpflsm::kGlobalSubject; }

// Whether two rule sets of an object differ in more than the version of
// their "global" entry.
bool SameRulesButVersion(const SubjectRules& a, const SubjectRules& b) {
  // With equal sizes the loop needs to watch only one end iterator, and because both maps are
  // sorted, equal sets line up pair by pair. The version of the global entry is ignored since
  // ApplyFileRules has just raised it; comparing it would make every object look changed.
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    if (ia->second.DEFENSE != ib->second.DEFENSE || ia->second.FILE != ib->second.FILE) return false;
    if (!IsGlobal(ia->first) && ia->second.VER != ib->second.VER) return false;
  }
  return true;
}

}  // namespace

Result<void> CheckRuleCapacity(const RuleTable& table) {
  // Grouping comes first because the table counts pairs: one object with three subjects is three
  // rows but a single outer entry. A count equal to the limit still passes.
  const ObjectRules objects = GroupByObject(table);
  if (objects.size() > bpflsm::kOuterMapEntries) {
    return Fail(fmt::format("the rules name {} protected objects; at most {} fit", objects.size(),
                            bpflsm::kOuterMapEntries));
  }
  for (const auto& [object, subjects] : objects) {
    if (subjects.size() > bpflsm::kInnerMapEntries) {
      return Fail(fmt::format("the rules of {} name {} subjects; at most {} fit for one object",
                              ShortText(object.Path), subjects.size(), bpflsm::kInnerMapEntries));
    }
  }
  return {};
}

// Works in steps: capacity, versions, sorting objects into stale, kept and added, in-place
// updates, filling new inner maps, installing them, removing stale objects. A capacity failure
// changes nothing. Every later exit goes through finishCache, because the next call computes its
// differences and versions from that cache.
Result<void> ApplyFileRules(const RuleTable& table, bpflsm::RuleMaps& maps, Reporter& reporter) {
  if (auto fits = CheckRuleCapacity(table); !fits) return fits;

  // Versions: each "global" entry counts the updates its object went through.
  RuleTable next = table;
  for (auto& [key, value] : next) {
    if (!IsGlobal(key.Source)) continue;
    auto cached = maps.FileFileCacheMap.find(key);
    // A cached version of 4 becomes 5, and an object without a cached global entry starts at 1.
    // This happens on every call, even for unchanged rules.
    value.VER = (cached == maps.FileFileCacheMap.end() ? 0 : cached->second.VER) + 1;
  }
  const ObjectRules wanted = GroupByObject(next);
  const ObjectRules current = GroupByObject(maps.FileFileCacheMap);

  std::vector<OuterKeyForFile> stale;
  for (const auto& [object, rules] : current) {
    if (!wanted.contains(object)) stale.push_back(object);
  }
  // Afterwards the cache describes what the kernel holds: the new rules of
  // every object that was updated, the old ones of the others still present.
  auto finishCache = [&](const std::unordered_set<OuterKeyForFile, bpflsm::OuterKeyHash>& done, bool staleGone) {
    RuleTable cache;
    // If A and B are wanted, C is stale and the update fails after A, the cache receives the new
    // rules of A and the old ones of B and C. With staleGone set, C is left out as well.
    for (const auto& [key, value] : next) {
      if (done.contains(bpflsm::ObjectKey(key.Path))) cache.emplace(key, value);
    }
    for (const auto& [key, value] : maps.FileFileCacheMap) {
      const OuterKeyForFile object = bpflsm::ObjectKey(key.Path);
      if (done.contains(object) || (staleGone && !wanted.contains(object))) continue;
      cache.emplace(key, value);
    }
    maps.FileFileCacheMap = std::move(cache);
  };

  // These lists hold pointers into `wanted`, which must therefore stay unmodified until the end of
  // the function.
  std::vector<const ObjectRules::value_type*> replaced;  // objects kept: updated first
  std::vector<const ObjectRules::value_type*> added;
  for (const auto& entry : wanted) {
    (maps.ObjectPresent(entry.first) ? replaced : added).push_back(&entry);
  }

  // Objects whose rules stay as they were: only "global" moves on, in place.
  std::unordered_set<OuterKeyForFile, bpflsm::OuterKeyHash> done;
  std::vector<const ObjectRules::value_type*> rebuilt;  // changed objects, kept ones first
  for (const auto* group : {&replaced, &added}) {
    for (const auto* entry : *group) {
      auto was = current.find(entry->first);
      // The in-place path needs both an object present in the maps and cached rules to compare
      // with. An object found in the maps but missing from the cache has no known old rules and is
      // rebuilt.
      if (group == &replaced && was != current.end() && SameRulesButVersion(was->second, entry->second)) {
        for (const auto& [subject, value] : entry->second) {
          if (!IsGlobal(subject)) continue;
          if (auto written = maps.WriteSubject(entry->first, maps.InnerMapFd(entry->first), subject, value);
              !written) {
            reporter.Errf("update subject to inner map:  {}", written.error().message);
            // `done` holds only the objects finished before this one, so the cache keeps the old
            // version of the object whose write failed.
            finishCache(done, false);
            return written;
          }
        }
        done.insert(entry->first);
      } else {
        rebuilt.push_back(entry);
      }
    }
  }

  // Every changed object's new inner map is filled completely before it
  // replaces the old one; all of them go in with one batch update.
  std::vector<std::pair<OuterKeyForFile, UniqueFd>> inners;
  inners.reserve(rebuilt.size());
  for (const auto* entry : rebuilt) {
    auto inner = maps.NewInnerMap();
    if (!inner) {
      reporter.Errf("error creating inner map:{}", inner.error().message);
      finishCache(done, false);
      return std::unexpected(inner.error());
    }
    for (const auto& [subject, value] : entry->second) {
      if (auto written = maps.WriteSubject(entry->first, inner->get(), subject, value); !written) {
        reporter.Errf("update subject to inner map:  {}", written.error().message);
        finishCache(done, false);
        return written;
      }
    }
    // `inners` keeps the order of `rebuilt`; the index loop after the installation depends on it.
    inners.emplace_back(entry->first, std::move(*inner));
  }
  // The new objects go in before the stale ones leave, unless vexa_hips
  // could not hold both for that moment.
  bool staleRemoved = false;
  // With a limit of 256, 250 wanted and 10 stale objects would need 260 entries for a moment, so
  // the stale ones go first. With 200 and 10 they stay until the new rules are in.
  if (replaced.size() + added.size() + stale.size() > bpflsm::kOuterMapEntries) {
    (void)maps.RemoveObjects(stale);
    staleRemoved = true;
  }
  std::size_t installed = 0;
  auto outcome = maps.InstallInnerMaps(std::move(inners), &installed);
  // `installed` is read as a count from the front: if 2 of 5 went in before an error, rebuilt[0]
  // and rebuilt[1] are marked done and the other three keep their old cache entries.
  for (std::size_t i = 0; i < installed; ++i) done.insert(rebuilt[i]->first);
  if (!outcome) {
    reporter.Errf("error adding object to outer map: {}", outcome.error().message);
    finishCache(done, staleRemoved);
    return outcome;
  }
  if (!staleRemoved) (void)maps.RemoveObjects(stale);
  finishCache(done, true);
  return {};
}

std::string_view OperationWord(uint32_t eventId) {
  // The position in the array is the event id, so the order must not change: 3 gives "execute",
  // and 8 or more gives an empty word.
  static constexpr std::string_view kWords[] = {"chmod",  "read", "write", "execute",
                                                "delete", "create", "kill", "move or rename"};
  return eventId < std::size(kWords) ? kWords[eventId] : std::string_view{};
}

std::string_view DecisionAction(uint32_t decision) {
  return decision == VEXA_DECISION_BLOCK || decision == VEXA_DECISION_KILL ? "Block" : "Monitor";
}

bool IsSelfPath(std::string_view path) {
  for (std::string_view dir : SelfProtectPaths) {
    // The size comparison must precede the index, because a path equal to the directory has no
    // character at dir.size().
    if (path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/')) return true;
  }
  return false;
}

bool DecodeFileEvent(std::span<const uint8_t> record, SecLog& log) {
  if (record.size() < sizeof(bpflsm::Events)) return false;
  bpflsm::Events event;
  // The record is a plain byte span with no promised alignment, so it is copied into a real Events
  // before its fields are read. Extra bytes at the end are ignored. PolicyName is not set here;
  // the reader callback fills it in.
  std::memcpy(&event, record.data(), sizeof(event));
  log.Time = EventTimeNow();
  log.User = UserNameOf(event.UID);
  log.UID = event.UID;
  log.PID = event.PID;
  log.PPID = event.PPID;
  log.Path = TrimString(bpflsm::KeyText(event.Path));
  log.Source = TrimString(bpflsm::KeyText(event.Source));
  log.Operation = OperationWord(event.EventID);
  log.Action = DecisionAction(event.Decision);
  return true;
}

FileProtectModule::FileProtectModule(Reporter& reporter, FileProtectOptions options)
    : reporter_(reporter), options_(std::move(options)) {}

// The reader's callback uses log_, namesMutex_ and names_, which are declared after reader_ and so
// destroyed before it. Stopping here keeps the callback from running on destroyed members.
FileProtectModule::~FileProtectModule() { StopReceiveLog(); }

Result<PolicyObject> FileProtectModule::GetHostPolicyFromCLIEvent(std::string_view data, std::string& out) {
  auto event = ParseFileHostPolicyEvent(data);
  if (!event) return std::unexpected(event.error());
  // Defaults go in before the JSON text is made, so the cached form already contains them and
  // GetHostPolicyFromLocalCacheYaml need not add any. The text must also be made before the object
  // is moved out.
  ApplyFileActionDefaults(event->Object);
  out = PolicyJson(event->Object);
  return PolicyObject{std::move(event->Object)};
}

Result<PolicyObject> FileProtectModule::GetHostPolicyFromLocalCacheYaml(std::string_view data) {
  auto policy = ParseFileHostSecurityPolicy(data);
  if (!policy) return std::unexpected(policy.error());
  return PolicyObject{std::move(*policy)};
}

Result<void> FileProtectModule::CheckRules(const std::vector<PolicyObject>& policies) {
  return CheckRuleCapacity(CompileFileRules(options_.self, policies, options_.enableFileProtect));
}

Result<void> FileProtectModule::UpdateRuleMaps(const std::vector<PolicyObject>& policies, bpflsm::RuleMaps& maps) {
  const RuleTable table = CompileFileRules(options_.self, policies, options_.enableFileProtect);
  auto names = std::make_shared<const ObjectPolicyNames>(PolicyNamesOf(policies, options_.enableFileProtect));
  // The table and the names are built before the lock is taken, which keeps the locked part to the
  // map update itself. namesMutex_ is taken inside this lock; the reader callback takes only
  // namesMutex_, so the order cannot cross.
  std::unique_lock lock(maps.FileProtectMapLock);
  auto applied = ApplyFileRules(table, maps, reporter_);
  std::lock_guard namesLock(namesMutex_);
  names_ = std::move(names);
  return applied;
}

Result<void> FileProtectModule::UpdateRules(std::string_view, const std::vector<PolicyObject>& policies,
                                            const DefaultPosture&, bpflsm::BPFEnforcer& enforcer) {
  return UpdateRuleMaps(policies, enforcer);
}

Result<void> FileProtectModule::ReceiveLog(int ringFd, bpflsm::BPFEnforcer& enforcer, Reporter& reporter,
                                           SecLogSink& sink) {
  return StartReader(ringFd, enforcer.RbFileDropsFd(), reporter, sink);
}

Result<void> FileProtectModule::StartReader(int ringFd, int dropsFd, Reporter& reporter, SecLogSink& sink) {
  if (reader_) return Fail("the reader already runs");
  EventReader::Options options;
  options.module = std::string(kFileProtectModuleName);
  options.queue_records = options_.queue_records;
  options.slot_size = sizeof(bpflsm::Events);
  options.drops_fd = dropsFd;
  // The callback holds references to `reporter` and `sink`, so both must outlive the reader. It
  // writes log_ without a lock and therefore relies on being called for one record at a time.
  auto reader = EventReader::Start(
      ringFd, std::move(options),
      [this, &reporter, &sink](std::span<const uint8_t> record) {
        if (!DecodeFileEvent(record, log_)) {
          reporter.Printf("parsing ring buff event:{}",
                          fmt::format("a record of {} bytes is shorter than the {} of an event", record.size(),
                                      sizeof(bpflsm::Events)));
          return EventReader::Outcome::kMalformed;
        }
        if (IsSelfPath(log_.Path)) return EventReader::Outcome::kFiltered;
        // Only the pointer is copied under the lock. The local copy keeps this snapshot alive
        // during the lookup even if UpdateRuleMaps swaps in a new one meanwhile.
        std::shared_ptr<const ObjectPolicyNames> names;
        {
          std::lock_guard lock(namesMutex_);
          names = names_;
        }
        log_.PolicyName = PolicyNameFor(*names, log_.Path);
        sink.PushSecLog(log_, kFileProtectModuleName);
        return EventReader::Outcome::kWritten;
      },
      reporter);
  if (!reader) {
    reporter.Errf("ring.NewReader(be.Obj.RbFile) err : {}", reader.error().message);
    return std::unexpected(reader.error());
  }
  reader_ = std::move(*reader);
  return {};
}

void FileProtectModule::StopReceiveLog() {
  // reader_ is kept after the stop, so Counts can still be read; StartReader refuses to run again
  // on the same module for the same reason.
  if (reader_) reader_->Stop();
}

EventCounts FileProtectModule::Counts() const { return reader_ ? reader_->Counts() : EventCounts{}; }

void FileProtectModule::WaitIdle() {
  if (reader_) reader_->WaitIdle();
}

std::shared_ptr<FileProtectModule> NewFileProtectModule(Reporter& reporter, FileProtectOptions options) {
  return std::make_shared<FileProtectModule>(reporter, std::move(options));
}

}  // namespace vexa
