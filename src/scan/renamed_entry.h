// A listed entry no longer under its name: renamed within its folder since the
// listing, by another process while the scan runs. The folder is read again for the
// inode its listing gave; a few times over, since the name may move again before it
// is used. An entry renamed into another folder is beyond this: it is gone.
#ifndef DIRTALLY_SCAN_RENAMED_ENTRY_H_
#define DIRTALLY_SCAN_RENAMED_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "scan/dirent_block.h"
#include "scan/scan_calls.h"

namespace dirtally::scan::detail {

// Lookups of a name that moves again each time before it is used, at most.
inline constexpr int kRenameLookups = 32;

// The name `ino` has now in the folder open as `dir_fd`, read through a descriptor
// of its own in blocks of `block_bytes`; false when no entry has it.
template <ScanCalls Calls>
bool current_name(const Calls& calls, int dir_fd, std::uint64_t ino, std::size_t block_bytes, std::string& name) {
  const int fd = calls.open_at(dir_fd, ".");
  if (fd < 0) return false;
  const auto buffer = std::make_unique<char[]>(block_bytes);
  bool found = false;
  for (long got; !found && (got = calls.read_names(fd, buffer.get(), block_bytes)) > 0;) {
    for_each_entry(buffer.get(), static_cast<std::size_t>(got), [&](const char* entry, std::uint64_t entry_ino) {
      if (entry_ino != ino) return true;
      name = entry;
      found = true;
      return false;
    });
  }
  calls.close(fd);
  return found;
}

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_RENAMED_ENTRY_H_
