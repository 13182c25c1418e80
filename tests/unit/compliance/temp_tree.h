// A temporary directory tree for baseline tests: <root>/bin is the working
// directory while the tree exists, as the agent's executable directory is.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.h"

namespace vexa::testing {

class TempTree {
 public:
  TempTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "vexa-baseline-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Report heads show paths built from the working directory, which has
    // its symbolic links resolved.
    root_ = std::filesystem::canonical(templ);
    for (const char* dir :
         {"bin", "compliance/template", "compliance/items", "compliance/log", "compliance/rollback", "policy"}) {
      std::filesystem::create_directories(root_ / dir);
    }
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "bin");
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::string& relative) const { return root_ / relative; }

  void Write(const std::string& relative, const std::string& content, bool executable = false) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (executable) ::chmod(path.c_str(), 0755);
  }

  std::string Read(const std::string& relative) const { return ReadFile(root_ / relative); }

 private:
  std::filesystem::path root_;
  std::filesystem::path previous_;
};

}  // namespace vexa::testing
