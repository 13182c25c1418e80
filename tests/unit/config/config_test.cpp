/*
 * Checks how settings are put together from defaults, command line, YAML file and environment, and
 * how bad input is reported. The LoadConfigTest fixture runs whole loads through LoadConfigFrom in
 * a scratch directory, with a map in place of the process environment, and reads results from
 * config_ and the run log. ConfigSource keeps what it read from a file between loads, so tests
 * either reset source_ for each case or rely on that memory. The plain tests at the end call
 * ReadRunLogConfig and ParseOptions directly.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "log/runlog.h"
#include "support/scratch.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Runs LoadConfigFrom in a scratch working directory with a fake environment,
// capturing the run log in a file of its own.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The default Vexa.yaml is looked up by relative name, so the working directory decides which
    // file a load sees.
    fs::current_path(dir_.path());
    log_ = (dir_ / "run.log").string();
    ASSERT_TRUE(runlog::Setup({.threshold = runlog::Level::Info, .file = log_, .to_stdout = false}));
  }
  // Runs before the fixture's members are destroyed, so the process has left the scratch directory
  // by the time dir_ goes away.
  void TearDown() override { fs::current_path(old_cwd_); }

  void WriteFile(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  std::expected<void, LoadFailure> Load(std::vector<std::string> args) {
    // Argument zero is the program name and isn't parsed as an option.
    args.insert(args.begin(), "VexaMain");
    ConfigInputs inputs{args,
                        [this](const std::string& name) -> std::optional<std::string> {
                          auto it = env_.find(name);
                          if (it == env_.end()) return std::nullopt;
                          return it->second;
                        },
                        "node1"};
    return LoadConfigFrom(inputs, source_, config_);
  }

  std::string RunLog() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  fs::path old_cwd_;
  std::string log_;
  std::map<std::string, std::string> env_;
  ConfigSource source_;
  MorvaneConfig config_;
};

// Two stages are logged. The Arguments line still has cpuLimit:25 despite the option given here,
// while the Final Configuration line has 50. HostPolicy is likewise false in the first and true in
// the second.
TEST_F(LoadConfigTest, DefaultsAndTheLoggedLines) {
  ASSERT_TRUE(Load({"-cpuLimit", "50"}));
  auto log = RunLog();
  // The Arguments line shows the defaults, before the command line is parsed.
  EXPECT_NE(log.find("\tINFO\tArguments [access_control:off bpfFsPath:/sys/fs/bpf coverageTest:false cpuLimit:25 "
                     "defaultFilePosture:audit enableHostPolicy:false gRPC:32767 gRPCAddress: host:node1 "
                     "hostDefaultFilePosture:audit hostVisibility:default intrusion_detection:off logPath:none "
                     "lsm:bpf ransom:off tlsCert: tlsClientCA: tlsKey:]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tINFO\tFinal Configuration [{Host:node1 GRPC:32767 LogPath:none HostPolicy:true "
                     "DefaultFilePosture:audit HostDefaultFilePosture:audit CoverageTest:false LsmOrder:[bpf] "
                     "BPFFsPath:/sys/fs/bpf CpuLimit:50 EnableFileProtect:false EnableRansomWareProtect:false "
                     "EnableIDS:false GRPCAddress: TLSCert: TLSKey: TLSClientCA:}]\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("setting config from file"), std::string::npos);
}

// The test for "on" is a case-sensitive substring search, so "none" switches a feature on (n-on-e)
// and "ON" doesn't. The options are passed both as -name=value and as two arguments, and both
// forms have to agree.
TEST_F(LoadConfigTest, FeatureIsOnWhenItsTextContainsOn) {
  struct Case {
    std::string value;
    bool on;
  };
  for (const auto& c : {Case{"on", true}, Case{"ON-on", true}, Case{"none", true}, Case{"ON", false}, Case{"On", false},
                        Case{"yes", false}, Case{"off", false}}) {
    ConfigSource fresh;
    source_ = fresh;
    ASSERT_TRUE(Load({"-access_control=" + c.value, "-ransom", c.value, "-intrusion_detection", c.value}));
    EXPECT_EQ(config_.EnableFileProtect, c.on) << c.value;
    EXPECT_EQ(config_.EnableRansomWareProtect, c.on) << c.value;
    EXPECT_EQ(config_.EnableIDS, c.on) << c.value;
  }
}

// The whole text must be decimal digits with a value from 0 to 65535. Blanks aren't trimmed,
// service names aren't looked up, and a number too long for an integer is refused instead of
// wrapping round.
TEST_F(LoadConfigTest, PortMustBeADecimalNumberOfAPort) {
  for (const char* good : {"0", "32767", "65535"}) {
    EXPECT_TRUE(Load({"-gRPC", good})) << good;
  }
  // Empty or not a number, the listener would take a random port nobody is told about.
  for (const char* bad : {"", "abc", "-1", "65536", "12ab", " 80", "http", "99999999999999999999"}) {
    auto loaded = Load({"-gRPC", bad});
    ASSERT_FALSE(loaded) << bad;
    // A bad port comes back as an ordinary error that quotes the rejected text, without the exit
    // marker set.
    EXPECT_FALSE(loaded.error().exit);
    EXPECT_NE(loaded.error().error.find("gRPC port setting \"" + std::string(bad) + "\""), std::string::npos)
        << loaded.error().error;
  }
}

// The warning depends on the exact text while the result depends on the substring, so "none\n" is
// both warned about and taken as on. The newline is logged in escaped form, which keeps the
// warning on one line.
TEST_F(LoadConfigTest, SwitchThatIsNeitherOnNorOffIsTakenAsThePartsSayAndWarnedAbout) {
  ASSERT_TRUE(Load({"-access_control", "yes", "-ransom", "none\n", "-intrusion_detection", "on"}));
  EXPECT_FALSE(config_.EnableFileProtect);
  EXPECT_TRUE(config_.EnableRansomWareProtect);
  const auto log = RunLog();
  EXPECT_NE(log.find("\tWARN\tThe access_control setting \"yes\" is neither \"on\" nor \"off\"; it is taken as off\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tWARN\tThe ransom setting \"none\\n\" is neither \"on\" nor \"off\"; it is taken as on\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("The intrusion_detection setting"), std::string::npos) << log;
}

// Quoted or not, a scalar counts as the characters written, so the unquoted on and the quoted "on"
// give the same result. Splitting lsm at commas keeps empty parts: bpf,,x yields three entries.
TEST_F(LoadConfigTest, YamlScalarsAreReadAsTheirText) {
  WriteFile("Vexa.yaml",
            "access_control: true\nransom: on\nintrusion_detection: \"on\"\ncpuLimit: 40\n"
            "coverageTest: yes\nenableHostPolicy: false\nlsm: bpf,,x\n");
  ASSERT_TRUE(Load({}));
  EXPECT_FALSE(config_.EnableFileProtect);  // "true" has no "on"
  EXPECT_TRUE(config_.EnableRansomWareProtect);
  EXPECT_TRUE(config_.EnableIDS);
  EXPECT_EQ(config_.CpuLimit, "40");
  // The file is more lenient here than the command line, where -coverageTest=yes is a usage error.
  EXPECT_FALSE(config_.CoverageTest);  // "yes" is not a boolean spelling
  EXPECT_TRUE(config_.HostPolicy);     // always on after loading
  EXPECT_EQ(config_.LsmOrder, (std::vector<std::string>{"bpf", "", "x"}));
  EXPECT_NE(RunLog().find("setting config from file [Vexa.yaml]"), std::string::npos);
}

// Each case also passes -gRPC 9000, so that value showing up would mean the option had beaten the
// file. Keys in the file match in any case, and a variable set to an empty string counts as unset,
// which leaves the file's 8000 in force.
TEST_F(LoadConfigTest, EnvironmentBeatsFileBeatsOption) {
  struct Case {
    std::string file_key;
    std::optional<std::string> env;
    std::string want;
  };
  for (const auto& c : {Case{"gRPC", std::nullopt, "8000"}, Case{"grpc", std::nullopt, "8000"},
                        Case{"GRPC", std::nullopt, "8000"}, Case{"gRPC", "7000", "7000"}, Case{"gRPC", "", "8000"}}) {
    WriteFile("Vexa.yaml", c.file_key + ": 8000\n");
    env_.clear();
    if (c.env) env_["GRPC"] = *c.env;
    // Without a new source, content read for the previous case could decide this one.
    source_ = ConfigSource();
    ASSERT_TRUE(Load({"-gRPC", "9000"}));
    EXPECT_EQ(config_.GRPC, c.want) << c.file_key << " env=" << c.env.value_or("(unset)");
  }

  // Without a file the option wins over the default; HOST beats option and file.
  fs::remove(dir_ / "Vexa.yaml");
  env_ = {{"HOST", "from-env"}};
  // Removing the file isn't enough, because the old source still remembers its port 8000.
  source_ = ConfigSource();
  ASSERT_TRUE(Load({"-gRPC", "9000", "-host", "from-option"}));
  EXPECT_EQ(config_.GRPC, "9000");
  EXPECT_EQ(config_.Host, "from-env");
}

// An unknown spelling such as "tRuE" or "on" reads as false and the load still succeeds.
// All-lower, all-upper and capitalised words are accepted, but not mixed case.
TEST_F(LoadConfigTest, BooleanSpellings) {
  struct Case {
    std::string text;
    bool want;
  };
  for (const auto& c : {Case{"1", true}, Case{"t", true}, Case{"T", true}, Case{"TRUE", true}, Case{"True", true},
                        Case{"0", false}, Case{"F", false}, Case{"tRuE", false}, Case{"on", false}}) {
    env_ = {{"COVERAGETEST", c.text}};
    source_ = ConfigSource();
    ASSERT_TRUE(Load({}));
    EXPECT_EQ(config_.CoverageTest, c.want) << c.text;
  }
}

// The parts run in order on one source_, which is deliberately not reset, since the first part
// checks that earlier content survives and the second that it is replaced.
TEST_F(LoadConfigTest, FileSelection) {
  // An earlier read (the run log's default file) stays in force when the
  // named file does not exist.
  WriteFile("early.yaml", "logPath: stdout\nlogLevel: DEBUG\n");
  ASSERT_TRUE(source_.ReadFile((dir_ / "early.yaml").string()));
  env_ = {{"VEXA_CFG", (dir_ / "missing.yaml").string()}};
  // A named file that doesn't exist is no error; the load succeeds with what the source already
  // holds.
  ASSERT_TRUE(Load({}));
  EXPECT_EQ(config_.LogPath, "stdout");

  // The named file replaces the earlier content whole.
  WriteFile("named.yml", "gRPC: 1234\n");
  env_ = {{"VEXA_CFG", "named.yml"}};
  ASSERT_TRUE(Load({}));
  EXPECT_EQ(config_.GRPC, "1234");
  // The early file set logPath and the named one doesn't, so the default returns instead of a
  // merge of both files.
  EXPECT_EQ(config_.LogPath, "none");

  // A directory under the name exists but can't be read.
  fs::create_directories(dir_ / "dir.yaml");
  env_ = {{"VEXA_CFG", "dir.yaml"}};
  auto unreadable = Load({});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().error, "dir.yaml: not a regular file");

  // A FIFO (or a device) would block start-up for ever: only regular files are read.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
  env_ = {{"VEXA_CFG", "fifo.yaml"}};
  auto fifo = Load({});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().error, "fifo.yaml: not a regular file");
  // The run log's own reader has to refuse the FIFO as well: opening it for reading would wait for
  // a writer that never comes.
  EXPECT_FALSE(ReadRunLogConfig((dir_ / "fifo.yaml").string()));

  struct Bad {
    std::string name;
    std::string content;
    std::string error;
  };
  // The first content is valid YAML and is refused for its extension alone. The other two have an
  // accepted extension but fail to parse or hold a list at the top level.
  for (const auto& b :
       {Bad{"Vexa.conf", "gRPC: 1\n", "unsupported configuration file format \"conf\""},
        Bad{"broken.yaml", "gRPC: [1,\n", "parsing broken.yaml"}, Bad{"list.yaml", "- a\n- b\n", "not a mapping"}}) {
    WriteFile(b.name, b.content);
    env_ = {{"VEXA_CFG", b.name}};
    auto loaded = Load({});
    ASSERT_FALSE(loaded) << b.name;
    EXPECT_FALSE(loaded.error().exit);
    // A substring is enough here, as the rest of a parse message may carry the YAML library's own
    // wording.
    EXPECT_NE(loaded.error().error.find(b.error), std::string::npos) << loaded.error().error;
  }
}

// The value is trimmed and compared with case, while the key matches in any case. A malformed or
// absent file gives false instead of an error.
TEST(ReadRunLogConfig, DebugOnlyWhenExactlyDebugAfterTrimming) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = fs::temp_directory_path() / ("vexa-runlogcfg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string line;
    bool debug;
  };
  for (const auto& c :
       {Case{"logLevel: \"  DEBUG \"", true}, Case{"logLevel: DEBUG", true}, Case{"LOGLEVEL: DEBUG", true},
        Case{"logLevel: debug", false}, Case{"logLevel: Debug", false}, Case{"logLevel: [", false}}) {
    std::ofstream(dir / "Vexa.yaml") << c.line << "\n";
    EXPECT_EQ(ReadRunLogConfig((dir / "Vexa.yaml").string()), c.debug) << c.line;
  }
  EXPECT_FALSE(ReadRunLogConfig((dir / "absent.yaml").string()));
  fs::remove_all(dir);
}

// One or two dashes mean the same, and a value may follow after = or as the next argument.
// Stopping early is no error: options after the stopping point keep their defaults, such as 32767
// for gRPC.
TEST(ParseOptions, Syntax) {
  const auto options = DefineOptions("node1");
  struct Case {
    std::vector<std::string> args;
    std::string grpc;
    std::string coverage;
  };
  for (const auto& c : {
           Case{{"-gRPC", "9000"}, "9000", "false"},
           Case{{"-gRPC=9000"}, "9000", "false"},
           Case{{"--gRPC=9000"}, "9000", "false"},
           Case{{"--gRPC", "9000"}, "9000", "false"},
           Case{{"-coverageTest"}, "32767", "true"},
           Case{{"-coverageTest=false"}, "32767", "false"},
           Case{{"-coverageTest=T", "-gRPC", "1"}, "1", "true"},
           // A boolean never takes the next argument: parsing stops at "false".
           Case{{"-coverageTest", "false", "-gRPC", "1"}, "32767", "true"},
           // Parsing stops at the first non-option.
           Case{{"run", "-gRPC", "1"}, "32767", "false"},
           Case{{"--", "-gRPC", "1"}, "32767", "false"},
       }) {
    std::vector<std::string> argv{"VexaMain"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto parsed = ParseOptions(argv, options);
    ASSERT_TRUE(parsed) << c.args.front() << ": " << parsed.error().text;
    EXPECT_EQ(parsed->at("gRPC"), c.grpc) << c.args.front();
    EXPECT_EQ(parsed->at("coverageTest"), c.coverage) << c.args.front();
    // The result holds every defined option, given or not, so callers can use at() without
    // checking first.
    EXPECT_EQ(parsed->size(), 18u);
  }
}

// Help takes the same failure path as a mistake and differs by its status, 0 against 2. In both
// cases the usage follows the first line.
TEST(ParseOptions, ErrorsAndHelpEndWithUsage) {
  const auto options = DefineOptions("node1");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  for (const auto& c : {
           Case{{"-nope"}, 2, "flag provided but not defined: -nope"},
           Case{{"-cpu", "50"}, 2, "flag provided but not defined: -cpu"},  // no abbreviations
           Case{{"-gRPC"}, 2, "flag needs an argument: -gRPC"},
           Case{{"-coverageTest=yes"}, 2, "invalid boolean value \"yes\" for -coverageTest: parse error"},
           Case{{"-h"}, 0, "Usage of VexaMain:"},
           Case{{"-help"}, 0, "Usage of VexaMain:"},
           Case{{"--help"}, 0, "Usage of VexaMain:"},
       }) {
    std::vector<std::string> argv{"VexaMain"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto parsed = ParseOptions(argv, options);
    ASSERT_FALSE(parsed) << c.args.front();
    EXPECT_EQ(parsed.error().status, c.status) << c.args.front();
    const auto& text = parsed.error().text;
    // Cuts at the first newline, so the reason is compared exactly and apart from the usage below
    // it.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    // The usage lists every option with its default and help text.
    EXPECT_NE(text.find("  -cpuLimit string\n    \tcpu limit size (default \"25\")\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  -coverageTest\n    \tenabling CoverageTest (default false)\n"), std::string::npos);
    // This option's help text already mentions defaults of its own, and the generated default is
    // still appended after it.
    EXPECT_NE(
        text.find("(default \"none\" for k8s, \"process,file,network,capabilities\" for VM) (default \"default\")"),
        std::string::npos);
  }
}

}  // namespace
}  // namespace vexa
