// The file side of the decoys: their machine-specific names, their content,
// planting and removing them, the home directories that get them and the
// list of planted decoys kept on disk.
//
// Decoys are planted by root into directories that other users may own or
// write (home directories, /var/tmp), so nothing here follows a symbolic
// link at a decoy's name, opens anything but a regular file, or changes the
// mode of a file that has another name elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "log/reporter.h"

namespace vexa::ransomware {

// The decoy content: this text 50 times, 3000 bytes, no separators.
inline constexpr std::string_view kDecoyText = "此文件为勒索病毒诱饵文件，请勿操作！！！";
inline constexpr int kDecoyRepeats = 50;
inline constexpr std::size_t kDecoySize = kDecoyText.size() * kDecoyRepeats;
inline constexpr unsigned kDecoyMode = 0666;
inline constexpr unsigned kDecoyHomeMode = 0755;

// The machine tag when the host has no usable system identifier: the same
// on every such host and every run.
inline constexpr std::string_view kFallbackMachineTag = "v7q2k9m4";
inline constexpr std::size_t kMachineTagSize = 8;
// At most this many home directories get decoys.
inline constexpr std::size_t kMaxHomeDirs = 5;

// The machine tag from the output of "dmidecode -s system-uuid": its bytes
// 26 to 33 (the 3rd to 10th characters of the identifier's last group). An
// output shorter than 34 bytes, or one whose tag bytes are not ASCII letters
// and digits (a warning text, say), gives the fallback tag: the tag becomes
// part of file names.
std::string MachineTagFrom(std::string_view dmidecodeOutput);
// Runs `dmidecode -s system-uuid` and answers its tag (the fallback tag when
// it cannot be run or fails).
std::string MachineTag(const std::string& dmidecode);

// The two decoy base names, in planting order: ".00<tag>.docx", ".ZZ<tag>.docx".
std::array<std::string, 2> BaitFileNames(std::string_view tag);

// `dir` + "/" + `name`, without doubling a "/" that ends `dir`.
std::string DecoyPath(std::string_view dir, std::string_view name);

// The parent directory of a decoy path ("/" for a file at the root).
std::string ParentDir(std::string_view path);

struct FilledDecoy {
  bool Written = false;       // the content was written now
  bool ModeChanged = false;   // its mode is now 0666
};

// Makes `path` a decoy: a missing or empty regular file gets the decoy
// content (created with mode 0666 when missing); a file with content is
// left as it is. Either way its mode is then set to 0666, unless the file
// has other names too. Fails without touching anything when the path is a
// symbolic link or not a regular file, an empty file with other names, or
// its status cannot be read for another reason than absence (all with a
// warning in `runLog`), and when it cannot be opened or written. The info record "填充诱饵文件:<path>"
// precedes every fill.
Result<FilledDecoy> FillContent(const std::string& path, Reporter& runLog);

// Removes a decoy file (its name only: a link there is removed, not
// followed); false when there was nothing to remove.
Result<bool> RemoveDecoy(const std::string& path);

// The first five directories under `homeRoot` by name (symbolic links and
// names beginning with "." excluded), as `homeRoot` + "/" + name, each
// logged as "/home`s sub dir: <name>". An unreadable `homeRoot` gives none
// and the error record "get file form /home has error :<error>".
std::vector<std::string> HomeDirs(const std::string& homeRoot, Reporter& runLog);

// The planted decoys listed in the cache file, one a line; none when the
// file is missing or unreadable.
std::vector<std::string> ReadBaitList(const std::string& path);
// Replaces the cache file with `paths`, one a line, each ended by "\n". The
// new list is written beside the old one and renamed over it, so that the
// file always holds a whole list: the one a later start needs to remove
// the decoys. Only root may read or write it (mode 0600): a start with
// ransomware protection off deletes every file it names.
Result<void> WriteBaitList(const std::string& path, const std::vector<std::string>& paths);

}  // namespace vexa::ransomware
