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

#include "common/paths.h"
#include "common/process.h"
#include "common/utf8.h"
#include "log/runlog.h"

namespace vexa {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

  int get() const { return fd_; }
  // Closes now; the close error, if any.
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kStdinText = "values written to stdin are passed to cmd's standard input";

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string GetCommandOutputWithoutErr(const std::string& program, const std::vector<std::string>& args) {
  auto input = MakePipe();
  auto output = MakePipe();
  if (!input || !output) return "";

  // The text is far below the pipe's capacity, so it is written whole before
  // the program starts and the write can never wait for the reader.
  if (!WriteAll(input->write.get(), kStdinText)) return "";
  if (int err = input->write.Close(); err != 0) runlog::Warnf("Error closing stdin {}\n", std::strerror(err));

  auto pid = Spawn(program, args,
                   {.stdin_fd = input->read.get(), .stdout_fd = output->write.get(), .stderr_fd = output->write.get()});
  input->read.Close();
  output->write.Close();
  if (!pid) return "";

  std::string collected;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(output->read.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    collected.append(buffer, static_cast<std::size_t>(n));
  }
  if (!WaitChild(*pid)) return "";
  return collected;
}

Result<void> RunCommandAndWaitWithErr(const std::string& program, const std::vector<std::string>& args) {
  auto pid = Spawn(program, args, {});
  if (!pid) return std::unexpected(pid.error());
  return WaitChild(*pid);
}

std::string TrimString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    if (c < 0) return true;  // not valid UTF-8
    constexpr uint32_t kKeep = U_GC_L_MASK | U_GC_ND_MASK | U_GC_P_MASK;
    UErrorCode status = U_ZERO_ERROR;
    if ((U_GET_GC_MASK(c) & kKeep) != 0 || uscript_getScript(c, &status) == USCRIPT_HAN) out.append(bytes);
    return true;
  });
  return out;
}

void DeleteFileInPathFile(const std::string& list_path) {
  struct stat st {};
  if (::stat(list_path.c_str(), &st) != 0) {
    runlog::Debug("file:{} dose not exist" + list_path);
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
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      if (line.size() >= kMaxLine) break;
    }
    // An over-long line ends the reading, as does the end of the file.
    if (line.size() >= kMaxLine) break;
    if (c == EOF) {
      done = true;
      if (line.empty()) break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string path(TrimSpace(line));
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
  std::string temp = path + ".XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto fail = [&](std::string_view what, int err) {
    ::unlink(temp.c_str());
    return Fail(fmt::format("{} {}: {}", what, path, std::strerror(err)));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  if (!WriteAll(fd.get(), content)) return fail("write", errno);
  if (int err = fd.Close(); err != 0) return fail("close", err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace vexa
