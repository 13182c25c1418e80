/*
 * Wraps libbpf map calls and a few file-system calls so that a failing call comes back as a Result
 * with the errno text. In lookups, deletions and key walks an absent key is an ordinary answer,
 * false, and only other errors become failures. New map descriptors leave here owned by UniqueFd,
 * and mapped map memory is owned by MappedMap. Nothing is kept between calls, so order matters
 * only to the caller: a BPF file system must be mounted before a map is pinned on it.
 */
#include "enforcer/bpflsm/map_helpers.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "enforcer/bpflsm/kernel_types.h"

namespace vexa::bpflsm {
namespace {

constexpr long kBpfFsMagic = 0xcafe4a11;

}  // namespace

MappedMap& MappedMap::operator=(MappedMap&& other) noexcept {
  // Without this test a self-move would unmap the region and leave the object empty.
  if (this != &other) {
    reset();
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedMap::reset() {
  if (addr_ != nullptr) munmap(addr_, size_);
  addr_ = nullptr;
  size_ = 0;
}

Result<MappedMap> MapMemory(int fd, std::size_t size) {
  // MAP_SHARED makes stores reach the map's own memory; the map must have been created with
  // BPF_F_MMAPABLE.
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return Fail(ErrnoText(errno));
  return MappedMap(addr, size);
}

std::string ErrnoText(int err) {
  // Takes both conventions: -2 from libbpf and 2 from errno give the same text.
  if (err < 0) err = -err;
  return std::strerror(err);
}

Result<void> CloseFd(UniqueFd& fd) {
  // On Linux an interrupted close has still released the descriptor, so EINTR counts as closed.
  if (fd.close() != 0 && errno != EINTR) return Fail(ErrnoText(errno));
  return {};
}

Result<UniqueFd> CreateMap(const MapShape& shape, int innerTemplateFd) {
  bpf_map_create_opts opts{};
  opts.sz = sizeof(opts);
  // Descriptor 0 is valid, so only a negative number means that there is no template.
  if (innerTemplateFd >= 0) opts.inner_map_fd = static_cast<uint32_t>(innerTemplateFd);
  opts.map_flags = shape.Flags;
  int fd = bpf_map_create(shape.Type, shape.Name.empty() ? nullptr : shape.Name.c_str(), shape.KeySize, shape.ValueSize,
                          shape.MaxEntries, &opts);
  if (fd < 0) return Fail(ErrnoText(errno));
  return UniqueFd(fd);
}

Result<void> MapUpdate(int fd, const void* key, const void* value, uint64_t flags) {
  if (bpf_map_update_elem(fd, key, value, flags) != 0) return Fail(ErrnoText(errno));
  return {};
}

Result<bool> MapLookup(int fd, const void* key, void* value) {
  if (bpf_map_lookup_elem(fd, key, value) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(ErrnoText(errno));
}

Result<bool> MapDelete(int fd, const void* key) {
  if (bpf_map_delete_elem(fd, key) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(ErrnoText(errno));
}

Result<bool> MapNextKey(int fd, const void* key, void* next) {
  if (bpf_map_get_next_key(fd, key, next) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(ErrnoText(errno));
}

Result<uint64_t> SumPerCpuCounter(int fd, uint32_t key) {
  // The kernel copies out one slot per possible processor, online or not; a buffer sized by the
  // online ones could be overrun.
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return Fail(ErrnoText(cpus));
  // Per-CPU values are laid out every 8 bytes, one per possible processor.
  std::vector<uint64_t> values(static_cast<std::size_t>(cpus));
  if (bpf_map_lookup_elem(fd, &key, values.data()) != 0) return Fail(ErrnoText(errno));
  uint64_t sum = 0;
  for (uint64_t v : values) sum += v;
  return sum;
}

// Reads the whole entry, adds bits and writes it back, so callers on one map must take turns or
// lose each other's bits.
Result<void> AddNameFilterBits(int fd, std::span<const std::string> names, std::span<const std::string> baits) {
  const uint32_t key = 0;
  ransom_name_filter filter{};
  if (bpf_map_lookup_elem(fd, &key, &filter) != 0) return Fail(ErrnoText(errno));
  // Bit 130 lands in word 2 as bit 2.
  auto set = [](__u64* words, uint32_t bit) { words[bit / 64] |= __u64{1} << (bit % 64); };
  for (const std::string& name : names) set(filter.bits, RansomNameFilterBit(name));
  for (const std::string& bait : baits) set(filter.baits, RansomBaitFilterBit(bait));
  if (bpf_map_update_elem(fd, &key, &filter, BPF_ANY) != 0) return Fail(ErrnoText(errno));
  return {};
}

Result<void> PinMap(int fd, const std::string& path) {
  if (bpf_obj_pin(fd, path.c_str()) != 0) return Fail(ErrnoText(errno));
  return {};
}

Result<void> RemovePin(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoText(errno));
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsBpfFs(const std::string& dir) {
  struct statfs st {};
  return ::statfs(dir.c_str(), &st) == 0 && static_cast<long>(st.f_type) == kBpfFsMagic;
}

Result<void> EnsureBpfFs(const std::string& dir) {
  // The check keeps repeated calls from stacking another mount on the same directory.
  if (IsBpfFs(dir)) return {};
  if (::mount("bpf", dir.c_str(), "bpf", 0, nullptr) != 0) {
    return Fail(fmt::format("mount bpf on {}: {}", dir, ErrnoText(errno)));
  }
  return {};
}

}  // namespace vexa::bpflsm
