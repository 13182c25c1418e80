/*
 * Settings are resolved in layers and copied into one plain record. LoadConfigFrom turns argv into
 * name and value pairs, stores them as the lowest layer of a ConfigSource, switches the
 * environment on, reads the YAML file if there is one, and then asks the source for each setting
 * by key. The source folds keys to lower case when storing and looking up, so the spelling used in
 * a file need not match the option name. The same shared source may already hold a file read by
 * ReadRunLogConfig. The result is built in a local record and handed over after the port check, so
 * a failed load leaves the caller's record as it was.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/io.h"
#include "log/runlog.h"

namespace vexa {

// Holds the member defaults until LoadConfigFrom assigns the finished record as its last step; a
// failed load does not touch it.
MorvaneConfig GlobalConfig;

namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF, which a plain char above 127 could give.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Forms environment variable names from keys. No separators are added: gRPCAddress is looked up as
// GRPCADDRESS, while access_control becomes ACCESS_CONTROL.
std::string Upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The accepted boolean spellings; absent for anything else.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return false;
  // Absent lets callers differ: ParseOptions rejects the command line, while GetBool reads the
  // value as false.
  return std::nullopt;
}

// Decimal digits only, 0 to 65535: what the listener takes as a port number
// rather than as a service name or nothing at all.
bool IsPortNumber(std::string_view text) {
  // Five digits keep the sum at 99999 or less, so it can't overflow. Leading zeros count towards
  // the limit: "00080" passes, "000080" does not.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits can still be too large: "70000" gets through the loop and is refused here.
  return value <= 65535;
}

// Any stat failure counts as absent, including a dangling symbolic link or a directory that may
// not be searched.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A plain (unquoted) YAML scalar resolved the way a YAML 1.2 reader does for
// the kinds that matter here: booleans become "true"/"false", null is absent,
// everything else keeps its written text (so an unquoted on stays "on").
std::optional<std::string> ScalarText(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // yaml-cpp tags a plain scalar "?". Quoting therefore protects a word from the conversions
  // below: a quoted "True" stays "True", a plain True becomes "true".
  if (node.Tag() != "?") return text;  // quoted or explicitly tagged
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE"};
  if (std::ranges::find(kNull, text) != std::end(kNull)) return std::nullopt;
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return "true";
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return "false";
  return text;
}

std::string Usage(const std::string& program, const std::vector<OptionDef>& options) {
  std::vector<const OptionDef*> sorted;
  for (const auto& o : options) sorted.push_back(&o);
  // Sorts pointers, so the caller's list keeps its order; ParseOptions relies on that order for
  // its option codes.
  std::ranges::sort(sorted, {}, [](const OptionDef* o) { return o->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto* o : sorted) {
    out += fmt::format("  -{}{}\n", o->name, o->is_bool ? "" : " string");
    if (o->is_bool) {
      out += fmt::format("    \t{} (default {})\n", o->help, o->default_value);
    } else {
      out += fmt::format("    \t{} (default \"{}\")\n", o->help, o->default_value);
    }
  }
  return out;
}

}  // namespace

std::string FormatConfig(const MorvaneConfig& c) {
  std::string lsm;
  for (std::size_t i = 0; i < c.LsmOrder.size(); ++i) {
    if (i > 0) lsm += ' ';
    lsm += c.LsmOrder[i];
  }
  // The arguments must follow the order of the names in the format text. Strings and booleans both
  // fit {}, so a swapped pair would compile and be logged under the wrong name. Doubled braces
  // print as single ones.
  return fmt::format(
      "{{Host:{} GRPC:{} LogPath:{} HostPolicy:{} DefaultFilePosture:{} HostDefaultFilePosture:{} "
      "CoverageTest:{} LsmOrder:[{}] BPFFsPath:{} CpuLimit:{} EnableFileProtect:{} "
      "EnableRansomWareProtect:{} EnableIDS:{} GRPCAddress:{} TLSCert:{} TLSKey:{} TLSClientCA:{}}}",
      c.Host, c.GRPC, c.LogPath, c.HostPolicy, c.DefaultFilePosture, c.HostDefaultFilePosture, c.CoverageTest, lsm,
      c.BPFFsPath, c.CpuLimit, c.EnableFileProtect, c.EnableRansomWareProtect, c.EnableIDS, c.GRPCAddress, c.TLSCert,
      c.TLSKey, c.TLSClientCA);
}

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment can invalidate the pointer getenv
    // returns. A variable set to nothing comes back as an empty string, not as absent.
    return std::string(value);
  };
}

void ConfigSource::SetDefault(const std::string& key, std::string value) { defaults_[Lower(key)] = std::move(value); }

// Until this is called env_ is empty and Lookup goes straight to the file layer. Passing an empty
// function switches the environment off again.
void ConfigSource::EnableEnvironment(EnvLookup lookup) { env_ = std::move(lookup); }

void ConfigSource::ClearFile() { file_.clear(); }

Result<void> ConfigSource::ReadFile(const std::string& path) {
  auto slash = path.rfind('/');
  auto base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  // Only the last path component is searched, so a dot in a directory name is not taken for an
  // extension: "/etc/conf.d/vexa" has none. The comparison below is case-sensitive and refuses
  // ".YAML".
  auto dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot + 1);
  if (ext != "yaml" && ext != "yml") {
    return Fail(fmt::format("unsupported configuration file format \"{}\" of {} (want .yaml or .yml)", ext, path));
  }

  // Only a regular file: a FIFO or a device named here would block start-up.
  auto text = ReadWholeFile(path, {.regular_only = true});
  if (!text) return std::unexpected(text.error());

  std::map<std::string, std::string> content;
  try {
    YAML::Node root = YAML::Load(*text);
    // An empty document loads as null and is accepted; it replaces the earlier file layer with an
    // empty one.
    if (!root.IsNull() && !root.IsMap()) {
      return Fail(fmt::format("parsing {}: the top level is not a mapping of keys to values", path));
    }
    if (root.IsMap()) {
      for (const auto& entry : root) {
        if (!entry.first.IsScalar()) continue;
        const YAML::Node& value = entry.second;
        // Keys that differ only in case fall together here, and the later text value wins: "Host:
        // a" followed by "host: b" gives b.
        std::string key = Lower(entry.first.Scalar());
        if (value.IsScalar()) {
          auto text = ScalarText(value);
          // A null adds no entry, so Lookup goes on to the option's value. The empty text stored
          // below for a list or mapping does hide that value.
          if (text) content[key] = *text;
        } else if (value.IsSequence() || value.IsMap()) {
          // Present, but not a text value.
          content[key] = "";
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("parsing {}: {}", path, e.what()));
  }
  // Replaced only after the whole document has been converted, so each error return above keeps
  // the previous file layer.
  file_ = std::move(content);
  return {};
}

std::optional<std::string> ConfigSource::Lookup(const std::string& key) const {
  if (env_) {
    auto value = env_(Upper(key));
    // An empty variable falls through to the file, so it can't be used to blank a setting.
    if (value && !value->empty()) return value;
  }
  auto lower = Lower(key);
  // Presence decides here, not content: a file entry lsm: "" yields an empty text, not the default
  // "bpf".
  if (auto it = file_.find(lower); it != file_.end()) return it->second;
  if (auto it = defaults_.find(lower); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::string ConfigSource::GetString(const std::string& key) const { return Lookup(key).value_or(""); }

// ParseBool doesn't know "on" or "yes", so coverageTest: on in the file reads as false.
bool ConfigSource::GetBool(const std::string& key) const { return ParseBool(GetString(key)).value_or(false); }

// Built on the first call, which C++ makes thread-safe; later use of its maps has no lock.
ConfigSource& SharedConfigSource() {
  static ConfigSource source;
  return source;
}

bool ReadRunLogConfig(const std::string& path) {
  auto& source = SharedConfigSource();
  if (!Exists(path)) return false;
  if (!source.ReadFile(path)) return false;
  // This goes through Lookup, so a LOGLEVEL variable would outrank the file once the environment
  // is switched on. The match is case-sensitive: "debug" answers false.
  return TrimSpace(source.GetString("logLevel")) == "DEBUG";
}

std::vector<OptionDef> DefineOptions(const std::string& host_default) {
  const std::string posture_help = "configuring default enforcement action in global file context {allow|audit|block}";
  // Each name serves as command-line option, file key and, in capitals, environment variable. A
  // new option also needs a read in LoadConfigFrom to reach the record.
  return {
      {"host", false, host_default, "host name"},
      {"gRPC", false, "32767", "gRPC port number"},
      {"logPath", false, "none", "log file path, {path|stdout|none}"},
      {"hostVisibility", false, "default",
       "Host Visibility to use [process,file,network,capabilities,none] (default \"none\" for k8s, "
       "\"process,file,network,capabilities\" for VM)"},
      {"enableHostPolicy", true, "false", "enabling MorvaneHostPolicy"},
      {"defaultFilePosture", false, "audit", posture_help},
      {"hostDefaultFilePosture", false, "audit", posture_help},
      {"coverageTest", true, "false", "enabling CoverageTest"},
      {"lsm", false, "bpf", "lsm preference order to use, available lsms [bpf]"},
      {"bpfFsPath", false, "/sys/fs/bpf", "Path to the BPF filesystem to use for storing maps"},
      {"cpuLimit", false, "25", "cpu limit size"},
      {"access_control", false, "off", "file protect feature setting"},
      {"ransom", false, "off", "ransom feature setting"},
      {"intrusion_detection", false, "off", "intrusion detection feature setting"},
      {"gRPCAddress", false, "", "address the gRPC port listens on (default every interface)"},
      {"tlsCert", false, "", "PEM file of the gRPC port's TLS certificate (mutual TLS with tlsKey and tlsClientCA)"},
      {"tlsKey", false, "", "PEM file of the gRPC port's TLS key"},
      {"tlsClientCA", false, "", "PEM file of the CA whose client certificates the gRPC port accepts"},
  };
}

std::string HostNameLabel() {
  char name[256] = {};
  // The last byte is held back and stays zero, so the text is terminated even if gethostname fills
  // all it was given.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  std::string host(name);
  return host.substr(0, host.find('.'));
}

std::string FormatArguments(const std::vector<OptionDef>& options) {
  std::vector<const OptionDef*> sorted;
  for (const auto& o : options) sorted.push_back(&o);
  std::ranges::sort(sorted, {}, [](const OptionDef* o) { return o->name; });
  std::string out;
  for (const auto* o : sorted) {
    if (!out.empty()) out += ' ';
    out += o->name;
    out += ':';
    // These are the defaults, not what the user gave: LoadConfigFrom logs this text before it
    // parses argv.
    out += o->default_value;
  }
  return out;
}

std::expected<std::map<std::string, std::string>, OptionExit> ParseOptions(const std::vector<std::string>& argv,
                                                                           const std::vector<OptionDef>& options) {
  const std::string program = argv.empty() ? std::string("VexaMain") : argv.front();
  auto fail = [&](const std::string& why) {
    return std::unexpected(OptionExit{2, why + "\n" + Usage(program, options)});
  };

  std::map<std::string, std::string> values;
  // Seeding first gives every option an entry, even if it doesn't occur in argv.
  for (const auto& o : options) values[o.name] = o.default_value;

  // Every option is long; "h" and "help" are the help request.
  constexpr int kHelp = 1;
  // Option i gets code i + 2, so the 18 options of DefineOptions use 2 to 19. The codes must stay
  // below 58, the value of ':', or an option would be mistaken for getopt's own answers ':' and
  // '?'.
  constexpr int kFirstOption = 2;
  std::vector<struct option> table;
  for (std::size_t i = 0; i < options.size(); ++i) {
    // A boolean takes its value only after "=". In "-coverageTest false" the option becomes true,
    // and "false" is a non-option that ends parsing. The table borrows the name pointers, so
    // options must outlive it.
    table.push_back({options[i].name.c_str(), options[i].is_bool ? optional_argument : required_argument, nullptr,
                     kFirstOption + static_cast<int>(i)});
  }
  table.push_back({"h", no_argument, nullptr, kHelp});
  table.push_back({"help", no_argument, nullptr, kHelp});
  table.push_back({nullptr, 0, nullptr, 0});

  // getopt wants writable char pointers, so it gets copies. The vector must not grow once the
  // pointers have been taken.
  std::vector<std::string> storage(argv.begin(), argv.end());
  if (storage.empty()) storage.push_back(program);
  std::vector<char*> args;
  for (auto& s : storage) args.push_back(s.data());
  args.push_back(nullptr);

  // "+": stop at the first non-option; ":": report a missing value as ':'.
  // optind = 0 makes the parser start afresh on every call.
  ::optind = 0;
  ::opterr = 0;
  const int argc = static_cast<int>(storage.size());
  while (true) {
    // Remembers the word about to be parsed, since optind moves past it and past a separate value.
    // It is 0 before the first call, hence the lower bound of 1.
    const int at = std::max(::optind, 1);
    int index = -1;
    const int c = ::getopt_long_only(argc, args.data(), "+:", table.data(), &index);
    if (c == -1) break;

    // The option as written, without its dashes and value.
    std::string written = at < argc ? storage[at] : std::string();
    // "--gRPC=5000" becomes "gRPC=5000" here and "gRPC" on the next line.
    written.erase(0, written.find_first_not_of('-'));
    std::string name = written.substr(0, written.find('='));

    if (c == ':') return fail(fmt::format("flag needs an argument: -{}", name));
    // Checking the name as well keeps abbreviations out: "-he" resolves to the help code but is
    // then reported as undefined.
    if (c == kHelp && (name == "h" || name == "help")) return std::unexpected(OptionExit{0, Usage(program, options)});
    if (c < kFirstOption || c >= kFirstOption + static_cast<int>(options.size())) {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    const OptionDef& def = options[static_cast<std::size_t>(c - kFirstOption)];
    // The parser accepts unique abbreviations; only whole names are options.
    if (name != def.name) return fail(fmt::format("flag provided but not defined: -{}", name));

    if (def.is_bool) {
      if (::optarg == nullptr) {
        values[def.name] = "true";
      } else {
        auto parsed = ParseBool(::optarg);
        if (!parsed) return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", ::optarg, name));
        // Stored in one spelling, whichever was given: "-coverageTest=T" is kept as "true".
        values[def.name] = *parsed ? "true" : "false";
      }
    } else {
      // A repeated option overwrites its earlier value, so the last one wins.
      values[def.name] = ::optarg != nullptr ? ::optarg : "";
    }
  }
  return values;
}

std::expected<void, LoadFailure> LoadConfigFrom(const ConfigInputs& inputs, ConfigSource& source, MorvaneConfig& out) {
  const auto options = DefineOptions(inputs.host_default);
  runlog::Printf("Arguments [{}]", FormatArguments(options));

  auto parsed = ParseOptions(inputs.argv, options);
  if (!parsed) return std::unexpected(LoadFailure{parsed.error(), {}});
  // Given options enter as defaults, beneath the file: with -gRPC=5000, gRPC: 6000 in the file and
  // no GRPC variable, the port is 6000.
  for (const auto& [name, value] : *parsed) source.SetDefault(name, value);

  source.EnableEnvironment(inputs.env);

  // A relative name, resolved against the working directory, which Entry has already changed to
  // the executable's directory.
  std::string file = "Vexa.yaml";
  if (inputs.env) {
    if (auto named = inputs.env("VEXA_CFG"); named && !named->empty()) file = *named;
  }
  // If the file doesn't exist, loading goes on with whatever file layer the source already holds.
  if (Exists(file)) {
    runlog::Printf("setting config from file [{}]", file);
    if (auto read = source.ReadFile(file); !read) return std::unexpected(LoadFailure{{}, read.error().message});
  }

  MorvaneConfig config;
  config.Host = source.GetString("host");
  config.GRPC = source.GetString("gRPC");
  config.LogPath = source.GetString("logPath");
  config.HostPolicy = source.GetBool("enableHostPolicy");
  config.DefaultFilePosture = source.GetString("defaultFilePosture");
  config.HostDefaultFilePosture = source.GetString("hostDefaultFilePosture");
  config.CoverageTest = source.GetBool("coverageTest");
  std::string lsm = source.GetString("lsm");
  // Splits at commas without trimming or dropping empty pieces: "a, b" gives "a" and " b", and an
  // empty text gives one empty entry.
  for (std::size_t start = 0;;) {
    auto comma = lsm.find(',', start);
    config.LsmOrder.push_back(lsm.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  config.BPFFsPath = source.GetString("bpfFsPath");
  config.CpuLimit = source.GetString("cpuLimit");
  config.GRPCAddress = source.GetString("gRPCAddress");
  config.TLSCert = source.GetString("tlsCert");
  config.TLSKey = source.GetString("tlsKey");
  config.TLSClientCA = source.GetString("tlsClientCA");
  config.HostPolicy = true;

  // A feature is on when its text contains "on" anywhere. Other words than
  // "on" and "off" are read the same way, but the operator hears about it.
  auto on = [&](const char* key) {
    const std::string value = source.GetString(key);
    const bool enabled = value.find("on") != std::string::npos;
    if (value != "on" && value != "off") {
      runlog::Warnf("The {} setting \"{}\" is neither \"on\" nor \"off\"; it is taken as {}", key, LogSafe(value),
                    enabled ? "on" : "off");
    }
    return enabled;
  };
  if (on("access_control")) config.EnableFileProtect = true;
  if (on("ransom")) config.EnableRansomWareProtect = true;
  if (on("intrusion_detection")) config.EnableIDS = true;

  // Logged before the port check, so the log shows the full settings even when the port is
  // refused.
  runlog::Printf("Final Configuration [{}]", FormatConfig(config));
  if (!IsPortNumber(config.GRPC)) {
    return std::unexpected(LoadFailure{
        {}, fmt::format("The gRPC port setting \"{}\" is not a port: give a decimal number from 0 to 65535 "
                        "(0 lets the system choose one and writes it to the port file)",
                        LogSafe(config.GRPC))});
  }
  out = std::move(config);
  return {};
}

Result<void> LoadConfig(int argc, char** argv) {
  ConfigInputs inputs;
  inputs.argv.assign(argv, argv + argc);
  inputs.env = ProcessEnvironment();
  inputs.host_default = HostNameLabel();
  auto loaded = LoadConfigFrom(inputs, SharedConfigSource(), GlobalConfig);
  if (loaded) return {};
  // This branch does not return, so the caller gets only file and port errors as a Result.
  if (loaded.error().exit) {
    std::fputs(loaded.error().exit->text.c_str(), stderr);
    std::fflush(nullptr);
    std::exit(loaded.error().exit->status);
  }
  return Fail(loaded.error().error);
}

}  // namespace vexa
