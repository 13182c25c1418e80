// Helpers for feeder tests: a temporary directory, the run log captured in a
// file, standard output captured in a file, and a feeder that serves on a
// system-chosen loopback port with every file it writes in the temporary directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feeder/feeder.h"
#include "support/scratch.h"
#include "log/runlog.h"

namespace vexa::testing {

namespace fs = std::filesystem;

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++count;
  return count;
}

// Polls `done` until it holds or ten seconds pass (a bound against hanging, not a timing check).
inline bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Sends the run log, at DEBUG, to a file of its own.
class RunLogCapture {
 public:
  explicit RunLogCapture(const TempDir& dir) : file_(dir / "run.log") {
    EXPECT_TRUE(runlog::Setup({.threshold = runlog::Level::Debug, .file = file_, .to_stdout = false}));
  }
  std::string Text() const { return ReadFile(file_); }
  bool WaitFor(const std::string& needle, std::size_t count = 1) const {
    return Eventually([&] { return CountOf(Text(), needle) >= count; });
  }

 private:
  std::string file_;
};

// Points standard output at a file while it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() const { return ReadFile(file_); }

 private:
  std::string file_;
  int saved_ = -1;
};

inline FeederOptions TestOptions(const TempDir& dir) {
  FeederOptions o;
  o.grpc_port = "0";
  o.host = "test-host";
  o.port_file = dir / "Vexa.pid";
  o.access_control_log = dir / "access_control.log";
  o.ransom_log = dir / "ransom_detection.log";
  o.listen_pause = std::chrono::milliseconds(10);
  o.destroy_pause = std::chrono::milliseconds(10);
  o.shutdown_grace = std::chrono::milliseconds(500);
  return o;
}

// A feeder serving on its own thread; destroyed (and the thread joined) at the end.
class ServingFeeder {
 public:
  explicit ServingFeeder(FeederOptions options, const std::function<void(Feeder&)>& before_serving = {}) {
    node_.NodeIP = "192.0.2.7";
    feeder_ = Feeder::NewFeeder(node_, node_lock_, std::move(options));
    if (!feeder_) return;
    if (before_serving) before_serving(*feeder_);
    server_ = std::thread([this] { feeder_->ServeLogFeeds(); });
  }
  ~ServingFeeder() { Destroy(); }
  void Destroy() {
    if (feeder_) feeder_->DestroyFeeder();
    if (server_.joinable()) server_.join();
  }
  Feeder& operator*() { return *feeder_; }
  Feeder* operator->() { return feeder_.get(); }
  explicit operator bool() const { return feeder_ != nullptr; }
  std::string Target() const { return "127.0.0.1" + feeder_->Port(); }
  const Node& node() const { return node_; }

 private:
  Node node_;
  std::shared_mutex node_lock_;
  std::unique_ptr<Feeder> feeder_;
  std::thread server_;
};

}  // namespace vexa::testing
