// Where security log lines go, decided once from the logPath setting:
// "stdout" (standard output only), "none" (nowhere), or anything else: the
// module's log file, each line written first to standard output and then to
// the module's size-rotating file. A line that cannot be written to standard
// output does not reach the file either; the failure goes to the run log.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "log/rotating_writer.h"
#include "types/seclog.h"

namespace vexa::feeder {

class SecLogOutput {
 public:
  struct Paths {
    std::string access_control;  // lines of module "access_control"
    std::string ransomware;      // lines of module "ransomware"
  };

  // Opens the two files (access control first) when `log_path` selects them.
  // On failure the error text is the path of the file that could not be opened.
  static Result<std::unique_ptr<SecLogOutput>> Open(const std::string& log_path, const Paths& paths,
                                                    const RotatingFileWriter::Options& rotation);

  // Writes the record's JSON line and a newline. Safe from any thread; each
  // line goes to each output in one write, so lines of up to 4096 bytes are
  // never split by others. Lines of other modules, and every line after
  // CloseFiles, are dropped.
  void Push(const SecLog& log, std::string_view module);

  // Closes the file handles; returns the text of each failed close.
  std::vector<std::string> CloseFiles();

 private:
  enum class Mode { kStdout, kNone, kFiles };
  struct File {
    std::string path;
    UniqueFd handle;  // open (append, 0666) while file logging is on; lines are not written through it
    std::atomic<bool> open{false};
    std::unique_ptr<RotatingFileWriter> writer;  // lives as long as the output
  };

  explicit SecLogOutput(Mode mode) : mode_(mode) {}
  void WriteToFile(File& file, std::string_view line);

  Mode mode_;
  std::array<File, 2> files_;  // access control, ransomware
};

}  // namespace vexa::feeder
