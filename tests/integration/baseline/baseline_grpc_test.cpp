// Baseline jobs through the real gRPC methods: a fixture tree with templates,
// a catalogue and item scripts written here, an in-process server with the
// policy service and a real client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log/console.h"
#include "log/runlog.h"
#include "policy.grpc.pb.h"
#include "policy/policy_service.h"
#include "unit/compliance/temp_tree.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using vexa::testing::TempTree;

// March is 2 because months count from 0, and -1 lets mktime find out about summer time. The
// fields are local time and give the 2024-03-05_08_09_10 seen in the file names below. The clock
// never moves, so all jobs of a test fall in the same second.
std::chrono::system_clock::time_point FixedTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 8;
  tm.tm_min = 9;
  tm.tm_sec = 10;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// An item's value becomes the first argument of its script. The entries differ on purpose: blanks
// around a name, a long name in multi-byte characters, an equals sign in a value, a dot in an id.
// The quotes keep "yes" and "1" strings where YAML could read a boolean or a number. N1 and U1,
// used by the scan test, have no entry here.
const char* const kCatalogue = R"(
- type: account
  description: account settings
  items:
    - item:
        id: P1
        name: "  口令最小长度  "
        value: "yes"
    - item:
        id: F1
        name: SSH root login
        value: "yes"
    - item:
        id: T1
        name: 这是一个非常长的检测项名称这是一个非常长的检测项名称这是一个非常长的检测项名称这是一个非常长的检测项名称这是一个非常长的检测项名称
        value: v-t1
- type: system
  description: system settings
  items:
    - item:
        id: S1
        name: symbols
        value: c=d
    - item:
        id: C1.1
        name: prefix
        value: ten
    - item:
        id: R1
        name: 修复一
        value: "1"
    - item:
        id: R2
        name: repair two
        value: "2"
)";

// Resumes one character after each hit, so hits that overlap are counted separately.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class BaselineService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level, because the scan test looks for DEBUG records, and no copy to standard output,
    // because one test counts what the handlers print there.
    ASSERT_TRUE(
        runlog::Setup({.threshold = runlog::Level::Debug, .file = (tree_ / "run.log").string(), .to_stdout = false}));
    // Written before the service is built, so the file exists whenever the service first reads it.
    tree_.Write("policy/baseline.yaml", kCatalogue);

    compliance::BaselineOptions options;
    options.catalogue = (tree_ / "policy/baseline.yaml").string();
    // Fixes the time stamp in report and rollback names, so the tests can spell out whole paths.
    options.clock = FixedTime;
    service_ = std::make_unique<ServiceServer>(PolicyServiceOptions{.baseline = options});

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    // The chosen port is filled in by BuildAndStart(), and it stays 0 if the address could not be
    // bound.
    ASSERT_NE(port, 0);
    stub_ = policy::PolicyService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no server yet.
    if (server_) server_->Shutdown();
  }

  // An item script that records its name and arguments, then prints `output`
  // (a printf format: "\\n" is a line feed).
  void Script(const std::string& name, const std::string& output, const std::string& extra = "") {
    // Each run appends one line: script name, argument count and the first three arguments, so a
    // scan of P1 gives "P1_pass.sh|3|yes|c| ". `extra` is shell code that runs after this line is
    // written and before the output, so it can exit early and replace the output. `output` sits in
    // single quotes and must not contain one.
    tree_.Write("compliance/items/" + name,
                "#!/bin/sh\n"
                "printf '%s|%s|%s|%s|%s\\n' \"$(basename \"$0\")\" \"$#\" \"$1\" \"$2\" \"$3\" >> '" +
                    (tree_ / "args.log").string() + "'\n" + extra + "printf '" + output + "'\n",
                true);
  }

  enum class Method { Scan, Repair, Back };

  // A failed call is recorded but does not stop the test, and an empty response comes back. Every
  // call has its own context, so several threads may call this at once on the shared stub.
  policy::baselineResponse Call(Method method, const std::string& document) {
    policy::policy request;
    request.set_payload(document);
    policy::baselineResponse response;
    grpc::ClientContext context;
    grpc::Status status;
    switch (method) {
      case Method::Scan:
        status = stub_->baselineScan(&context, request, &response);
        break;
      case Method::Repair:
        status = stub_->baselineRepair(&context, request, &response);
        break;
      case Method::Back:
        status = stub_->baselineBack(&context, request, &response);
        break;
    }
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  // Lines stand in the order in which the scripts ran, which is fixed only while one job runs at a
  // time.
  std::vector<std::string> ArgLines() {
    std::istringstream in(tree_.Read("args.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The expected files cannot know the temporary directory, so they carry @ROOT@ in its place; 6
  // is the length of that mark. Each round searches from the start again, which ends because the
  // root path does not contain the mark.
  std::string Expected(const std::string& name) {
    std::string text = testing::ReadFile(fs::path(VEXA_BASELINE_EXPECTED_DIR) / name);
    const std::string root = tree_.root().string();
    for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, root);
    return text;
  }

  std::string RunLog() { return tree_.Read("run.log"); }

  // Members are destroyed in reverse order: the server goes before the service registered with it,
  // and the tree with the run log goes last.
  TempTree tree_;
  std::unique_ptr<ServiceServer> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<policy::PolicyService::Stub> stub_;
};

TEST_F(BaselineService, ScanRunsEachItemAndWritesTheReport) {
  // An empty line matches every script and runs the first in byte order
  // (C1.10_x.sh); M1 has no script; U1 has no catalogue entry.
  tree_.Write("compliance/template/base", "P1\nF1\r\nN1\nT1\nS1\nC1.1\n\nU1\nM1");
  // The outputs vary in form: with and without a line feed, with blanks around the fields, with
  // two fields instead of three, and with text on standard error that has the shape of a result.
  Script("P1_pass.sh", "success@yes@yes\\n", "echo 'noise@noise' >&2\n");
  Script("F1_fail.sh", "fail@no@yes");
  Script("N1_na.sh", "  needless \\n");
  Script("T1_two.sh", "success@x\\n");
  Script("S1_sym.sh", "success @ a b @ c=d+e|$\\n");
  // Scripts are found by the beginning of their name, so id C1.1 fits this one and C1.1_y.sh. The
  // one first in byte order wins, and '0' sorts before '_'; C1.10_x.sh therefore runs with the
  // value "ten" of C1.1, and C1.1_y.sh never runs.
  Script("C1.10_x.sh", "success@ten@ten");
  Script("C1.1_y.sh", "fail@one@one");
  Script("U1_nocat.sh", "success@u@u");

  const auto response = Call(Method::Scan, R"({"Config":"base","Level":1})");
  const std::string report = (tree_ / "compliance/log/scan_2024-03-05_08_09_10").string();
  EXPECT_EQ(response.filepath(), report);
  EXPECT_EQ(testing::ReadFile(report), Expected("scan_report.txt"));

  // Nine template lines give eight runs, since M1 has no script. The first argument is empty for
  // ids without a catalogue entry, c stands for a scan, and the third argument is a single blank
  // because a scan has no rollback file. F1 gets its value although its line ends in a carriage
  // return.
  EXPECT_EQ(ArgLines(), (std::vector<std::string>{
                            "P1_pass.sh|3|yes|c| ",
                            "F1_fail.sh|3|yes|c| ",
                            "N1_na.sh|3||c| ",
                            "T1_two.sh|3|v-t1|c| ",
                            "S1_sym.sh|3|c=d|c| ",
                            "C1.10_x.sh|3|ten|c| ",
                            "C1.10_x.sh|3||c| ",
                            "U1_nocat.sh|3||c| ",
                        }));

  const std::string log = RunLog();
  // The log shows paths relative to the working directory, while the reply carries the absolute
  // one. Some messages contain a full-width colon, which must match byte for byte.
  for (const char* line : {"\tINFO\tbegin baseline scan ,templateFile：../compliance/template/base, mod:c\n",
                           "\tDEBUG\tP1脚本返回值[success yes yes]\n", "\tWARN\tT1脚本返回值错误[success x]\n",
                           "\tERROR\tscript file not found for index M1\n",
                           "\tDEBUG\tresultPath:../compliance/log/scan_2024-03-05_08_09_10\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(BaselineService, RepairPassesOneRollbackPathToEveryScript) {
  tree_.Write("compliance/template/fix", "R1\nR2\n");
  Script("R1_a.sh", "success@before@after", "echo R1 >> \"$3\"\n");
  Script("R2_b.sh", "fail@old@new", "echo R2 >> \"$3\"\n");

  const auto response = Call(Method::Repair, R"({"Config":"fix"})");
  const std::string report = (tree_ / "compliance/log/repair_2024-03-05_08_09_10").string();
  EXPECT_EQ(response.filepath(), report);
  EXPECT_EQ(testing::ReadFile(report), Expected("repair_report.txt"));

  const std::string rollback = (tree_ / "compliance/rollback/fix_2024-03-05_08_09_10").string();
  // The rollback file is named after the template and carries the same time stamp as the report.
  // Its content comes from the scripts, each of which appended its line to the path it was given.
  EXPECT_EQ(ArgLines(), (std::vector<std::string>{"R1_a.sh|3|1|s|" + rollback, "R2_b.sh|3|2|s|" + rollback}));
  EXPECT_EQ(testing::ReadFile(rollback), "R1\nR2\n");
  EXPECT_NE(RunLog().find("\tINFO\tbegin baseline repair ,rollbackFile：" + rollback + ", mod:s\n"), std::string::npos);
}

TEST_F(BaselineService, JobsStartedInTheSameSecondShareNoFile) {
  tree_.Write("compliance/template/fix", "R1\n");
  Script("R1_a.sh", "success@before@after", "echo R1 >> \"$3\"\n");

  constexpr int kJobs = 4;
  std::vector<std::future<policy::baselineResponse>> calls;
  for (int i = 0; i < kJobs; ++i) {
    // The async policy gives each call a thread of its own. With the default policy a call could
    // wait until get() and the jobs would run one after another.
    calls.push_back(std::async(std::launch::async, [this] { return Call(Method::Repair, R"({"Config":"fix"})"); }));
  }
  std::set<std::string> reports;
  // get() waits for each job, so args.log is complete when it is read below. A set drops
  // duplicates, so a size of four means four different paths.
  for (auto& call : calls) reports.insert(call.get().filepath());
  EXPECT_EQ(reports.size(), static_cast<std::size_t>(kJobs));

  std::set<std::string> rollbacks;
  for (const auto& line : ArgLines()) rollbacks.insert(line.substr(line.rfind('|') + 1));
  EXPECT_EQ(rollbacks.size(), static_cast<std::size_t>(kJobs));
  // Two jobs sharing a rollback file would leave "R1" in it twice.
  for (const auto& path : rollbacks) EXPECT_EQ(testing::ReadFile(path), "R1\n") << path;
  for (const auto& path : reports) EXPECT_NE(testing::ReadFile(path).find("\t1\n"), std::string::npos) << path;
}

TEST_F(BaselineService, RollbackUsesTheNewestFileAndRetiresItOnlyWithoutFailures) {
  tree_.Write("compliance/template/undo", "B1\nB2\n");
  Script("B1_a.sh", "success@after@before");
  const std::string flag = (tree_ / "b2-fails").string();
  // While the flag file exists this script prints a failure and exits before its success line, so
  // one test can switch the item between failing and passing.
  Script("B2_b.sh", "success@x@y", "if [ -e '" + flag + "' ]; then printf 'fail@x@y'; exit 1; fi\n");
  const auto dir = tree_ / "compliance/rollback";
  tree_.Write("compliance/rollback/undo_2024-03-05_08_09_10", "old");
  tree_.Write("compliance/rollback/undo_2024-03-05_08_09_10_1", "new");
  // Another template's newer file, whose name begins with this one's.
  tree_.Write("compliance/rollback/undo2_2024-03-05_08_09_11", "other");
  // The ages agree with the name order, so the file ending in _1 is the newer of the two by
  // either. The undo2 file keeps the present time and is the newest of all; a search for names
  // beginning with just "undo" would pick it.
  fs::last_write_time(dir / "undo_2024-03-05_08_09_10", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(dir / "undo_2024-03-05_08_09_10_1", fs::file_time_type::clock::now() - std::chrono::hours(1));

  // Returns the distinct third arguments since the last call and then deletes the log, so runs of
  // different jobs do not mix. One element means both scripts got the same path.
  auto third_args = [this] {
    std::set<std::string> thirds;
    for (const auto& line : ArgLines()) thirds.insert(line.substr(line.rfind('|') + 1));
    fs::remove(tree_ / "args.log");
    return thirds;
  };
  const std::string newest = (dir / "undo_2024-03-05_08_09_10_1").string();
  const std::string older = (dir / "undo_2024-03-05_08_09_10").string();

  tree_.Write("b2-fails", "");
  // The second attempt shows that a rollback with a failed item leaves its file in place to be
  // chosen again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Call(Method::Back, R"({"Config":"undo"})");
    EXPECT_EQ(third_args(), std::set<std::string>{newest}) << attempt;
    EXPECT_TRUE(fs::exists(newest)) << "kept after a failed item";
  }

  fs::remove(flag);
  Call(Method::Back, R"({"Config":"undo"})");
  EXPECT_EQ(third_args(), std::set<std::string>{newest});
  EXPECT_FALSE(fs::exists(newest));
  // Retiring a file puts a dot before its name and keeps its content.
  EXPECT_EQ(testing::ReadFile(dir / ".undo_2024-03-05_08_09_10_1"), "new");

  // The retired file no longer counts, so the next rollback falls back to the older one.
  Call(Method::Back, R"({"Config":"undo"})");
  EXPECT_EQ(third_args(), std::set<std::string>{older});
  EXPECT_TRUE(fs::exists(dir / ".undo_2024-03-05_08_09_10"));

  // Without any rollback file the scripts get an empty path.
  Call(Method::Back, R"({"Config":"undo"})");
  // One empty string, not an empty set: the scripts did run.
  EXPECT_EQ(third_args(), std::set<std::string>{""});
  EXPECT_TRUE(fs::exists(dir / "undo2_2024-03-05_08_09_11"));
}

TEST_F(BaselineService, UnopenableTemplateLeavesHeadAndColumnRowOnlyAndRefusedNamesNoReport) {
  // A template reachable only by leaving the template directory.
  tree_.Write("evil/x", "P1\n");
  tree_.Write("compliance/template/sub/x", "P1\n");
  Script("P1_pass.sh", "success@yes@yes");

  const auto missing = Call(Method::Scan, R"({"Config":"missing"})");
  // A template that cannot be opened still counts as a job: status 1 and a report that ends after
  // its column headings. The refused names below get status 0 and no path.
  EXPECT_EQ(missing.status(), 1);
  const std::string report = testing::ReadFile(missing.filepath());
  EXPECT_NE(report.find("\tcount\n"), std::string::npos);
  EXPECT_TRUE(report.ends_with("|检测结果            \n")) << report;
  EXPECT_NE(RunLog().find("\tERROR\t../compliance/template/missing 文件打开失败\n"), std::string::npos);

  // sub/x does exist inside the template directory, yet a name with a slash is refused all the
  // same. The doubled backslashes reach the JSON decoder as escapes, so the service sees a real
  // line feed and a real tab.
  const char* const names[] = {"../../evil/x", "sub/x", "..", ".", "a\\nb", "tab\\there"};
  int n = 0;
  for (const char* name : names) {
    for (auto method : {Method::Scan, Method::Repair, Method::Back}) {
      const auto response = Call(method, std::string(R"({"Config":")") + name + "\"}");
      EXPECT_EQ(response.status(), 0) << name;
      EXPECT_EQ(response.filepath(), "") << name;
    }
    ++n;
  }
  // One report only: the missing template's.
  EXPECT_EQ(std::distance(fs::directory_iterator(tree_ / "compliance/log"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(tree_ / "args.log")) << "no script may run";
  // Client texts reach the run log on one line each.
  EXPECT_NE(RunLog().find("\tERROR\t../compliance/template/a\\nb 文件打开失败\n"), std::string::npos) << RunLog();
  // An unescaped line feed would split the record and start a log line with "b".
  EXPECT_EQ(RunLog().find("\nb 文件打开失败"), std::string::npos) << RunLog();
}

TEST_F(BaselineService, MissingReportAndRollbackFoldersAreMadeAndAReportThatCannotBeMadeIsNoSuccess) {
  tree_.Write("compliance/template/base", "P1\n");
  Script("P1_pass.sh", "success@yes@yes");
  fs::remove_all(tree_ / "compliance/log");
  fs::remove_all(tree_ / "compliance/rollback");
  // Repair is used because it needs both folders, one for its report and one for the rollback
  // path.
  const auto repaired = Call(Method::Repair, R"({"Config":"base"})");
  EXPECT_EQ(repaired.status(), 1);
  EXPECT_TRUE(fs::exists(repaired.filepath())) << repaired.filepath();
  EXPECT_TRUE(fs::is_directory(tree_ / "compliance/rollback"));

  // A report folder that cannot be made: no success, no path, no script run.
  fs::remove_all(tree_ / "compliance/log");
  // A plain file in the folder's place makes its creation fail for root as well, which taking away
  // permissions would not.
  tree_.Write("compliance/log", "a file in the way");
  // Drops the line of the repair above, so that any new file means a script has run.
  fs::remove(tree_ / "args.log");
  for (auto method : {Method::Scan, Method::Repair, Method::Back}) {
    const auto response = Call(method, R"({"Config":"base"})");
    EXPECT_EQ(response.status(), 0);
    EXPECT_EQ(response.filepath(), "");
  }
  EXPECT_FALSE(fs::exists(tree_ / "args.log")) << "no script may run";
}

TEST_F(BaselineService, IdsThatLeaveTheItemsDirectoryHaveNoScripts) {
  // The script really exists and can run, so the absence of "escaped" shows that the id was not
  // followed out of the items directory.
  tree_.Write("compliance/evil/E1_x.sh", "#!/bin/sh\ntouch '" + (tree_ / "escaped").string() + "'\n", true);
  tree_.Write("compliance/template/sneaky", "../evil/E1\nP[0-9]\n");
  Script("P1_pass.sh", "success@yes@yes");

  const auto response = Call(Method::Scan, R"({"Config":"sneaky"})");
  EXPECT_FALSE(fs::exists(tree_ / "escaped"));
  // Pattern characters inside an id still work within the items directory.
  EXPECT_EQ(ArgLines(), std::vector<std::string>{"P1_pass.sh|3||c| "});
  EXPECT_NE(testing::ReadFile(response.filepath()).find("\t1\n"), std::string::npos);
  EXPECT_NE(RunLog().find("\tERROR\tscript file not found for index ../evil/E1\n"), std::string::npos);
}

TEST_F(BaselineService, RequestsWithoutTemplateOrWithBadLevel) {
  tree_.Write("compliance/template/base", "P1\n");
  Script("P1_pass.sh", "success@yes@yes");

  // No template: no job, the reply names the working directory.
  for (const char* document : {"{}", "", "[1]", R"({"Config":""})"}) {
    // An empty object, an empty text, an array and an empty name all end the same way, with the
    // path of the bin folder in place of a report.
    EXPECT_EQ(Call(Method::Scan, document).filepath(), (tree_ / "bin").string()) << document;
  }
  EXPECT_TRUE(fs::is_empty(tree_ / "compliance/log"));

  // A "Level" that is not an integer is reported and the job still runs.
  const auto response = Call(Method::Scan, R"({"Config":"base","Level":"high"})");
  EXPECT_TRUE(fs::exists(response.filepath()));
  EXPECT_EQ(ArgLines().size(), 1u);
  EXPECT_NE(RunLog().find("\tWARN\tUnmarshal failed with error:"), std::string::npos);
}

TEST_F(BaselineService, EveryUndecodableDocumentIsTheWarningAndAReply) {
  // Standard output captured, for the handlers that report there.
  const fs::path out_file = tree_ / "stdout";
  // Keeps the real standard output so that it can be put back before the results are checked.
  const int saved = ::dup(STDOUT_FILENO);
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
  console::ResetForTests();

  // A number too large for any integer or double is one more decoding failure.
  for (const char* document : {R"({"Config":"base","Level":1e400})", R"({"Level":-1e999})"}) {
    EXPECT_EQ(Call(Method::Scan, document).filepath(), (tree_ / "bin").string()) << document;
    EXPECT_EQ(Call(Method::Repair, document).filepath(), (tree_ / "bin").string()) << document;
  }
  (void)Call(Method::Back, "{");

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  console::ResetForTests();
  // Five calls fail to decode. The two scans report to the run log; the two repairs and the one
  // rollback print to standard output, which gives the three counted below.
  EXPECT_EQ(Count(RunLog(), "\tWARN\tUnmarshal failed with error:"), 2u) << RunLog();
  // Each message on standard output is a line of its own.
  const std::string printed = testing::ReadFile(out_file);
  EXPECT_EQ(Count(printed, "Unmarshal failed with error:"), 3u) << printed;
  std::istringstream lines(printed);
  // Lines without the message are skipped, since other output of the process may land in the file.
  // The two checks together catch messages that were run together on one line.
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Unmarshal") == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("Unmarshal failed with error:")) << line;
    EXPECT_EQ(Count(line, "Unmarshal"), 1u) << line;
  }
}

}  // namespace
}  // namespace vexa
