/*
 * Plants, refills and removes decoy files, and picks the home directories that get them. The
 * machine tag feeds the two base names; a base name joined to a directory gives the path that
 * FillContent fills, on a policy update as well as when a hit triggers re-planting. The bait list
 * carries the planted paths over to a later update, which passes those it did not plant to
 * RemoveDecoy. Apart from the constant content no state is kept, so callers must serialise work on
 * the same paths themselves.
 */
#include "module/ransomware/decoy_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/common.h"
#include "common/io.h"
#include "common/unique_fd.h"

namespace vexa::ransomware {
namespace {

std::string ErrText(int err) { return std::strerror(err); }

bool IsTagByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

const std::string& DecoyContent() {
  static const std::string content = [] {
    std::string text;
    text.reserve(kDecoySize);
    for (int i = 0; i < kDecoyRepeats; ++i) text.append(kDecoyText);
    return text;
  }();
  return content;
}

}  // namespace

std::string MachineTagFrom(std::string_view output) {
  constexpr std::size_t kTagStart = 26;
  // Tested before substr, which throws when its start lies past the end. For
  // 00112233-4455-6677-8899-aabbccddeeff the last group begins at byte 24, so the tag is bbccddee.
  if (output.size() < kTagStart + kMachineTagSize) return std::string(kFallbackMachineTag);
  std::string_view tag = output.substr(kTagStart, kMachineTagSize);
  if (!std::all_of(tag.begin(), tag.end(), IsTagByte)) return std::string(kFallbackMachineTag);
  return std::string(tag);
}

std::string MachineTag(const std::string& dmidecode) {
  return MachineTagFrom(GetCommandOutputWithoutErr(dmidecode, {"-s", "system-uuid"}));
}

std::array<std::string, 2> BaitFileNames(std::string_view tag) {
  return {".00" + std::string(tag) + ".docx", ".ZZ" + std::string(tag) + ".docx"};
}

std::string DecoyPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // The empty test guards back(), which is undefined on an empty string; an empty directory thus
  // gives a path at the root.
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::string ParentDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/x.docx" the cut below would leave an empty string, so the root is named outright.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<FilledDecoy> FillContent(const std::string& path, Reporter& runLog) {
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    // Copied at once, since the logging call may change errno.
    std::string err = ErrText(errno);
    runLog.Warnf("decoy {} skipped: its status cannot be read: {}", path, err);
    return Fail(err);
  }
  if (exists && !S_ISREG(st.st_mode)) {
    runLog.Warnf("decoy {} skipped: not a regular file", path);
    return Fail("not a regular file");
  }
  const bool fill = !exists || st.st_size == 0;
  if (fill) runLog.Printf("填充诱饵文件:{}", path);

  // The name may have changed since the status was read: a link put there
  // now is refused by O_NOFOLLOW, anything but a regular file by the check
  // below, and O_NONBLOCK keeps a fifo from holding the agent up.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (fill ? O_RDWR | O_CREAT : O_RDONLY);
  // Without O_TRUNC, a file that gained content since lstat keeps it. The umask may narrow the
  // creation mode, which is why fchmod follows.
  UniqueFd fd(::open(path.c_str(), flags, kDecoyMode));
  if (!fd) return Fail(ErrText(errno));
  // From here st describes the opened file, so the tests of type, size and link count no longer
  // depend on what the path names.
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrText(errno));
  if (!S_ISREG(st.st_mode)) {
    runLog.Warnf("decoy {} skipped: not a regular file", path);
    return Fail("not a regular file");
  }

  // A file with a second name may be somebody else's file linked here:
  // neither its content nor its mode is the decoy's to change.
  if (fill && st.st_size == 0 && st.st_nlink > 1) {
    runLog.Warnf("decoy {} skipped: the file has other names", path);
    return Fail("the file has other names");
  }
  FilledDecoy result;
  if (fill && st.st_size == 0) {
    if (auto written = WriteAll(fd.get(), DecoyContent()); !written) return std::unexpected(written.error());
    result.Written = true;
  }
  // A refused mode change is no failure: ModeChanged stays false and plantIn only warns.
  if (st.st_nlink == 1 && ::fchmod(fd.get(), kDecoyMode) == 0) result.ModeChanged = true;
  // Closed explicitly because some file systems report a failed write only at this point.
  if (fd.close() != 0) return Fail(ErrText(errno));
  return result;
}

Result<bool> RemoveDecoy(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(ErrText(errno));
}

std::vector<std::string> HomeDirs(const std::string& homeRoot, Reporter& runLog) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(homeRoot.c_str());
  if (dir == nullptr) {
    runLog.Errf("get file form /home has error :{}", ErrText(errno));
    return {};
  }
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // ".", ".." and hidden ones such as the decoy directory
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the limit below pick the same homes each time
  // while the directory is unchanged.
  std::sort(names.begin(), names.end());

  std::vector<std::string> homes;
  for (const std::string& name : names) {
    // Counts accepted homes only, so plain files and links among the names do not use up the
    // limit.
    if (homes.size() == kMaxHomeDirs) break;
    std::string path = homeRoot + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    runLog.Printf("/home`s sub dir: {}", name);
    homes.push_back(std::move(path));
  }
  return homes;
}

std::vector<std::string> ReadBaitList(const std::string& path) {
  std::vector<std::string> paths;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

Result<void> WriteBaitList(const std::string& path, const std::vector<std::string>& paths) {
  std::string content;
  for (const std::string& p : paths) {
    content.append(p);
    content.push_back('\n');
  }
  return ReplaceFile(content, path, {.mode = 0600, .durable = true});
}

}  // namespace vexa::ransomware
