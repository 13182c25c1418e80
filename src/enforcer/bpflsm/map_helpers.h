// Small operations on kernel BPF maps: map creation from a shape, whole-entry
// lookups, updates and deletions, pinning and the BPF file system check.
// None of them logs; each returns its error.
#pragma once

#include <linux/bpf.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vexa::bpflsm {

// Map descriptors are owned by vexa::UniqueFd (BPF descriptors are
// close-on-exec from the kernel).
using vexa::UniqueFd;

// Closes `fd` now and answers the close error, if any.
Result<void> CloseFd(UniqueFd& fd);

// The shape of a map created from user space.
struct MapShape {
  bpf_map_type Type = BPF_MAP_TYPE_HASH;
  std::string Name;  // empty: no name
  uint32_t KeySize = 0;
  uint32_t ValueSize = 0;
  uint32_t MaxEntries = 0;
  uint32_t Flags = 0;  // BPF_F_*
};

// Creates a map of `shape`; for a map of maps, `innerTemplateFd` is a map of
// the inner shape (the kernel copies its shape, the descriptor may be closed).
Result<UniqueFd> CreateMap(const MapShape& shape, int innerTemplateFd = -1);

// Whole-entry operations. `flags` is BPF_ANY (create or replace), BPF_NOEXIST
// or BPF_EXIST. Lookup answers false when the key is absent.
Result<void> MapUpdate(int fd, const void* key, const void* value, uint64_t flags = BPF_ANY);
Result<bool> MapLookup(int fd, const void* key, void* value);
// Answers false when the key was absent.
Result<bool> MapDelete(int fd, const void* key);
// The key after `key` (nullptr: the first); answers false at the end.
Result<bool> MapNextKey(int fd, const void* key, void* next);

// The sum over every processor of the 64-bit counter at `key` of a per-CPU
// array map.
Result<uint64_t> SumPerCpuCounter(int fd, uint32_t key = 0);

// Sets the bits of the decoy names `names` and of the bait names `baits` in
// the name filter map `fd` (one ransom_name_filter entry); the bits already
// set stay.
Result<void> AddNameFilterBits(int fd, std::span<const std::string> names, std::span<const std::string> baits);

// Pins the map at `path` / removes a pin file. RemovePin answers success
// when the file did not exist.
Result<void> PinMap(int fd, const std::string& path);
Result<void> RemovePin(const std::string& path);
bool PathExists(const std::string& path);

// True when `dir` is the root of a BPF file system.
bool IsBpfFs(const std::string& dir);
// Mounts a BPF file system on `dir` unless one is already there.
Result<void> EnsureBpfFs(const std::string& dir);

// The memory of a map made with BPF_F_MMAPABLE, mapped shared for reading
// and writing; unmapped when the owner goes.
class MappedMap {
 public:
  MappedMap() = default;
  MappedMap(void* addr, std::size_t size) : addr_(addr), size_(size) {}
  MappedMap(MappedMap&& other) noexcept
      : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedMap& operator=(MappedMap&& other) noexcept;
  MappedMap(const MappedMap&) = delete;
  MappedMap& operator=(const MappedMap&) = delete;
  ~MappedMap() { reset(); }
  void reset();
  void* get() const { return addr_; }
  explicit operator bool() const { return addr_ != nullptr; }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};
// Maps the first `size` bytes of the values of the mmapable map `fd`.
Result<MappedMap> MapMemory(int fd, std::size_t size);

// The text of a negative libbpf result or of errno.
std::string ErrnoText(int err);

}  // namespace vexa::bpflsm
