// The three baseline jobs and the template loop they share.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/io.h"
#include "common/paths.h"
#include "log/console.h"
#include "log/runlog.h"
#include "module/compliance/catalogue.h"
#include "module/compliance/compliance.h"
#include "module/compliance/files.h"
#include "module/compliance/pattern.h"
#include "module/compliance/report.h"
#include "module/compliance/script.h"
#include "common/common.h"
#include "module/compliance/text.h"

namespace vexa::compliance {
namespace {

struct Counters {
  int total = 0;
  int succeeded = 0;
  int failed = 0;
};

// A template name comes from a network client: only a single file name
// inside the template directory is accepted, and none with control
// characters, which no template is named with and which would break lines.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The jobs running now and the process groups of their scripts, so that
// shutdown can stop them.
class JobTable {
 public:
  // False once shutdown has begun: no job starts then.
  bool Begin() {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    ++jobs_;
    return true;
  }
  void End() {
    std::lock_guard lock(mutex_);
    --jobs_;
    changed_.notify_all();
  }
  bool Stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  void ScriptStarted(pid_t group) {
    std::lock_guard lock(mutex_);
    // Shutdown began while the script was starting: it does not run on.
    if (stopping_) ::kill(-group, SIGKILL);
    groups_.insert(group);
  }
  void ScriptEnded(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
  }

  void StopAll(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    const std::set<pid_t> signalled = groups_;
    for (pid_t group : signalled) ::kill(-group, SIGTERM);
    const bool ended = changed_.wait_for(lock, grace, [this] { return jobs_ == 0; });
    // A script that ended on SIGTERM may leave processes of its group behind
    // that ignore it: whatever is left of each group goes now.
    for (pid_t group : signalled) ::kill(-group, SIGKILL);
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    if (!ended) changed_.wait_for(lock, grace, [this] { return jobs_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int jobs_ = 0;
  std::set<pid_t> groups_;
  bool stopping_ = false;
};

JobTable& Jobs() {
  static JobTable table;
  return table;
}

// Counts one job in the table for as long as it lives.
class JobSlot {
 public:
  JobSlot() : taken_(Jobs().Begin()) {}
  ~JobSlot() {
    if (taken_) Jobs().End();
  }
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  bool taken_;
};

// The folders the jobs write into, made when missing (a tree installed
// without them, or removed since). Only inside an existing compliance
// folder: without one there are no templates either.
void EnsureJobDirectories() {
  for (const char* dir : {paths::kBaselineReportDir, paths::kBaselineRollbackDir}) {
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST && errno != ENOENT) {
      runlog::Errf("create {}: {}", dir, std::strerror(errno));
    }
  }
}

bool IsDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "[a b c]"
std::string PartsText(const std::vector<std::string>& parts) { return fmt::format("[{}]", fmt::join(parts, " ")); }

// The item scripts of one id: the names in the items directory that match
// "<id>*.sh" as a file-name pattern, sorted by byte order. An id containing
// "/" would reach outside the items directory and has no scripts.
std::vector<std::string> getScriptPaths(std::string_view id) {
  std::vector<std::string> found;
  if (id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos) {
    auto pattern = FilePattern::Parse(fmt::format("{}*.sh", id));
    if (!pattern) {
      runlog::Warnf("获取脚本错误: {}", pattern.error().message);
      return found;
    }
    const std::string dir = paths::kBaselineItemsDir;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    while (listing) {
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (pattern->Matches(name)) found.push_back(dir + std::string(name));
    }
    std::sort(found.begin(), found.end());
  }
  if (found.empty()) runlog::Errf("script file not found for index {}", LogSafe(id));
  return found;
}

// Runs the items of the template one after the other and writes one row per
// counted item; `third` is the last argument of every script.
Result<Counters> loadTemplateAndExecute(std::string_view template_name, const std::string& template_path,
                                        std::string_view mode, int report_fd, const std::string& third,
                                        const BaselineOptions& options) {
  (void)template_name;
  UniqueFd file(::open(template_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    std::string open_error = fmt::format("open {}: {}", template_path, std::strerror(errno));
    runlog::Errf("{} 文件打开失败", LogSafe(template_path));
    return Fail(std::move(open_error));
  }

  const BaselineCatalogue catalogue = parseYamlForBaselineItems(options.catalogue);
  Counters counters;
  LineReader lines(file.get());
  while (auto line = lines.Next()) {
    // Shutting down: the items not yet started stay undone.
    if (Jobs().Stopping()) break;
    const std::string& id = *line;
    const std::vector<std::string> scripts = getScriptPaths(id);
    if (scripts.empty()) continue;

    std::string value;
    std::string name;
    if (auto it = catalogue.find(id); it != catalogue.end()) {
      value = it->second.Value;
      name = TrimSpace(it->second.Name);
    }
    const ScriptRun run =
        RunScript(scripts.front(), {value, std::string(mode), third}, [](pid_t pid) { Jobs().ScriptStarted(pid); },
                  [](pid_t pid) { Jobs().ScriptEnded(pid); });
    if (!run.status) runlog::Debugf("{} executed {}", scripts.front(), LogSafe(run.output, 4096));

    const std::string cleaned = vexa::TrimString(run.output);
    if (cleaned == "needless") continue;
    const std::vector<std::string> parts = Split(cleaned, '@');
    ++counters.total;
    const bool three = parts.size() == 3;
    if (three && mode == kModeScan) {
      // result @ actual value @ baseline value
      writeStringToFile(id, name, parts[2], parts[1], report_fd, parts[0]);
    } else if (three && (mode == kModeRepair || mode == kModeRollback)) {
      // result @ value before @ value after
      writeStringToFile(id, name, parts[1], parts[2], report_fd, parts[0]);
    } else {
      writeStringToFile(id, name, value, "error", report_fd, "fail");
      runlog::Warnf("{}脚本返回值错误{}", id, PartsText(parts));
      ++counters.failed;
      continue;
    }
    runlog::Debugf("{}脚本返回值{}", id, PartsText(parts));
    if (parts[0] == "success") {
      ++counters.succeeded;
    } else {
      ++counters.failed;
    }
  }
  if (file.close() != 0) runlog::Errf("{} 文件关闭失败", template_path);
  return counters;
}

struct JobLayout {
  JobKind kind;
  const char* prefix;
  std::array<const char*, 5> columns;
};

constexpr JobLayout kScan{JobKind::Scan, "scan", {"序号", "检测项", "基线值", "实际值", "检测结果"}};
constexpr JobLayout kRepair{JobKind::Repair, "repair", {"序号", "修复项", "修复前", "修复后", "修复结果"}};
constexpr JobLayout kRollback{JobKind::Rollback, "rollback", {"序号", "回退项", "回退前", "回退后", "回退结果"}};

// One job from report creation to the filled-in counters: creates the
// report, writes head and column row, runs the template, writes the tail
// for repair and rollback and fills in the counters.
struct JobRun {
  BaselineJob job;
  Counters counters;
};

JobRun RunJob(const JobLayout& layout, std::string_view template_name, const std::string& template_path,
              std::string_view mode, const std::string& third, TimePoint now, const BaselineOptions& options) {
  // Whatever refuses a job does so before anything runs: a repair whose
  // changes no report and no rollback would record must not change the host.
  const JobSlot slot;
  if (!slot) return JobRun{BaselineJob{"", Fail("the agent is shutting down")}, {}};
  if (!IsPlainFileName(template_name)) {
    runlog::Errf("{} 文件打开失败", LogSafe(template_path));
    return JobRun{BaselineJob{"", Fail(fmt::format("refused template name \"{}\": not a file name in the template "
                                                   "directory",
                                                   LogSafe(template_name)))},
                  {}};
  }
  EnsureJobDirectories();
  if (layout.kind == JobKind::Repair && !IsDirectory(paths::kBaselineRollbackDir)) {
    return JobRun{BaselineJob{"", Fail(fmt::format("no rollback folder {}: a repair could not be undone",
                                                   paths::kBaselineRollbackDir))},
                  {}};
  }
  ReportFile report = createFileByPrefix(layout.prefix, now);
  if (!report.fd) return JobRun{BaselineJob{"", Fail(fmt::format("cannot create the report {}", report.path))}, {}};
  const int fd = report.fd.get();
  switch (layout.kind) {
    case JobKind::Scan:
      writeScanResultHead(template_path, fd, now);
      break;
    case JobKind::Repair:
      writeRepairResultHead(template_path, fd, now);
      break;
    case JobKind::Rollback:
      writeRollbackResultHead(template_path, fd, now);
      break;
  }
  const auto& c = layout.columns;
  writeStringToFile(c[0], c[1], c[2], c[3], fd, c[4]);

  JobRun run{BaselineJob{report.path, {}}, {}};
  auto counters = loadTemplateAndExecute(template_name, template_path, mode, fd, third, options);
  if (counters) {
    if (layout.kind != JobKind::Scan) writeScanResultTail(template_path, fd);
    (void)replaceResultHead(counters->total, counters->succeeded, counters->failed, fd, report.path);
    run.counters = *counters;
  } else {
    run.job.status = std::unexpected(counters.error());
  }
  // Whatever the outcome, the report is closed; a failing close (the last
  // chance for a delayed write error) goes to standard output.
  if (report.fd.close() != 0) {
    (void)console::Out(fmt::format("file close error:{}\n", std::strerror(errno)));
  }
  return run;
}

std::string TemplatePath(std::string_view template_name) {
  return fmt::format("{}{}", paths::kBaselineTemplateDir, template_name);
}

}  // namespace

void StopRunningJobs(std::chrono::milliseconds grace) { Jobs().StopAll(grace); }

BaselineJob ExecuteScanFromTemplate(std::string_view template_name, std::string_view mode,
                                    const BaselineOptions& options) {
  const std::string template_path = TemplatePath(template_name);
  runlog::Printf("begin baseline scan ,templateFile：{}, mod:{}", LogSafe(template_path), mode);
  return RunJob(kScan, template_name, template_path, mode, " ", options.clock(), options).job;
}

BaselineJob ExecuteRepairFromTemplate(std::string_view template_name, std::string_view mode,
                                      const BaselineOptions& options) {
  const TimePoint now = options.clock();
  // Held until the job ends, so that no repair started meanwhile gets it.
  const RollbackName rollback = createRollbackFile(template_name, now);
  runlog::Printf("begin baseline repair ,rollbackFile：{}, mod:{}", LogSafe(rollback.path()), mode);
  return RunJob(kRepair, template_name, TemplatePath(template_name), mode, rollback.path(), now, options).job;
}

BaselineJob ExecuteRollbackFromTemplate(std::string_view template_name, std::string_view mode,
                                        const BaselineOptions& options) {
  // Without a rollback file (or a readable rollback directory) the scripts
  // get an empty path; the failure is already logged.
  // Held until the job ends, so that a rollback running meanwhile takes another file.
  const RollbackName held = findLatestRollbackFileByTemplate(template_name).value_or(RollbackName());
  const std::string& rollback = held.path();
  runlog::Printf("begin baseline rollback ,rollbackFile：{}, mod:{}", LogSafe(rollback), mode);
  JobRun run = RunJob(kRollback, template_name, TemplatePath(template_name), mode, rollback, options.clock(), options);
  if (run.job.status && run.counters.failed == 0) backRollbackFile(rollback);
  return std::move(run.job);
}

}  // namespace vexa::compliance
