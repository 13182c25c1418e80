#include "feeder/seclog_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/console.h"
#include "log/runlog.h"

namespace vexa::feeder {
namespace {

constexpr std::string_view kAccessControl = "access_control";
constexpr std::string_view kRansomware = "ransomware";

// One reusable line buffer per thread, so that writing a line allocates
// nothing once the buffer has grown to the usual line length.
std::string& LineBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

void TrimLineBuffer(std::string& buffer) {
  // An unusually long line should not pin its memory for the thread's life.
  if (buffer.capacity() > std::size_t{64} * 1024) std::string().swap(buffer);
}

}  // namespace

Result<std::unique_ptr<SecLogOutput>> SecLogOutput::Open(const std::string& log_path, const Paths& paths,
                                                         const RotatingFileWriter::Options& rotation) {
  if (log_path == "stdout") return std::unique_ptr<SecLogOutput>(new SecLogOutput(Mode::kStdout));
  if (log_path == "none") return std::unique_ptr<SecLogOutput>(new SecLogOutput(Mode::kNone));

  std::unique_ptr<SecLogOutput> out(new SecLogOutput(Mode::kFiles));
  const std::string* names[2] = {&paths.access_control, &paths.ransomware};
  for (std::size_t i = 0; i < out->files_.size(); ++i) {
    File& file = out->files_[i];
    file.path = *names[i];
    file.handle = UniqueFd(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!file.handle) return Fail(file.path);
    auto writer = RotatingFileWriter::Open(file.path, rotation);
    if (!writer) return Fail(file.path);
    file.writer = std::move(*writer);
    file.open.store(true);
  }
  return out;
}

void SecLogOutput::Push(const SecLog& log, std::string_view module) {
  if (mode_ == Mode::kNone) return;
  File* file = nullptr;
  if (mode_ == Mode::kFiles) {
    if (module == kAccessControl) {
      file = &files_[0];
    } else if (module == kRansomware) {
      file = &files_[1];
    }
    if (file == nullptr || !file->open.load(std::memory_order_acquire)) return;
  }

  std::string& line = LineBuffer();
  AppendSecLogJson(log, line);
  line.push_back('\n');
  if (file == nullptr) {
    // Standard output only; like any print to it, a failure is not reported.
    (void)console::Out(line);
  } else {
    WriteToFile(*file, line);
  }
  TrimLineBuffer(line);
}

void SecLogOutput::WriteToFile(File& file, std::string_view line) {
  // A console that is merely full drops the line from the console only; a
  // console that fails keeps it from the file too, as one combined writer.
  if (int error = 0; !console::Out(line, &error) && error != EAGAIN) {
    runlog::Errf("write standard output: {}", std::strerror(error));
    return;
  }
  if (auto written = file.writer->Write(line); !written) runlog::Err(written.error().message);
}

std::vector<std::string> SecLogOutput::CloseFiles() {
  std::vector<std::string> errors;
  for (File& file : files_) {
    if (!file.open.exchange(false)) continue;
    if (file.handle.close() != 0) errors.push_back(fmt::format("close {}: {}", file.path, std::strerror(errno)));
  }
  return errors;
}

}  // namespace vexa::feeder
