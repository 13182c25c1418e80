/*
 * Collects host helpers: running programs, filtering text, formatting times, and deleting or
 * replacing files. The command helpers rest on the process functions, which also reap the child,
 * and turn its end into an empty text or an error. Both file writers follow one path: create a
 * temporary file in the target's directory, fill it, close it, then rename it over the target.
 * That order matters, because the rename publishes whatever the temporary file holds. ReplaceFile
 * and IsReplaceFileTemporary share one alphabet and one name pattern, so a change to either must
 * be made in both.
 */
#include "common/common.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "common/io.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "log/runlog.h"

namespace vexa {
namespace {

// RunAndCollect writes this whole text into a pipe before the child exists to read it, so it must
// stay small enough to fit the pipe's buffer.
constexpr std::string_view kStdinText = "values written to stdin are passed to cmd's standard input";

// The characters of the six that end a temporary name of ReplaceFile.
constexpr std::string_view kTemporaryLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

std::string GetCommandOutputWithoutErr(const std::string& program, const std::vector<std::string>& args) {
  CollectedRun run = RunAndCollect(program, args, {.with_stderr = true, .input = kStdinText});
  // Output gathered before a failed exit is dropped here, so a caller can't tell a failure from a
  // successful run that printed nothing.
  if (!run.status) return "";
  return std::move(run.output);
}

Result<void> RunCommandAndWaitWithErr(const std::string& program, const std::vector<std::string>& args) {
  // A successful Spawn leaves a child that must be reaped; WaitChild does that and turns a
  // non-zero exit or a signal into the error.
  auto pid = Spawn(program, args, {});
  if (!pid) return std::unexpected(pid.error());
  return WaitChild(*pid);
}

std::string TrimString(std::string_view text) {
  std::string out;
  TrimStringInto(text, out);
  return out;
}

// The output buffer is cleared first, so `text` must not view the storage of `out`. Kept
// characters are copied as their original bytes, which is why reserving the input's size is
// enough.
void TrimStringInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  ForEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    if (c < 0) return true;  // not valid UTF-8
    constexpr uint32_t kKeep = U_GC_L_MASK | U_GC_ND_MASK | U_GC_P_MASK;
    UErrorCode status = U_ZERO_ERROR;
    // The category mask already admits ordinary ideographs, which count as letters. The script
    // test adds Han characters of other categories, such as U+3007, the ideographic zero, which is
    // a letter number.
    if ((U_GET_GC_MASK(c) & kKeep) != 0 || uscript_getScript(c, &status) == USCRIPT_HAN) out.append(bytes);
    return true;
  });
}

void DeleteFileInPathFile(const std::string& list_path) {
  struct stat st {};
  // Checking first lets a missing list count as normal, with a debug record only, while a list
  // that exists but can't be opened is logged as an error.
  if (::stat(list_path.c_str(), &st) != 0) {
    runlog::Debugf("file:{} dose not exist", list_path);
    return;
  }
  std::FILE* file = std::fopen(list_path.c_str(), "re");
  if (file == nullptr) {
    runlog::Errf("failed to access file {} ,err:{}", list_path, std::strerror(errno));
    return;
  }

  constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
  std::string line;
  bool done = false;
  while (!done) {
    line.clear();
    int c = 0;
    // `c` is an int so that EOF stays distinct from a 0xFF byte in a path.
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      if (line.size() >= kMaxLine) break;
    }
    // An over-long line ends the reading, as does the end of the file.
    if (line.size() >= kMaxLine) break;
    // A last line without a line break is still handled, whereas the empty remainder after a final
    // line break is not taken for another path.
    if (c == EOF) {
      done = true;
      if (line.empty()) break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string path(TrimSpace(line));
    // A blank line becomes an empty path, for which remove fails with ENOENT, so it is passed over
    // like a missing file. Other failures are logged and the loop goes on to the next path.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      runlog::Printf("delete file :{} has error: {}", path, std::strerror(errno));
    }
  }
  std::fclose(file);
}

DateTime FormatDateTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // Division rounds toward zero, so moments before the epoch leave a negative fraction. Half a
  // second before it gives seconds 0 and fraction -500000, corrected to -1 and 500000, which
  // prints as 1969-12-31T23:59:59.500000Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return {seconds, fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction)};
}

DateTime GetDateTimeNow() { return FormatDateTime(std::chrono::system_clock::now()); }

bool IsInK8sCluster() {
  if (std::getenv("KUBERNETES_SERVICE_HOST") != nullptr) return true;
  struct stat st {};
  return ::stat("/run/secrets/kubernetes.io", &st) == 0;
}

std::string GetMapRoot() { return paths::kBpfPinRoot; }

Result<void> WriteToFile(std::string_view content, const std::string& path) {
  // mkostemp needs the six X characters at the end and overwrites them in place, so `temp` holds
  // the real name afterwards.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // The error number is passed in as an argument because unlink may change errno before the
  // message is built.
  auto fail = [&](std::string_view what, int err) {
    ::unlink(temp.c_str());
    return Fail(fmt::format("{} {}: {}", what, path, std::strerror(err)));
  };
  // Sets the mode exactly, whatever the file-creation mask took away when the file was created.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  if (auto written = WriteAll(fd.get(), content); !written) {
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, written.error().message));
  }
  // Some file systems report a failed write only at close, so this is checked while the old file
  // is still in place.
  if (fd.close() != 0) return fail("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

Result<void> ReplaceFile(std::string_view content, const std::string& path, const ReplaceFileOptions& options) {
  // The directory part is kept in the temporary name, because rename works only within one file
  // system. For "a/b.yaml" the directory is "a" and the prefix "a/.b.yaml.tmp-"; a path without a
  // slash uses ".".
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name near the file-name limit gets a short temporary name.
  const std::string prefix = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." +
                             (base.size() > 200 ? std::string("long") : base) + ".tmp-";
  // The kernel applies the file-creation mask to the mode given to open.
  std::random_device random;
  std::string temp;
  int raw = -1;
  // Only a name that is already taken leads to another draw, up to 100 times. Any other error,
  // such as a missing directory, would recur and ends the loop at once.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = prefix;
    for (int i = 0; i < 6; ++i) temp += kTemporaryLetters[random() % kTemporaryLetters.size()];
    // O_EXCL guarantees a newly created file: an existing entry, even a symbolic link, makes the
    // open fail instead of being written through.
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(options.mode));
    if (raw < 0 && errno != EEXIST) break;
  }
  UniqueFd fd(raw);
  if (fd.get() < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto fail = [&](std::string_view what, int err) {
    ::unlink(temp.c_str());
    return Fail(fmt::format("{} {}: {}", what, path, std::strerror(err)));
  };
  if (auto written = WriteAll(fd.get(), content); !written) {
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, written.error().message));
  }
  // Must come before the rename; otherwise a crash could leave the new name pointing at content
  // that never reached the disk.
  if (options.durable && ::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.close() != 0) return fail("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename changes the directory, so the directory needs its own flush. An error from here on
  // means the new content is already in place but may not survive a crash.
  if (options.durable) {
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0 || ::fsync(dirFd.get()) != 0) {
      return Fail(fmt::format("sync {}: {}", dir, std::strerror(errno)));
    }
  }
  return {};
}

bool IsReplaceFileTemporary(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  // The shortest match has 12 characters: the leading dot, the five of the mark and the six drawn
  // ones. In ".a.yaml.tmp-Ab3xY9", 18 long, the tail starts at 7 and reads ".tmp-Ab3xY9".
  if (name.size() < 1 + kMark.size() + 6 || name.front() != '.') return false;
  const std::string_view tail = name.substr(name.size() - 6 - kMark.size());
  // The six drawn characters are letters and digits only: a name such as
  // ".a.tmp-b.yaml" (the cache file of a policy named ".a.tmp-b") is no temporary.
  return tail.starts_with(kMark) && tail.find_first_not_of(kTemporaryLetters, kMark.size()) == std::string_view::npos;
}

}  // namespace vexa
