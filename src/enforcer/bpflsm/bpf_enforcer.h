// BPFEnforcer: owner of the agent's kernel side. It creates the pinned rule
// map vexa_hips, loads the three kernel objects carried inside the executable
// (enforcer_file, enforcer_ransomware, system_monitor), attaches their
// programs in a fixed order, and detaches and closes everything at teardown.
// Attachments are never pinned, so they end with the process.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "enforcer/bpflsm/rule_maps.h"
#include "log/reporter.h"

struct bpf_object;
struct bpf_program;
struct bpf_link;

namespace vexa::bpflsm {

// The two feature switches the loader acts on.
struct BPFEnforcerOptions {
  bool EnableFileProtect = false;
  bool EnableRansomWareProtect = false;
};

// One loaded kernel object (a generated skeleton), destroyed with its owner.
class LoadedObject {
 public:
  using Destroyer = void (*)(void*);
  LoadedObject() = default;
  LoadedObject(void* skeleton, Destroyer destroy, bpf_object* object);
  LoadedObject(LoadedObject&&) noexcept;
  LoadedObject& operator=(LoadedObject&&) noexcept;
  LoadedObject(const LoadedObject&) = delete;
  LoadedObject& operator=(const LoadedObject&) = delete;
  ~LoadedObject();

  bool Loaded() const { return object_ != nullptr; }
  bpf_object* Object() const { return object_; }
  bpf_program* Program(std::string_view name) const;
  // The descriptor of the object's map `name`, or -1.
  int MapFd(std::string_view name) const;
  // Unloads the programs and closes the maps.
  void Close();

 private:
  void* skeleton_ = nullptr;
  Destroyer destroy_ = nullptr;
  bpf_object* object_ = nullptr;
};

// One attachment; a null link records an attachment that failed.
struct LinkDeleter {
  void operator()(bpf_link* link) const;
};
using Link = std::unique_ptr<bpf_link, LinkDeleter>;

class BPFEnforcer : public RuleMaps {
 public:
  // `logger` must outlive the enforcer.
  BPFEnforcer(Reporter& logger, BPFEnforcerOptions options) : Logger(logger), options_(options) {}
  ~BPFEnforcer() override;

  // Closes the ransomware object, the file object, every attachment, then
  // unpins and closes vexa_hips. The monitor object stays until the process
  // ends. A second call does nothing.
  Result<void> DestroyBPFEnforcer();

  const BPFEnforcerOptions& Options() const { return options_; }

  // Maps others read and write (-1 when the object did not load).
  int ProcPoolFd() const { return ObjFile.MapFd("proc_pool"); }
  int RbFileFd() const { return ObjFile.MapFd("rb_file"); }
  int RbRansomwareFd() const { return ObjRansomWare.MapFd("rb_ransomware"); }
  int WcDecoyFd() const { return ObjRansomWare.MapFd("wc_decoy"); }
  int WcNameFilterFd() const { return ObjRansomWare.MapFd("wc_name_filter"); }
  int WhiteAppRansomFd() const { return ObjRansomWare.MapFd("white_app_ransom"); }
  int RansomBaitNameFd() const { return ObjRansomWare.MapFd("ransom_bait_name"); }
  int RansomFileCreateFd() const { return ObjRansomWare.MapFd("ransom_file_create"); }
  int RbFd() const { return ObjMonitor.MapFd("rb"); }
  // Per-processor counters of the records each ring buffer could not take
  // (a per-CPU array of one 64-bit counter; -1 when the object has none).
  int RbFileDropsFd() const { return ObjFile.MapFd("rb_drops"); }
  int RbRansomwareDropsFd() const { return ObjRansomWare.MapFd("rb_drops"); }
  int RbDropsFd() const { return ObjMonitor.MapFd("rb_drops"); }

  // True when the program shown under `displayName` is attached.
  bool Attached(std::string_view displayName) const;

  Reporter& Logger;
  LoadedObject ObjFile;
  LoadedObject ObjRansomWare;
  LoadedObject ObjMonitor;
  // Every attachment made, by display name (the program's name without a
  // hook-signature suffix); failed attachments are recorded as null links.
  // handle_open is attached only when file_open is not, which takes its
  // step itself.
  std::map<std::string, Link, std::less<>> Probes;

 private:
  friend std::unique_ptr<BPFEnforcer> NewBPFEnforcer(const std::string&, Reporter&, BPFEnforcerOptions);

  bool attachFileProtectLSM(const std::string& pinRoot, bool enableFileProtect);
  bool attachRansomDetectLSM(const std::string& pinRoot);
  // Hands the ransomware object's open program to file_open (or attaches it
  // when file_open is not attached); the reverse before that object closes.
  bool chainRansomOpen();
  void unchainRansomOpen();
  void attachMonitorTracePoint();
  // Attaches a BPF-LSM program and records it; a failure is reported as
  // "opening <failureKind> <name>: <error>".
  bool attachLsm(const LoadedObject& object, std::string_view displayName, std::string_view failureKind = "lsm");

  BPFEnforcerOptions options_;
  bool destroyed_ = false;
  bool ransomOpenChained_ = false;  // ransom_file_open sits in file_open's decoy check slot
};

// Creates the enforcer: removes the locked-memory limit (failure: none),
// creates vexa_hips under `pinRoot`, loads and attaches the file object,
// the ransomware object when switched on, and the monitor object. Failures of
// the objects are reported and leave the enforcer without them.
std::unique_ptr<BPFEnforcer> NewBPFEnforcer(const std::string& pinRoot, Reporter& logger, BPFEnforcerOptions options);

}  // namespace vexa::bpflsm
