// The agent's settings: command-line options, a YAML file and environment
// variables, resolved once at start-up into GlobalConfig.
//
// Precedence per key, highest first: environment variable (the key in
// capitals, ignored when empty), configuration file (keys compared without
// regard to letter case), command-line option as given, option default.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexa {

struct MorvaneConfig {
  std::string Host;
  std::string GRPC;
  std::string LogPath;
  bool HostPolicy = false;
  std::string DefaultFilePosture;
  std::string HostDefaultFilePosture;
  bool CoverageTest = false;
  std::vector<std::string> LsmOrder;
  std::string BPFFsPath;
  std::string CpuLimit;
  bool EnableFileProtect = false;
  bool EnableRansomWareProtect = false;
  bool EnableIDS = false;
  // The TCP address the gRPC port listens on; empty for every interface.
  std::string GRPCAddress;
  // Mutual TLS on the gRPC port: the server's certificate and key and the CA
  // of the clients' certificates (PEM files); all empty for plain TCP.
  std::string TLSCert;
  std::string TLSKey;
  std::string TLSClientCA;
};

// The process-wide settings. Filled once by LoadConfig on the main thread
// before any other thread exists; only read afterwards, without locking.
extern MorvaneConfig GlobalConfig;

// The record as one text: fields in order as Name:value separated by spaces,
// in braces, the list in brackets ("{Host:node1 GRPC:32767 ... EnableIDS:false}").
std::string FormatConfig(const MorvaneConfig& config);

// Looks an environment variable up; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup ProcessEnvironment();

// The keyed configuration source: option values as defaults, one file's top
// level, and (once switched on) the environment.
class ConfigSource {
 public:
  void SetDefault(const std::string& key, std::string value);
  void EnableEnvironment(EnvLookup lookup);

  // Reads a YAML file (".yaml" or ".yml"); its keys replace any file read
  // before. Scalars are kept as text (an unquoted on stays "on"; booleans
  // become "true"/"false"; null becomes empty). On error nothing changes.
  Result<void> ReadFile(const std::string& path);
  // Forgets the file content.
  void ClearFile();

  // The value by precedence; absent when no layer has the key.
  std::optional<std::string> Lookup(const std::string& key) const;
  std::string GetString(const std::string& key) const;
  // true, false, 1, 0, t, f and their capitalised forms; anything else false.
  bool GetBool(const std::string& key) const;

 private:
  std::map<std::string, std::string> defaults_;  // keys lower-cased
  std::map<std::string, std::string> file_;      // keys lower-cased
  EnvLookup env_;
};

// The one source of the process: the run log's set-up reads the default file
// into it, LoadConfig completes it.
ConfigSource& SharedConfigSource();

// Reads the file the run log's threshold comes from into the shared source and
// answers whether its logLevel (trimmed) is exactly "DEBUG". A missing or
// unreadable file answers false and leaves the source without a file.
bool ReadRunLogConfig(const std::string& path);

// One command-line option.
struct OptionDef {
  std::string name;
  bool is_bool = false;
  std::string default_value;
  std::string help;
};

// The options with their defaults; `host_default` is the host name label.
std::vector<OptionDef> DefineOptions(const std::string& host_default);

// The system host name cut at its first "."; empty when it can't be read.
std::string HostNameLabel();

// "name:value ..." for every option, in ascending byte order of the names.
std::string FormatArguments(const std::vector<OptionDef>& options);

// How option parsing ended the process: the text for standard error and the
// exit status (2 for an error, 0 for a help request).
struct OptionExit {
  int status = 2;
  std::string text;
};

// Parses argv (program name first) with single-dash long options; parsing
// stops at the first argument that is not an option. The result maps every
// option name to its value after parsing (given or default).
std::expected<std::map<std::string, std::string>, OptionExit> ParseOptions(const std::vector<std::string>& argv,
                                                                           const std::vector<OptionDef>& options);

// Everything LoadConfig takes from the process, so that it can run in tests.
struct ConfigInputs {
  std::vector<std::string> argv;
  EnvLookup env;
  std::string host_default;
};

// The outcome of a load that ended the process's start-up: an option exit, or
// a configuration file that could not be read.
struct LoadFailure {
  std::optional<OptionExit> exit;  // set for option errors and help requests
  std::string error;               // otherwise the error text
};

// Resolves the settings into `out` through `source`, logging the "Arguments"
// and "Final Configuration" lines to the run log.
std::expected<void, LoadFailure> LoadConfigFrom(const ConfigInputs& inputs, ConfigSource& source, MorvaneConfig& out);

// The process version: argv and environment of the process, the shared
// source, GlobalConfig. Option errors and help requests print the usage on
// standard error and end the process (status 2 or 0). Returns the error of a
// configuration file that exists but can't be read.
Result<void> LoadConfig(int argc, char** argv);

}  // namespace vexa
