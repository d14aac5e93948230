// Where an event falls in getFolderSize's walk order, so that participants working
// out of order can still keep the first error and the first name of a hard link.
//
// A key is a sequence compared lexicographically. Inside a directory, entry i
// contributes 3i for its status read (or, at i = the names read so far, a failing
// read of the directory), 3i + 1 for its open, and 3i + 2 followed by the key of an
// event inside it. The root is entry 0 of a directory above it.
#ifndef DIRTALLY_SCAN_ORDER_KEY_H_
#define DIRTALLY_SCAN_ORDER_KEY_H_

#include <cstdint>
#include <vector>

namespace dirtally::scan {

using OrderKey = std::vector<std::uint64_t>;

enum class EntryEvent : std::uint64_t { Status = 0, Open = 1, Inside = 2 };

inline std::uint64_t event_step(std::uint64_t entry_index, EntryEvent event) noexcept {
  return entry_index * 3 + static_cast<std::uint64_t>(event);
}

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_ORDER_KEY_H_
