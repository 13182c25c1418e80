/*
 * Brings the BPF-LSM enforcer up, passes policy updates to the modules and takes everything down
 * again. NewRuntimeEnforcer first checks that the kernel lists the BPF LSM, then loads the
 * enforcer, starts process events and lets the registered modules read their ring buffers. Modules
 * are looked up by name at that point, so RegisterModules has to fill the table beforehand.
 * EnforcerType and destroyed_ carry the state: the first marks a loaded enforcer, the second makes
 * teardown run at most once.
 */
#include "enforcer/runtime_enforcer.h"

#include <sys/stat.h>

#include "common/common.h"
#include "common/io.h"
#include "feeder/feeder.h"
#include "module/fileprotect/fileprotect.h"
#include "module/ransomware/ransomware.h"

namespace vexa {

void RegisterModules(ModuleTable& modules, Reporter& logger, const RuntimeEnforcerOptions& options) {
  if (options.EnableRansomWareProtect) {
    modules.Register(std::string(kRansomwareModuleName), NewRansomwareModule(logger));
  } else {
    // With ransomware protection off, the bait files named in the paths file have no module to
    // serve, so they are removed here instead.
    runlog::Print("ransom module not load, delete bait file");
    DeleteFileInPathFile(options.baitPathsFile);
  }
  FileProtectOptions file;
  file.self = BuildSelfProtectPolicy();
  file.enableFileProtect = options.EnableFileProtect;
  modules.Register(std::string(kFileProtectModuleName), NewFileProtectModule(logger, std::move(file)));
}

// Compares whole comma-separated names, so "lockdown,bpf" matches on its second round while "bpfx"
// does not. Without a comma left, substr takes the rest of the list, and an empty list answers
// false.
bool LsmListHasBpf(std::string_view list) {
  while (true) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == "bpf") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

RuntimeEnforcer::RuntimeEnforcer(Feeder& logger, const ModuleTable& modules, RuntimeEnforcerOptions options)
    : Logger(logger), feeder_(logger), modules_(modules), options_(std::move(options)) {}

RuntimeEnforcer::~RuntimeEnforcer() { (void)DestroyRuntimeEnforcer(); }

std::unique_ptr<RuntimeEnforcer> RuntimeEnforcer::NewRuntimeEnforcer(const std::string& pinRoot, Feeder& logger,
                                                                     const ModuleTable& modules,
                                                                     RuntimeEnforcerOptions options) {
  std::unique_ptr<RuntimeEnforcer> front(new RuntimeEnforcer(logger, modules, std::move(options)));
  // The `options` parameter has been moved from by now, so everything below reads the copy held by
  // `front`.
  const RuntimeEnforcerOptions& opts = front->options_;

  if (auto mounted = RunCommandAndWaitWithErr("mount", {"-t", "securityfs", "securityfs", opts.securityFs});
      !mounted) {
    // Mostly "already mounted"; only a missing directory ends the set-up.
    struct stat st {};
    if (::stat(opts.securityFs.c_str(), &st) != 0) {
      logger.Errf("Failed to read {} ({})", opts.securityFs, mounted.error().message);
      // Marking the object destroyed turns the teardown in its destructor into a no-op, so giving
      // up here does not stop modules that were never started. The other early exits do the same.
      front->destroyed_ = true;
      return nullptr;
    }
  }

  std::string lsm;
  struct stat st {};
  // A missing list file is not reported separately: `lsm` stays empty and the check below ends the
  // set-up as for a kernel without the BPF LSM.
  if (::stat(opts.lsmList.c_str(), &st) == 0) {
    auto content = ReadWholeFile(opts.lsmList, {.max_bytes = 64 * 1024});
    if (!content) {
      logger.Errf("Failed to read {} ({})", opts.lsmList, content.error().message);
      front->destroyed_ = true;
      return nullptr;
    }
    lsm = std::move(*content);
  }
  if (!LsmListHasBpf(lsm)) {
    logger.Printf("Supported LSMs: {},not Support BPF-LSM", lsm);
    front->destroyed_ = true;
    return nullptr;
  }

  front->BpfEnforcer = bpflsm::NewBPFEnforcer(
      pinRoot, logger, {.EnableFileProtect = opts.EnableFileProtect, .EnableRansomWareProtect = opts.EnableRansomWareProtect});
  // A kernel that lists the BPF LSM may still refuse its programs: without
  // the file-protection object nothing would be enforced.
  if (front->BpfEnforcer && !front->BpfEnforcer->ObjFile.Loaded()) {
    (void)front->BpfEnforcer->DestroyBPFEnforcer();
    front->BpfEnforcer.reset();
  }
  if (!front->BpfEnforcer) {
    logger.Err("Initialized BPF-LSM Enforcer Error");
    front->destroyed_ = true;
    return nullptr;
  }
  logger.Print("Initialized BPF-LSM Enforcer");
  // Set only once loading has succeeded; policy updates and teardown test this value before they
  // touch BpfEnforcer.
  front->EnforcerType = "BPFLSM";
  logger.UpdateEnforcer("BPFLSM");

  processtree::GetProcPidInfo(*front->BpfEnforcer);
  front->processEvents_ = processtree::ReceiveProcessEvent(*front->BpfEnforcer, logger);

  bpflsm::BPFEnforcer& enforcer = *front->BpfEnforcer;
  if (opts.EnableRansomWareProtect) {
    // A module absent from the table is skipped, and the result of ReceiveLog is discarded, so a
    // reader that fails to start does not end the set-up.
    if (Module* ransomware = modules.Find(kRansomwareModuleName)) {
      (void)ransomware->ReceiveLog(enforcer.RbRansomwareFd(), enforcer, logger, logger);
    }
  }
  if (Module* file = modules.Find(kFileProtectModuleName)) {
    (void)file->ReceiveLog(enforcer.RbFileFd(), enforcer, logger, logger);
  }
  return front;
}

Result<void> RuntimeEnforcer::UpdateHostSecurityPolicies(std::string_view module,
                                                         const std::vector<PolicyObject>& policies) {
  // Without a loaded enforcer, or for a module name not in the table, the update does nothing and
  // still answers success.
  if (EnforcerType != "BPFLSM" || !BpfEnforcer) return {};
  Logger.Printf("Updating host rules:{}", module);
  Module* found = modules_.Find(module);
  if (found == nullptr) return {};
  DefaultPosture posture;
  posture.FileAction = options_.HostDefaultFilePosture;
  return found->UpdateRules("host", policies, posture, *BpfEnforcer);
}

Result<void> RuntimeEnforcer::DestroyRuntimeEnforcer() {
  if (destroyed_) return {};
  // Set before the work starts, so a later call, such as the one from the destructor, returns
  // success without trying again, even when this one fails.
  destroyed_ = true;
  // The readers write what they have read before the ring buffers close.
  for (std::string_view name : {kFileProtectModuleName, kRansomwareModuleName}) {
    if (Module* module = modules_.Find(name)) module->StopReceiveLog();
  }
  // Process events stop before the enforcer they were started on is destroyed. The pointer is null
  // when set-up ended early or no receiver was returned.
  if (processEvents_) processEvents_->Stop();
  if (EnforcerType == "BPFLSM" && BpfEnforcer) {
    if (auto destroyed = BpfEnforcer->DestroyBPFEnforcer(); !destroyed) {
      Logger.Err(destroyed.error().message);
      return Fail(fmt::format("failed to destroy RuntimeEnforcer ({})", EnforcerType));
    }
    Logger.Print("Destroyed BPF-LSM Enforcer");
  }
  return {};
}

}  // namespace vexa
