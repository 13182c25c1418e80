/*
 * Writes the baseline job reports and manages the names of rollback files. A report is created
 * under a fresh name, gets a head with placeholder words, then rows and perhaps a closing notice;
 * at the end replaceResultHead reads it back through the same descriptor and puts the counters in.
 * Rollback names are chosen under a mutex and entered in a process-wide set, and a RollbackName
 * object holds the entry until it is destroyed. Most write failures are logged and not returned,
 * so a damaged report does not stop its job.
 */
#include "module/compliance/report.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "common/paths.h"
#include "log/runlog.h"
#include "module/compliance/files.h"
#include "module/compliance/text.h"

namespace vexa::compliance {
namespace {

// How many "_N" suffixes are tried before a name clash is given up on.
constexpr int kMaxSuffix = 10000;

// localtime_r fills the caller's own tm; localtime's shared buffer could be overwritten by another
// job formatting a time in its own thread.
std::tm LocalTime(TimePoint t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm;
}

std::string Suffixed(const std::string& base, int n) { return n == 0 ? base : fmt::format("{}_{}", base, n); }

struct Labels {
  const char* time;
  const char* tmpl;
  const char* catalogue;
  const char* total;
  const char* failed;
  const char* succeeded;
  const char* rate;
  const char* details;
};

// The initialisers follow the field order of Labels, with failed before succeeded. The last return
// covers a value outside the enum.
const Labels& LabelsFor(JobKind kind) {
  static const Labels scan{
      "检测时间:", "检测模板:", "基线配置:", "总检测项:", "不通过项:", "通过项:", "通过率:", "检测详情"};
  static const Labels repair{
      "修复时间:", "修复模板:", "基线配置:", "总修复项:", "失败项:", "成功项:", "成功率:", "修复详情"};
  static const Labels rollback{
      "回退时间:", "回退模板:", "基线配置:", "总回退项:", "失败项:", "成功项:", "成功率:", "回退详情"};
  switch (kind) {
    case JobKind::Scan:
      return scan;
    case JobKind::Repair:
      return repair;
    case JobKind::Rollback:
      return rollback;
  }
  return scan;
}

// A head label: converted to full width, padded to at least four characters.
std::string Label(std::string_view text) { return PadRight(ToFullWidth(text), 4); }

// When the path cannot be made absolute, the path as given is shown, so the head is still
// complete. The format is chosen at run time and fmt cannot check it while compiling: it must fit
// the single message argument.
std::string Shown(std::string_view path, const char* failure_format) {
  auto abs = AbsolutePath(path);
  if (abs) return *abs;
  runlog::Errf(fmt::runtime(failure_format), abs.error().message);
  return std::string(path);
}

// Writes head or tail in one piece; a failure is logged and the job goes on.
void WritePiece(int fd, std::string_view text) {
  // A report that is not open is turned into EBADF, so it is logged in the same way as a failed
  // write.
  auto written = fd >= 0 ? WriteAll(fd, text) : Fail(std::strerror(EBADF));
  if (!written) runlog::Errf("file write error {}", written.error().message);
}

void writeResultHead(JobKind kind, const std::string& template_path, int fd, TimePoint now) {
  const std::string tmpl = Shown(template_path, "模板地址转换出错：{}");
  const std::string catalogue = Shown(paths::kBaselineCatalogueRelative, "基线文件地址转换出错：{}");
  WritePiece(fd, BuildResultHead(kind, tmpl, catalogue, FormatHeadTime(now)));
}

// Rollback names handed to repair jobs that are still running.
std::mutex g_rollback_mutex;
// Rollback jobs enter the file they are undoing here as well. Entries are the relative names,
// directory included, not the absolute paths handed out; createRollbackFile and
// findLatestRollbackFileByTemplate must build them alike or they will not see each other's claims.
std::set<std::string> g_rollback_reserved;

bool Exists(const std::string& path) {
  struct stat st;
  // lstat also sees a symbolic link whose target is gone, so such a name counts as taken.
  return ::lstat(path.c_str(), &st) == 0;
}

// "<dir>/.<name>" for "<dir>/<name>"; ".<path>" for a path without "/".
std::string RetiredName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "." + path;
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1);
}

}  // namespace

std::string FormatNameTime(TimePoint t) {
  const std::tm tm = LocalTime(t);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 give 2024-03. IsRollbackFileOf relies on
  // these fixed widths and separators, so a change here needs one in its shape as well.
  return fmt::format("{:04}-{:02}-{:02}_{:02}_{:02}_{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string FormatHeadTime(TimePoint t) {
  const std::tm tm = LocalTime(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

ReportFile createFileByPrefix(std::string_view prefix, TimePoint now) {
  const std::string base = fmt::format("{}{}_{}", paths::kBaselineReportDir, prefix, FormatNameTime(now));
  for (int n = 0; n < kMaxSuffix; ++n) {
    std::string path = Suffixed(base, n);
    // O_EXCL makes the check and the creation one step, so two jobs starting in the same second
    // cannot both get the name. The file is opened for reading too, because replaceResultHead
    // reads the report back through this descriptor.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return ReportFile{std::move(fd), std::move(path)};
    // Only a taken name is worth another suffix; an error such as a missing directory would repeat
    // for each of them.
    if (errno != EEXIST) {
      runlog::Errf("file create error:open {}: {}", path, std::strerror(errno));
      return ReportFile{UniqueFd(), base};
    }
  }
  runlog::Errf("file create error:open {}: {}", base, std::strerror(EEXIST));
  return ReportFile{UniqueFd(), base};
}

// The label is used as given, whereas BuildResultHead passes its own through Label() first. The
// two lines agree only if the caller hands in a label already converted.
std::string getTemplateNameHeadStrWithAbsName(const std::string& template_path, std::string_view label) {
  return fmt::format("{}\t基础模板({})\n", label, Shown(template_path, "模板地址转换出错：{}"));
}

std::string BuildResultHead(JobKind kind, std::string_view template_shown, std::string_view catalogue_shown,
                            std::string_view time_shown) {
  const Labels& l = LabelsFor(kind);
  // Both rules come out 164 columns wide, like the one in BuildResultTail: 80 + 4 + 80 around a
  // title of two double-width characters, and 78 + 8 + 78 around a details label of four.
  const std::string eq80(80, '=');
  const std::string eq78(78, '=');
  std::string head;
  head += fmt::format("{}概览{}\n", eq80, eq80);
  head += fmt::format("{}\t{}\n", Label(l.time), time_shown);
  head += fmt::format("{}\t基础模板({})\n", Label(l.tmpl), template_shown);
  head += fmt::format("{}\t{}\n", Label(l.catalogue), catalogue_shown);
  // The words in this and the next three lines are the ones ReplaceCounters searches for, so they
  // must be changed in both places. Each needs a line of its own, because only one kind of word is
  // replaced per line.
  head += fmt::format("{}\t{}\n", Label(l.total), "count");
  head += fmt::format("{}\t{}\n", Label(l.failed), "failCount");
  head += fmt::format("{}\t{}\n", Label(l.succeeded), "succCount");
  head += fmt::format("{}\t{}{}\n", Label(l.rate), "succPercent", "%");
  head += fmt::format("{}{}{}\n", eq78, l.details, eq78);
  return head;
}

void writeScanResultHead(const std::string& template_path, int fd, TimePoint now) {
  writeResultHead(JobKind::Scan, template_path, fd, now);
}
void writeRepairResultHead(const std::string& template_path, int fd, TimePoint now) {
  writeResultHead(JobKind::Repair, template_path, fd, now);
}
void writeRollbackResultHead(const std::string& template_path, int fd, TimePoint now) {
  writeResultHead(JobKind::Rollback, template_path, fd, now);
}

std::string FormatRow(std::string_view f1, std::string_view f2, std::string_view f3, std::string_view f4,
                      std::string_view f5) {
  return fmt::format(" {}| {}| {}| {}|{}\n", FitColumns(f1, 10), FitColumns(f2, 100), FitColumns(f3, 20),
                     FitColumns(f4, 20), FitColumns(f5, 20));
}

void writeStringToFile(std::string_view f1, std::string_view f2, std::string_view f3, std::string_view f4, int fd,
                       std::string_view f5) {
  // Without a report file (already logged at creation) the row is dropped.
  if (fd < 0) return;
  auto written = WriteAll(fd, FormatRow(f1, f2, f3, f4, f5));
  if (!written) runlog::Errf("file write error {}", written.error().message);
}

std::string BuildResultTail() {
  return std::string(164, '=') + "\n注意:SSH服务相关项(ZRT2.1-ZRT2.9)需要重启服务(systemctl restart sshd)后生效!\n";
}

void writeScanResultTail(const std::string& /*template_path*/, int fd) { WritePiece(fd, BuildResultTail()); }

std::string ReplaceCounters(std::string_view content, int total, int succeeded, int failed) {
  // Testing for zero first avoids 0/0, which would print as "nan". With 3 of 8 succeeded the rate
  // is "37.50"; the percent sign is already in the head.
  const std::string rate =
      total == 0 ? std::string("0.00")
                 : fmt::format("{:.2f}", static_cast<double>(succeeded) / static_cast<double>(total) * 100);
  const std::array<std::pair<std::string_view, std::string>, 4> words{{
      {"count", std::to_string(total)},
      {"failCount", std::to_string(failed)},
      {"succCount", std::to_string(succeeded)},
      {"succPercent", rate},
  }};
  std::string out;
  out.reserve(content.size() + 64);
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    std::string line(content.substr(0, nl));
    // Without a newline the rest of the text is the last line, and content becomes empty, which
    // ends the loop.
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    runlog::Debugf("读取文件内容{}", line);
    // The search is case-sensitive, so "count" does not hit failCount or succCount.
    for (const auto& [word, value] : words) {
      if (line.find(word) == std::string::npos) continue;
      std::string replaced;
      std::size_t from = 0;
      for (std::size_t at; (at = line.find(word, from)) != std::string::npos; from = at + word.size()) {
        replaced.append(line, from, at - from);
        replaced += value;
      }
      replaced.append(line, from);
      line = std::move(replaced);
      break;
    }
    runlog::Debugf("替换后文件内容{}", line);
    out += line;
    // The last line gets a newline even if it had none.
    out += '\n';
  }
  return out;
}

Result<void> replaceResultHead(int total, int succeeded, int failed, int fd, const std::string& path) {
  runlog::Debug("开始替换文件");
  if (fd < 0) {
    // The report could not be created: leave an empty file at its path, but
    // never overwrite a file that is there (it may be another job's report).
    UniqueFd created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    return {};
  }
  // The report is rewritten through the job's own descriptor, so the path
  // is never reopened with truncation. Failures are not reported.
  std::string content;
  // After the rows have been written the offset is at the end of the file, so reading has to start
  // with a seek back.
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        content.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  const std::string replaced = ReplaceCounters(content, total, succeeded, failed);
  // ftruncate leaves the offset where it was. Without the second seek the text would be written
  // after a gap of zero bytes as long as the old report.
  if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) (void)WriteAll(fd, replaced);
  return {};
}

// The reserved name must already be in g_rollback_reserved; the constructor only takes over the
// duty to remove it.
RollbackName::RollbackName(std::string path, std::string reserved)
    : path_(std::move(path)), reserved_(std::move(reserved)) {}

RollbackName::~RollbackName() { Release(); }

RollbackName::RollbackName(RollbackName&& other) noexcept
    : path_(std::move(other.path_)), reserved_(std::exchange(other.reserved_, {})) {}

RollbackName& RollbackName::operator=(RollbackName&& other) noexcept {
  if (this != &other) {
    // The name held so far is given back before the new one is taken. The self-assignment test
    // above keeps an object from dropping its own claim.
    Release();
    path_ = std::move(other.path_);
    reserved_ = std::exchange(other.reserved_, {});
  }
  return *this;
}

void RollbackName::Release() {
  // This return must stay ahead of the lock. findLatestRollbackFileByTemplate destroys moved-from
  // temporaries while it holds the same non-recursive mutex, and locking again there would
  // deadlock. It works because the move operations use std::exchange to leave reserved_ empty.
  if (reserved_.empty()) return;
  std::lock_guard lock(g_rollback_mutex);
  g_rollback_reserved.erase(reserved_);
  reserved_.clear();
}

RollbackName createRollbackFile(std::string_view template_name, TimePoint now) {
  const std::string base = fmt::format("{}{}_{}", paths::kBaselineRollbackDir, template_name, FormatNameTime(now));
  std::string chosen = base;
  {
    std::lock_guard lock(g_rollback_mutex);
    for (int n = 0; n < kMaxSuffix; ++n) {
      std::string candidate = Suffixed(base, n);
      // The retired form is checked as well, because rename() replaces an existing target: reusing
      // the name would let backRollbackFile overwrite an older retired file.
      if (g_rollback_reserved.contains(candidate) || Exists(candidate) || Exists(RetiredName(candidate))) continue;
      chosen = std::move(candidate);
      break;
    }
    // The name is entered before the lock is released. The file itself does not exist yet, so this
    // entry is all that keeps another job from choosing the same name.
    g_rollback_reserved.insert(chosen);
  }
  auto abs = AbsolutePath(chosen);
  if (!abs) {
    runlog::Errf("get abs path for rollback file has error:{}", abs.error().message);
    return RollbackName(chosen, chosen);
  }
  // Callers get the absolute path, while the relative name stays as the key for Release().
  return RollbackName(*abs, chosen);
}

// For template "web", "web_2024-03-05_08_09_10_1" is accepted. "web_db_2024-03-05_08_09_10" is
// not, since the d after "web_" stands where the shape wants a digit. Digits are not checked as a
// calendar date.
bool IsRollbackFileOf(std::string_view file_name, std::string_view template_name) {
  if (!file_name.starts_with(template_name) || file_name.size() <= template_name.size()) return false;
  std::string_view rest = file_name.substr(template_name.size());
  // "_" and the time as FormatNameTime writes it: 2024-03-05_08_09_10.
  constexpr std::string_view kShape = "_DDDD-DD-DD_DD_DD_DD";
  if (rest.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = rest[i] >= '0' && rest[i] <= '9';
    if (kShape[i] == 'D' ? !digit : rest[i] != kShape[i]) return false;
  }
  rest.remove_prefix(kShape.size());
  if (rest.empty()) return true;
  // A name taken already got "_N".
  if (rest.size() < 2 || rest[0] != '_') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<RollbackName> findLatestRollbackFileByTemplate(std::string_view template_name) {
  const std::string dir = paths::kBaselineRollbackDir;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) {
    std::string error = fmt::format("open {}: {}", dir, std::strerror(errno));
    runlog::Errf("find rollback file has error:{}", error);
    return Fail(std::move(error));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    // The name is copied, because the next readdir() may overwrite the entry it points into.
    if (IsRollbackFileOf(name, template_name)) names.emplace_back(name);
  }
  listing.reset();
  std::sort(names.begin(), names.end());

  // Choosing and claiming are one step, so two rollbacks never take one file.
  std::lock_guard lock(g_rollback_mutex);
  std::string latest;
  struct timespec latest_time {};
  for (const auto& name : names) {
    if (g_rollback_reserved.contains(dir + name)) continue;
    struct stat st;
    // A file may be retired or removed between the listing and this call; it is then passed over.
    if (::lstat((dir + name).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    // The comparison is strict, so among equal times the first name in sorted order stays.
    // Nanoseconds count only when the seconds are equal.
    const bool later = latest.empty() || st.st_mtim.tv_sec > latest_time.tv_sec ||
                       (st.st_mtim.tv_sec == latest_time.tv_sec && st.st_mtim.tv_nsec > latest_time.tv_nsec);
    if (!later) continue;
    latest = name;
    latest_time = st.st_mtim;
  }
  // Finding nothing is a success with an empty path, distinct from the failure for a directory
  // that cannot be opened.
  if (latest.empty()) return RollbackName();
  const std::string relative = dir + latest;
  g_rollback_reserved.insert(relative);
  auto abs = AbsolutePath(relative);
  if (!abs) {
    runlog::Errf("get abs for latest rollback file has error:{}", abs.error().message);
    return RollbackName(relative, relative);
  }
  return RollbackName(*abs, relative);
}

// Call this while the RollbackName is still held: once it is released and before the rename,
// another rollback could choose the same file. The retired name no longer passes IsRollbackFileOf,
// so later searches skip it.
void backRollbackFile(const std::string& path) {
  // An empty path is what a search without a result gives; there is nothing to retire.
  if (path.empty()) return;
  // A failed rename leaves the file in place; it is found again next time.
  (void)std::rename(path.c_str(), RetiredName(path).c_str());
}

}  // namespace vexa::compliance
