// A temporary directory tree for baseline tests: <root>/bin is the working
// directory while the tree exists, as the agent's executable directory is.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.h"

namespace vexa::testing {

class TempTree {
 public:
  // Report heads show paths built from the working directory, which has its
  // symbolic links resolved.
  TempTree() : root_(std::filesystem::canonical(dir_.path())) {
    for (const char* dir :
         {"bin", "compliance/template", "compliance/items", "compliance/log", "compliance/rollback", "policy"}) {
      std::filesystem::create_directories(root_ / dir);
    }
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "bin");
  }
  // Leaves the tree before dir_ removes it.
  ~TempTree() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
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
  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path previous_;
};

}  // namespace vexa::testing
