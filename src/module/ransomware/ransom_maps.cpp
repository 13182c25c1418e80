#include "module/ransomware/ransom_maps.h"

#include "enforcer/bpflsm/map_helpers.h"

namespace vexa::ransomware {

Result<std::vector<RansomEntry>> ListRansomEntries(int fd) {
  // Far more steps than any of the maps has entries: a walk that restarts
  // because somebody deletes under it still ends.
  constexpr std::size_t kMaxSteps = 1 << 16;
  std::vector<RansomEntry> entries;
  RansomKey key;
  RansomKey next;
  const RansomKey* previous = nullptr;
  for (std::size_t step = 0; step < kMaxSteps; ++step) {
    auto more = bpflsm::MapNextKey(fd, previous, &next);
    if (!more) return std::unexpected(more.error());
    if (!*more) return entries;
    key = next;
    previous = &key;
    uint32_t value = 0;
    auto found = bpflsm::MapLookup(fd, &key, &value);
    if (!found) return std::unexpected(found.error());
    if (*found) entries.push_back({key, value});
  }
  return entries;
}

}  // namespace vexa::ransomware
