// Shared pieces of the host map tests: a private mount namespace (so that
// nothing mounted here outlives the test program), a scratch directory with
// a BPF file system on it, and a reporter that keeps what it was told.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/reporter.h"

namespace vexa::testing {

// Enters a private mount namespace once per test program.
inline bool PrivateMounts() {
  static const bool ok = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return ok;
}

// A fresh directory, removed (and unmounted) at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexa-bpf-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    while (::umount2(path_.c_str(), MNT_DETACH) == 0) {
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class CaptureReporter final : public Reporter {
 public:
  void Report(runlog::Level level, std::string_view text) override { lines.emplace_back(level, std::string(text)); }
  bool Has(runlog::Level level, std::string_view text) const {
    for (const auto& [l, t] : lines) {
      if (l == level && t == text) return true;
    }
    return false;
  }
  std::vector<std::pair<runlog::Level, std::string>> lines;
};

}  // namespace vexa::testing
