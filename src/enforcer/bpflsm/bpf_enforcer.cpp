#include "enforcer/bpflsm/bpf_enforcer.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "bpf/vexa_records.h"
#include "enforcer/bpflsm/skeletons.h"

namespace vexa::bpflsm {
namespace {

// Programs written once per signature of their hook. The loader keeps the
// one that matches the running kernel, decided from the parameter count of
// the hook's BTF prototype, and disables the other before load.
struct HookVariant {
  std::string_view base;     // program for the older signature; its display name
  std::string_view variant;  // program for the newer signature
  const char* btfFunction;   // the hook's BTF function
  uint32_t variantParams;    // parameter count that selects `variant`
};
constexpr HookVariant kHookVariants[] = {
    // inode_setattr gained a leading idmap argument (kernel 6.3).
    {"file_setattr", "file_setattr_idmap", VEXA_SETATTR_HOOK_FUNC, VEXA_SETATTR_PARAMS_IDMAP},
};

// Parameter count of a BTF function's prototype, or -1 when unknown.
int BtfParamCount(const btf* vmlinux, const char* function) {
  if (vmlinux == nullptr) return -1;
  int id = btf__find_by_name_kind(vmlinux, function, BTF_KIND_FUNC);
  if (id < 0) return -1;
  const btf_type* func = btf__type_by_id(vmlinux, static_cast<uint32_t>(id));
  if (func == nullptr) return -1;
  const btf_type* proto = btf__type_by_id(vmlinux, func->type);
  if (proto == nullptr || btf_kind(proto) != BTF_KIND_FUNC_PROTO) return -1;
  return btf_vlen(proto);
}

// Leaves exactly one program of each variant pair to be loaded.
void ChooseHookVariants(bpf_object* object) {
  btf* vmlinux = nullptr;
  for (const auto& pair : kHookVariants) {
    bpf_program* base = bpf_object__find_program_by_name(object, std::string(pair.base).c_str());
    bpf_program* variant = bpf_object__find_program_by_name(object, std::string(pair.variant).c_str());
    if (base == nullptr || variant == nullptr) continue;
    if (vmlinux == nullptr) vmlinux = btf__load_vmlinux_btf();
    if (vmlinux != nullptr && libbpf_get_error(vmlinux) != 0) vmlinux = nullptr;
    int params = BtfParamCount(vmlinux, pair.btfFunction);
    bool useVariant = params >= 0 && static_cast<uint32_t>(params) == pair.variantParams;
    bpf_program__set_autoload(useVariant ? base : variant, false);
  }
  btf__free(vmlinux);
}

// Programs of hooks that only some kernels have. Each is loaded and attached
// where the running kernel's BTF has the hook, and left out before load
// elsewhere (a program for a hook the kernel lacks fails the whole load).
struct OptionalHook {
  std::string_view program;
  const char* btfFunction;  // the hook's BPF-LSM function
};
constexpr OptionalHook kOptionalHooks[] = {
    // file_truncate: kernel 6.2 on (ftruncate and open with O_TRUNC).
    {"ransom_file_truncate", "bpf_lsm_file_truncate"},
    {"file_truncate", "bpf_lsm_file_truncate"},
};

// Leaves out the optional programs whose hook the running kernel lacks.
void DropMissingHooks(bpf_object* object) {
  btf* vmlinux = nullptr;
  bool loaded = false;
  for (const auto& hook : kOptionalHooks) {
    bpf_program* prog = bpf_object__find_program_by_name(object, std::string(hook.program).c_str());
    if (prog == nullptr) continue;
    if (!loaded) {
      vmlinux = btf__load_vmlinux_btf();
      if (vmlinux != nullptr && libbpf_get_error(vmlinux) != 0) vmlinux = nullptr;
      loaded = true;
    }
    if (vmlinux == nullptr || btf__find_by_name_kind(vmlinux, hook.btfFunction, BTF_KIND_FUNC) < 0) {
      bpf_program__set_autoload(prog, false);
    }
  }
  btf__free(vmlinux);
}

// The program to attach under a display name: the variant that was loaded.
bpf_program* ProgramFor(const LoadedObject& object, std::string_view displayName) {
  for (const auto& pair : kHookVariants) {
    if (pair.base != displayName) continue;
    bpf_program* variant = object.Program(pair.variant);
    if (variant != nullptr && bpf_program__autoload(variant)) return variant;
  }
  return object.Program(displayName);
}

std::string LibbpfErrorText(int err) { return ErrnoText(err != 0 ? err : EINVAL); }

// The inode number of the host's mount namespace (the one of process 1), 0
// when it cannot be read.
uint32_t HostMountNamespace() {
  struct stat st {};
  if (::stat("/proc/1/ns/mnt", &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_ino);
}

// Opens a skeleton with the map pin directory, runs `beforeLoad` on the
// unloaded object (or on the skeleton, when it takes one) and loads it. Open failures carry "can't load <name>: ".
template <class Skel, class BeforeLoad>
Result<LoadedObject> LoadSkeleton(const std::string& pinRoot, BeforeLoad&& beforeLoad) {
  using Ops = SkeletonOps<Skel>;
  bpf_object_open_opts opts{};
  opts.sz = sizeof(opts);
  if (!pinRoot.empty()) opts.pin_root_path = pinRoot.c_str();
  errno = 0;
  Skel* skel = Ops::Open(pinRoot.empty() ? nullptr : &opts);
  if (skel == nullptr) return Fail(fmt::format("can't load {}: {}", Ops::kName, LibbpfErrorText(errno)));
  LoadedObject owner(skel, &Ops::Destroy, skel->obj);
  Result<void> prepared;
  if constexpr (std::is_invocable_v<BeforeLoad, Skel*>) {
    prepared = beforeLoad(skel);
  } else {
    prepared = beforeLoad(skel->obj);
  }
  if (!prepared) return Fail(prepared.error().message);
  if (int err = Ops::Load(skel); err != 0) return Fail(LibbpfErrorText(err));
  return owner;
}

struct ProbeDef {
  std::string_view program;
  const char* function;  // nullptr: a tracepoint program, attached where its section names
  bool retprobe;
};
constexpr ProbeDef kFileProbes[] = {
    {"do_process_exit", nullptr, false},
    {"handle_exec", nullptr, false},
    {"handle_copy_process", "copy_process", true},
};
// The program that gives a shell its script as identity on the open hook
// when file_open is not attached (file_open hands that step to a program of
// its own otherwise, by a tail call after its decision).
constexpr std::string_view kScriptOpenProbe = "handle_open";
// The tree programs come before the rename and rmdir programs, so that a
// directory's own rules decide (and report) first. file_open decides writes
// through file_open_write, by a tail call: that program is loaded and not
// attached.
constexpr std::string_view kFileLsmAlways[] = {
    "file_names",      "file_names_rmdir", "file_open",      "file_unlink",  "file_tree_rename_new", "file_tree_rename",
    "file_rename_new", "file_rename_old",  "file_create",    "file_setattr", "kill_process",         "file_mmap",
    "file_mprotect",   "proc_ptrace",      "proc_traceme",   "file_symlink", "file_link_old",        "file_link_new",
    "file_trunc_path", "file_mount",       "file_move_mount"};
// Attached where the kernel has their hook (see kOptionalHooks).
constexpr std::string_view kFileLsmOptional[] = {"file_truncate"};
constexpr std::string_view kFileLsmAccessControl[] = {"proc_exec", "file_mkdir", "file_tree_rmdir", "file_rmdir"};
constexpr std::string_view kRansomLsm[] = {"ransom_unlink", "ransom_rename", "ransom_create", "ransom_path_truncate"};
// The ransomware object's open program: reached from file_open by a tail call
// through the file object's prog array while file_open is attached, so that
// the open hook runs one program; attached on its own otherwise.
constexpr std::string_view kRansomOpen = "ransom_file_open";
constexpr const char* kOpenDecoyCheckMap = "open_decoy_check";
constexpr uint32_t kOpenDecoyCheckSlot = 0;
// Attached where the kernel has their hook (see kOptionalHooks).
constexpr std::string_view kRansomLsmOptional[] = {"ransom_file_truncate"};
// A decision that lost its scratch is made again by its own program, through
// a prog array of its hook. The object fills the arrays of the programs it
// always loads; these are the ones of the programs that only some kernels
// load (by display name), each in slot 0 of its array.
struct DecideAgain {
  std::string_view program;
  const char* map;
};
constexpr DecideAgain kFileDecideAgain[] = {
    {"file_setattr", "again_setattr"},
    {"file_truncate", "again_truncate"},
};
constexpr DecideAgain kRansomDecideAgain[] = {
    {"ransom_file_truncate", "again_ransom_truncate"},
};
constexpr uint32_t kDecideAgainSlot = 0;

// Puts each loaded program of `entries` into slot 0 of its array. A slot
// left empty refuses the operation whose decision was lost.
void FillDecideAgain(Reporter& logger, const LoadedObject& object, std::span<const DecideAgain> entries) {
  for (const auto& entry : entries) {
    bpf_program* prog = ProgramFor(object, entry.program);
    int progFd = prog != nullptr && bpf_program__autoload(prog) ? bpf_program__fd(prog) : -1;
    if (progFd < 0) continue;
    int again = object.MapFd(entry.map);
    if (again < 0 || bpf_map_update_elem(again, &kDecideAgainSlot, &progFd, BPF_ANY) != 0) {
      logger.Errf("opening lsm {}: {}", entry.program,
                  again < 0 ? fmt::format("map {} not found", entry.map) : LibbpfErrorText(errno));
    }
  }
}

}  // namespace

LoadedObject::LoadedObject(void* skeleton, Destroyer destroy, bpf_object* object)
    : skeleton_(skeleton), destroy_(destroy), object_(object) {}

LoadedObject::LoadedObject(LoadedObject&& other) noexcept
    : skeleton_(std::exchange(other.skeleton_, nullptr)),
      destroy_(std::exchange(other.destroy_, nullptr)),
      object_(std::exchange(other.object_, nullptr)) {}

LoadedObject& LoadedObject::operator=(LoadedObject&& other) noexcept {
  if (this != &other) {
    Close();
    skeleton_ = std::exchange(other.skeleton_, nullptr);
    destroy_ = std::exchange(other.destroy_, nullptr);
    object_ = std::exchange(other.object_, nullptr);
  }
  return *this;
}

LoadedObject::~LoadedObject() { Close(); }

void LoadedObject::Close() {
  if (skeleton_ != nullptr && destroy_ != nullptr) destroy_(skeleton_);
  skeleton_ = nullptr;
  destroy_ = nullptr;
  object_ = nullptr;
}

bpf_program* LoadedObject::Program(std::string_view name) const {
  if (object_ == nullptr) return nullptr;
  return bpf_object__find_program_by_name(object_, std::string(name).c_str());
}

int LoadedObject::MapFd(std::string_view name) const {
  if (object_ == nullptr) return -1;
  bpf_map* map = bpf_object__find_map_by_name(object_, std::string(name).c_str());
  return map == nullptr ? -1 : bpf_map__fd(map);
}

void LinkDeleter::operator()(bpf_link* link) const { bpf_link__destroy(link); }

BPFEnforcer::~BPFEnforcer() { (void)DestroyBPFEnforcer(); }

bool BPFEnforcer::Attached(std::string_view displayName) const {
  auto it = Probes.find(displayName);
  return it != Probes.end() && it->second != nullptr;
}

bool BPFEnforcer::attachLsm(const LoadedObject& object, std::string_view displayName, std::string_view failureKind) {
  bpf_program* prog = ProgramFor(object, displayName);
  bpf_link* link = nullptr;
  int err = ENOENT;
  if (prog != nullptr) {
    errno = 0;
    link = bpf_program__attach_lsm(prog);
    err = errno;
  }
  Probes[std::string(displayName)] = Link(link);
  if (link == nullptr) {
    Logger.Errf("opening {} {}: {}", failureKind, displayName,
                prog == nullptr ? "program not found" : LibbpfErrorText(err));
    return false;
  }
  return true;
}

bool BPFEnforcer::attachFileProtectLSM(const std::string& pinRoot, bool enableFileProtect) {
  if (auto created = CreateRuleMaps(pinRoot); !created) {
    Logger.Errf("error creating vexa_hips map: {}", created.error().message);
    return false;
  }

  auto loaded = LoadSkeleton<enforcer_file>(pinRoot, [this](enforcer_file* skel) -> Result<void> {
    bpf_object* object = skel->obj;
    ChooseHookVariants(object);
    skel->rodata->vexa_host_mnt_ns = HostMountNamespace();
    DropMissingHooks(object);
    bpf_map* hips = bpf_object__find_map_by_name(object, kOuterMapName);
    if (hips == nullptr) return Fail("map vexa_hips not found in enforcer_file");
    if (int err = bpf_map__reuse_fd(hips, OuterMapFd()); err != 0) return Fail(LibbpfErrorText(err));
    bpf_map* filter = bpf_object__find_map_by_name(object, kKeyFilterName);
    if (filter == nullptr) return Fail("map hips_filter not found in enforcer_file");
    if (int err = bpf_map__reuse_fd(filter, KeyFilterFd()); err != 0) return Fail(LibbpfErrorText(err));
    bpf_map* tree = bpf_object__find_map_by_name(object, kTreeMapName);
    if (tree == nullptr) return Fail("map hips_tree not found in enforcer_file");
    if (int err = bpf_map__reuse_fd(tree, TreeMapFd()); err != 0) return Fail(LibbpfErrorText(err));
    bpf_map* gen = bpf_object__find_map_by_name(object, kRulesGenName);
    if (gen == nullptr) return Fail("map rules_gen not found in enforcer_file");
    if (int err = bpf_map__reuse_fd(gen, RulesGenFd()); err != 0) return Fail(LibbpfErrorText(err));
    return {};
  });
  if (!loaded) {
    Logger.Errf("error loading BPF LSM objects: {}", loaded.error().message);
    return false;
  }
  ObjFile = std::move(*loaded);
  FillDecideAgain(Logger, ObjFile, kFileDecideAgain);

  for (const auto& probe : kFileProbes) {
    bpf_program* prog = ObjFile.Program(probe.program);
    bpf_link* link = nullptr;
    int err = ENOENT;
    if (prog != nullptr) {
      errno = 0;
      link = probe.function != nullptr ? bpf_program__attach_kprobe(prog, probe.retprobe, probe.function)
                                       : bpf_program__attach(prog);
      err = errno;
    }
    Probes[std::string(probe.program)] = Link(link);
    if (link == nullptr) {
      Logger.Errf("opening kprobe exe  {}: {}", probe.program,
                  prog == nullptr ? std::string("program not found") : LibbpfErrorText(err));
    }
  }

  bool always = true;
  for (auto name : kFileLsmAlways) {
    if (!attachLsm(ObjFile, name)) {
      always = false;
      break;
    }
  }
  if (!Attached("file_open")) (void)attachLsm(ObjFile, kScriptOpenProbe, "kprobe open");
  if (!always) return false;
  for (auto name : kFileLsmOptional) {
    bpf_program* prog = ObjFile.Program(name);
    if (prog != nullptr && bpf_program__autoload(prog) && !attachLsm(ObjFile, name)) return false;
  }
  if (!enableFileProtect) return true;
  for (auto name : kFileLsmAccessControl) {
    if (!attachLsm(ObjFile, name)) return false;
  }
  return true;
}

bool BPFEnforcer::attachRansomDetectLSM(const std::string& pinRoot) {
  auto loaded = LoadSkeleton<enforcer_ransomware>(pinRoot, [](bpf_object* object) -> Result<void> {
    ChooseHookVariants(object);
    DropMissingHooks(object);
    return {};
  });
  if (!loaded) {
    Logger.Errf("error loading BPF LSM objects: {}", loaded.error().message);
    return false;
  }
  ObjRansomWare = std::move(*loaded);
  FillDecideAgain(Logger, ObjRansomWare, kRansomDecideAgain);
  if (!chainRansomOpen()) return false;
  for (auto name : kRansomLsm) {
    if (!attachLsm(ObjRansomWare, name)) return false;
  }
  for (auto name : kRansomLsmOptional) {
    bpf_program* prog = ObjRansomWare.Program(name);
    if (prog != nullptr && bpf_program__autoload(prog) && !attachLsm(ObjRansomWare, name)) return false;
  }
  return true;
}

bool BPFEnforcer::chainRansomOpen() {
  if (!Attached("file_open")) return attachLsm(ObjRansomWare, kRansomOpen);
  bpf_program* prog = ObjRansomWare.Program(kRansomOpen);
  int slots = ObjFile.MapFd(kOpenDecoyCheckMap);
  int progFd = prog == nullptr ? -1 : bpf_program__fd(prog);
  if (slots < 0 || progFd < 0) {
    Logger.Errf("opening lsm {}: {}", kRansomOpen, prog == nullptr ? "program not found" : "no decoy check slot");
    return false;
  }
  if (bpf_map_update_elem(slots, &kOpenDecoyCheckSlot, &progFd, BPF_ANY) != 0) {
    Logger.Errf("opening lsm {}: {}", kRansomOpen, LibbpfErrorText(errno));
    return false;
  }
  ransomOpenChained_ = true;
  return true;
}

void BPFEnforcer::unchainRansomOpen() {
  if (!ransomOpenChained_) return;
  ransomOpenChained_ = false;
  int slots = ObjFile.MapFd(kOpenDecoyCheckMap);
  if (slots >= 0 && bpf_map_delete_elem(slots, &kOpenDecoyCheckSlot) != 0 && errno != ENOENT) {
    Logger.Errf("closing lsm {}: {}", kRansomOpen, LibbpfErrorText(errno));
  }
}

void BPFEnforcer::attachMonitorTracePoint() {
  auto loaded = LoadSkeleton<system_monitor>("", [](bpf_object*) -> Result<void> { return {}; });
  if (!loaded) {
    Logger.Errf("error loading BPF TracePoint monitor objects: {}", loaded.error().message);
    return;
  }
  ObjMonitor = std::move(*loaded);
}

Result<void> BPFEnforcer::DestroyBPFEnforcer() {
  if (destroyed_) return {};
  destroyed_ = true;
  bool failed = false;

  // The attachments close first: the prog arrays of an object are emptied
  // when it closes, and file_open refuses the writes it cannot hand on.
  for (auto& [name, link] : Probes) {
    if (!link) continue;
    if (int err = bpf_link__destroy(link.release()); err != 0) {
      Logger.Err(LibbpfErrorText(err));
      failed = true;
    }
  }
  Probes.clear();
  // Closing an object cannot fail once it is loaded.
  unchainRansomOpen();
  ObjRansomWare.Close();
  ObjFile.Close();

  if (!CloseRuleMaps([this](const Error& e) { Logger.Err(e.message); })) failed = true;

  if (failed) return Fail("error cleaning up BPF LSM Enforcer Objects");
  return {};
}

std::unique_ptr<BPFEnforcer> NewBPFEnforcer(const std::string& pinRoot, Reporter& logger, BPFEnforcerOptions options) {
  auto enforcer = std::make_unique<BPFEnforcer>(logger, options);

  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) {
    logger.Errf("Error removing rlimit {}", fmt::format("failed to set memlock rlimit: {}", ErrnoText(errno)));
    enforcer->destroyed_ = true;
    return nullptr;
  }

  enforcer->Probes.clear();
  if (!enforcer->attachFileProtectLSM(pinRoot, options.EnableFileProtect)) {
    logger.Err("file protect LSM attach fail!");
  }
  if (options.EnableRansomWareProtect && !enforcer->attachRansomDetectLSM(pinRoot)) {
    logger.Err("ransom detect LSM attach fail!");
  }
  enforcer->attachMonitorTracePoint();
  return enforcer;
}

}  // namespace vexa::bpflsm
