// Host policies through the real gRPC methods: an in-process server with the
// policy service, the policy store with its cache directory, the
// file-protection module and real kernel rule maps on a private BPF file
// system. Only loading the kernel programs is left to the test machines.
#include <bpf/bpf.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/host_policy_store.h"
#include "log/runlog.h"
#include "module/fileprotect/fileprotect.h"
#include "policy.grpc.pb.h"
#include "policy/policy_service.h"
#include "support/scratch.h"
#include "unit/bpflsm/bpf_fixture.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using bpflsm::KeyText;

// `object` is pasted into the list as it is, so it must be valid JSON and may hold several objects
// separated by commas. The doubled braces are fmt's escape for single ones.
std::string FilePolicy(std::string_view type, std::string_view name, std::string_view object) {
  return fmt::format(R"({{"type":"{}","object":{{"name":"{}","module":"access_control","severity":3,"action":"Block",)"
                     R"("fileProtectList":[{}]}}}})",
                     type, name, object);
}

// Each document takes the whole way: gRPC call, policy store, update callback, file-protection
// module, kernel maps. The helpers then look at every station by itself, which shows where a
// refused document stopped.
class HostPolicyService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Later steps build on earlier ones, so each must succeed. After a failure the test body is
    // skipped but TearDown still runs, perhaps without a server.
    ASSERT_TRUE(testing::PrivateMounts());
    ASSERT_TRUE(runlog::Setup(
        {.threshold = runlog::Level::Debug, .file = (tmp_ / "run.log").string(), .to_stdout = false}));
    ASSERT_TRUE(maps_.CreateRuleMaps(bpffs_.path()));
    Start();
  }
  void TearDown() override { Stop(); }

  // The agent's pieces, as the daemon puts them together.
  void Start(bool enableFile = true) {
    // Tests call this again after Stop() to imitate a restart. The run log, cache directory and
    // rule maps stay, while module, store and service are built anew. Stop() has to come first,
    // because a running server would still use the objects replaced here.
    FileProtectOptions file;
    file.enableFileProtect = enableFile;
    module_ = NewFileProtectModule(logger_, file);
    modules_ = std::make_unique<ModuleTable>();
    // Policies name their module by this text, so it must equal the "module" field that FilePolicy
    // writes.
    modules_->Register("access_control", module_);
    store_ = std::make_unique<HostPolicyStore>(
        *modules_, logger_,
        HostPolicyStoreOptions{.cacheDir = cache_, .enableFileProtect = enableFile, .enableRansomWareProtect = false},
        [this](std::string_view module, const std::vector<PolicyObject>& list) -> Result<void> {
          // Counted before anything can fail, so the number tells how often the store asked for an
          // update, not how often one succeeded.
          ++updates_[std::string(module)];
          // Only file protection has maps here; for any other module there is nothing to do, which
          // counts as success.
          if (module != "access_control") return {};
          return module_->UpdateRuleMaps(list, maps_);
        });
    PolicyServiceOptions options;
    // The lambdas reach the store through `this` at the time of the call, so they use whatever
    // store_ holds then.
    options.UpdateHostPolicy = [this](std::string_view doc, const VexaSecurityPolicyEventBase& event) {
      return store_->ParseAndUpdateHostSecurityPolicy(doc, event);
    };
    options.GetHostPolicyMap = [this] { return store_->GetHostSecurityPolicy(); };
    // The service gets the same switches as the store, so both agree on which modules are off.
    options.EnableFileProtect = enableFile;
    options.EnableRansomWareProtect = false;
    service_ = NewPolicyServiceServer(std::move(options));
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = policy::PolicyService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void Stop() {
    // The null check lets this run when no server was started. The reset makes a repeated call do
    // nothing.
    if (server_) server_->Shutdown();
    server_.reset();
  }

  // The call itself succeeds even for a refused document; the verdict is in the reply. In these
  // tests 0 means refused, 2 means that the module is switched off, and 1 covers the rest,
  // including events that change nothing.
  int Send(const std::string& document) {
    policy::policy request;
    request.set_payload(document);
    policy::response response;
    grpc::ClientContext context;
    grpc::Status status = stub_->hostPolicy(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status();
  }

  // The reply's `name` field carries the complete policy as JSON text, not just its name.
  std::vector<std::string> Listed() {
    policy::policyRequest request;
    policy::policyResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(stub_->getHostPolicy(&context, request, &response).ok());
    std::vector<std::string> names;
    for (const auto& p : response.repolicy()) names.push_back(p.name());
    return names;
  }

  // A cache directory that does not exist yet counts as empty. Directory order is not defined,
  // hence the sort. Names with a leading dot are listed too, so leftover temporary files would
  // show.
  std::vector<std::string> CacheFiles() {
    std::vector<std::string> names;
    if (!fs::exists(cache_)) return names;
    for (const auto& e : fs::directory_iterator(cache_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Left in the store's order on purpose, since the restore test checks which position a new
  // policy takes.
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    for (const auto& [module, list] : store_->GetHostSecurityPolicy()) {
      for (const auto& p : list) names.push_back(module + ":" + PolicyHeader(p).Name);
    }
    return names;
  }

  // Object keys in vexa_hips.
  std::vector<std::string> KernelObjects() {
    // A null key asks for the first entry, and each further call asks for the one after `key`; the
    // call fails after the last entry and ends the loop. If the current key were deleted
    // meanwhile, a hash map would start over from its first key, so the maps must not change
    // during the walk. The order is arbitrary, hence the sort.
    std::vector<std::string> keys;
    bpflsm::OuterKeyForFile key{}, next{};
    const void* after = nullptr;
    while (bpf_map_get_next_key(maps_.OuterMapFd(), after, &next) == 0) {
      keys.emplace_back(KeyText(next.Path));
      key = next;
      after = &key;
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::string RunLog() { return testing::ReadFile(tmp_ / "run.log"); }

  testing::TempDir tmp_;
  // Uses tmp_ in its initializer, so it must stay declared after it.
  std::string cache_ = (tmp_ / "cache").string();
  testing::ScratchDir bpffs_;
  bpflsm::RuleMaps maps_;
  // Collects what module and store report through their logger, which is checked apart from the
  // run log file.
  testing::CaptureReporter logger_;
  std::shared_ptr<FileProtectModule> module_;
  std::unique_ptr<ModuleTable> modules_;
  std::unique_ptr<HostPolicyStore> store_;
  // Declared before the server, so it is destroyed after it, as a registered service must outlive
  // its server.
  std::unique_ptr<ServiceServer> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<policy::PolicyService::Stub> stub_;
  std::map<std::string, int> updates_;
};

// Every successful update puts these objects into the maps, with or without policies. They must
// stay in byte order, because some tests compare the list directly with the sorted result of
// KernelObjects().
const std::vector<std::string> kBuiltInObjects = {"/opt/Vexa/bin", "/opt/Vexa/compliance", "/opt/Vexa/conf",
                                                  "/opt/Vexa/log", "/opt/Vexa/policy/.cache"};

// Works on its own copy, so the shared list stays as it is, and sorts again to match
// KernelObjects().
std::vector<std::string> With(std::vector<std::string> objects, std::initializer_list<std::string> more) {
  objects.insert(objects.end(), more);
  std::sort(objects.begin(), objects.end());
  return objects;
}

TEST_F(HostPolicyService, StatusesOfDocumentsThatChangeNothing) {
  // Builds 252 objects, /o/0 to /o/251. Together with the five built-in ones that makes 257, one
  // more than fits.
  std::string tooMany = R"({"objPath":"/o/0"})";
  for (int i = 1; i < 252; ++i) tooMany += R"(,{"objPath":"/o/)" + std::to_string(i) + R"("})";
  // An empty `logged` means that the case expects no particular record.
  struct Case {
    std::string name;
    std::string document;
    int status;
    std::string logged;
  } cases[] = {
      {"not JSON", "{nope", 0, "\tWARN\tInvalid Host Policy Event"},
      {"empty name", R"({"type":"ADDED","object":{"name":"","module":"access_control"}})", 0,
       "\tWARN\tEmpty Host Policy Event"},
      {"text severity", R"({"type":"ADDED","object":{"name":"a","module":"access_control","severity":"high"}})", 0,
       "\tWARN\tInvalid Host Policy Event"},
      {"ransomware off", R"({"type":"ADDED","object":{"name":"r","module":"ransomware","switch-on":true}})", 2, ""},
      {"unknown module", R"({"type":"ADDED","object":{"name":"u","module":"firewall"}})", 1, ""},
      {"module rejects", R"({"type":"ADDED","object":{"name":"bad","module":"access_control","fileProtectList":"x"}})",
       0, "\tWARN\tHost policy bad of module access_control refused: key \"object.fileProtectList\" must be"},
      {"too many objects", FilePolicy("ADDED", "big", tooMany), 0,
       "refused: the rules name 257 protected objects; at most 256 fit"},
  };
  // All cases run against the same store, cache and maps, so each must leave them empty for the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(c.document), c.status);
    if (!c.logged.empty()) {
      EXPECT_NE(RunLog().find(c.logged), std::string::npos) << RunLog();
    }
    EXPECT_TRUE(StoredNames().empty());
    EXPECT_TRUE(CacheFiles().empty());
    // Even the built-in objects are absent, since they arrive only with a successful update.
    EXPECT_TRUE(KernelObjects().empty()) << "no update reached the kernel";
  }
}

TEST_F(HostPolicyService, AddedReplacesTheFirstPolicyAndItsCacheFile) {
  ASSERT_EQ(Send(FilePolicy("ADDED", "A", R"({"objPath":"/etc/a/","mode":"r"})")), 1);
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"access_control:A"});
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"A.yaml"});
  // The kernel key has no trailing slash, while the cache file below keeps the path as it was
  // sent.
  EXPECT_EQ(KernelObjects(), With(kBuiltInObjects, {"/etc/a"}));
  // The file holds JSON in spite of its ending. It is not a copy of the request: the object has
  // taken over the policy's action, and preFileList was filled in with its default.
  EXPECT_EQ(testing::ReadFile(fs::path(cache_) / "A.yaml"),
            R"({"name":"A","module":"access_control","severity":3,"action":"Block",)"
            R"("fileProtectList":[{"objPath":"/etc/a/","mode":"r","action":"Block"}],"preFileList":{"switch-on":false}})");
  struct stat st {};
  ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may enter the cache directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(Send(FilePolicy("ADDED", "B", R"({"objPath":"/etc/b"})")), 1);
  // An ADDED event under a new name does not add to the list: A is gone from store, cache and
  // maps.
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"access_control:B"});
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"B.yaml"});
  EXPECT_EQ(KernelObjects(), With(kBuiltInObjects, {"/etc/b"}));

  // DELETED of the only policy: the built-in rules stay.
  ASSERT_EQ(Send(FilePolicy("DELETED", "B", R"({"objPath":"/etc/b"})")), 1);
  // The module keeps its entry with an empty list; at() would throw if the entry had been removed.
  EXPECT_TRUE(store_->GetHostSecurityPolicy().at("access_control").empty());
  EXPECT_TRUE(CacheFiles().empty());
  EXPECT_EQ(KernelObjects(), kBuiltInObjects);
}

TEST_F(HostPolicyService, EventsForNamesThatAreNotStored) {
  ASSERT_EQ(Send(FilePolicy("ADDED", "A", R"({"objPath":"/etc/a"})")), 1);
  // MODIFIED of an unknown name: the store stays, the cache file is written.
  ASSERT_EQ(Send(FilePolicy("MODIFIED", "M", R"({"objPath":"/etc/m"})")), 1);
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"access_control:A"});
  EXPECT_EQ(CacheFiles(), (std::vector<std::string>{"A.yaml", "M.yaml"}));
  // DELETED of an unknown name without a file.
  ASSERT_EQ(Send(FilePolicy("DELETED", "Z", R"({"objPath":"/etc/z"})")), 1);
  EXPECT_NE(RunLog().find("Backup policy [" + cache_ + "/Z.yaml] not exist"), std::string::npos);
  // A type in lower case changes nothing but is reported and re-applied.
  const int before = updates_["access_control"];
  ASSERT_EQ(Send(FilePolicy("added", "A2", R"({"objPath":"/etc/a2"})")), 1);
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"access_control:A"});
  // Exactly one more update, although the unknown type left the list as it was.
  EXPECT_EQ(updates_["access_control"], before + 1);
  EXPECT_TRUE(logger_.Has(runlog::Level::Info, "Detected a Host Security Policy (added/A2)"));
  // A name that cannot be a file name is stored and applied, never cached
  // (A, which it replaces, loses its file).
  ASSERT_EQ(Send(FilePolicy("ADDED", "../x", R"({"objPath":"/etc/x"})")), 1);
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"access_control:../x"});
  // M.yaml stays because M was never in the store; only the file of the replaced policy is
  // deleted.
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"M.yaml"});
  // This is where "../x.yaml" would land when seen from the cache directory.
  EXPECT_FALSE(fs::exists(tmp_ / "x.yaml"));
  EXPECT_EQ(KernelObjects(), With(kBuiltInObjects, {"/etc/x"}));
}

TEST_F(HostPolicyService, ListingReturnsTheTrimmedJsonOfEveryPolicy) {
  EXPECT_TRUE(Listed().empty());
  ASSERT_EQ(Send(R"({"type":"ADDED","object":{"name":"n","module":"access_control","message":"no writes here",)"
                 R"("fileProtectList":[{"objPath":"/srv/<a>&b"}]}})"),
            1);
  EXPECT_EQ(Listed(), std::vector<std::string>{
                          R"({"name":"n","module":"access_control","severity":0,"message":"nowriteshere",)"
                          R"("fileProtectList":[{"objPath":"/srv/\u003ca\u003e\u0026b"}],"preFileList":{"switch-on":false}})"});
}

TEST_F(HostPolicyService, ContainerPoliciesAreNotTaken) {
  struct Case {
    std::string document;
    std::string logged;
  } cases[] = {{"[1", "Invalid Container Policy Event"},
               {R"({"type":"ADDED","object":{"metadata":{"name":""}}})", "Empty Container Policy Event"},
               {R"({"type":"ADDED","object":{"metadata":{"name":"c"}}})", "container policies are not supported"}};
  // Even a well-formed container policy gets status 0; the three cases differ only in what is
  // logged.
  for (const auto& c : cases) {
    policy::policy request;
    request.set_payload(c.document);
    policy::response response;
    grpc::ClientContext context;
    ASSERT_TRUE(stub_->containerPolicy(&context, request, &response).ok());
    EXPECT_EQ(response.status(), 0);
    EXPECT_NE(RunLog().find(c.logged), std::string::npos) << c.document;
  }
}

TEST_F(HostPolicyService, RestoreLoadsTheCacheInFileNameOrder) {
  ASSERT_EQ(Send(FilePolicy("ADDED", "b", R"({"objPath":"/etc/b"})")), 1);
  // MODIFIED of an unknown name writes the cache file but leaves the store alone, so the cache now
  // holds three policies and the store one. The events come in the order b, a, c, which tells file
  // name order apart from order of arrival.
  ASSERT_EQ(Send(FilePolicy("MODIFIED", "a", R"({"objPath":"/etc/a"})")), 1);
  ASSERT_EQ(Send(FilePolicy("MODIFIED", "c", R"({"objPath":"/etc/c"})")), 1);
  // Left by a crash in the middle of a cache write, and not a policy.
  const fs::path temporary = fs::path(cache_) / ".d.yaml.tmp-Ab12Cd";
  // The content is a policy that would load, so it must be the file's name that keeps d out. The
  // stream is a temporary and closes at the end of the statement, so the text is on disk before
  // the restore.
  std::ofstream(temporary) << R"({"name":"d","module":"access_control"})";
  std::ofstream(fs::path(cache_) / "junk.yaml") << "not json";

  // A restart: a new store and module, empty maps.
  Stop();
  // With new, empty maps every object found later must come from the restore. The server is
  // stopped first so that no call can update maps that are being closed.
  ASSERT_TRUE(maps_.CloseRuleMaps());
  ASSERT_TRUE(maps_.CreateRuleMaps(bpffs_.path()));
  Start();
  store_->restoreMorvaneHostPolicies();
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"access_control:a", "access_control:b", "access_control:c"}));
  EXPECT_EQ(KernelObjects(), With(kBuiltInObjects, {"/etc/a", "/etc/b", "/etc/c"}));
  // The restore also clears away the leftover, while junk.yaml is only skipped, as the last check
  // shows.
  EXPECT_FALSE(fs::exists(temporary));

  ASSERT_EQ(Send(FilePolicy("ADDED", "n", R"({"objPath":"/etc/n"})")), 1);
  // The new policy takes the place of the first one, a, whose cache file goes with it; b and c
  // keep their positions.
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"access_control:n", "access_control:b", "access_control:c"}));
  EXPECT_EQ(CacheFiles(), (std::vector<std::string>{"b.yaml", "c.yaml", "junk.yaml", "n.yaml"}));
}

TEST_F(HostPolicyService, WithoutACacheTheBuiltInRulesAreStillApplied) {
  store_->restoreMorvaneHostPolicies();
  EXPECT_NE(RunLog().find("\tWARN\tPolicies dir not found for restoration"), std::string::npos);
  // Without any policy to load, the restore still sends one update, which brings in the built-in
  // rules.
  EXPECT_EQ(KernelObjects(), kBuiltInObjects);
}

TEST_F(HostPolicyService, WithFileProtectionOffPoliciesAreRefusedAndCachedOnesSkipped) {
  ASSERT_EQ(Send(FilePolicy("ADDED", "a", R"({"objPath":"/etc/a"})")), 1);
  Stop();
  // Same cache and maps as before, but now with file protection off.
  Start(false);
  EXPECT_EQ(Send(FilePolicy("ADDED", "b", R"({"objPath":"/etc/b"})")), 2);
  store_->restoreMorvaneHostPolicies();
  EXPECT_NE(RunLog().find("\tWARN\tFile module is not loaded,did not load policies"), std::string::npos);
  EXPECT_TRUE(StoredNames().empty());
  // The cached file is kept for a later start with protection on, and the refused b was never
  // written.
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"a.yaml"});
}

}  // namespace
}  // namespace vexa
