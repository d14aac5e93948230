// What a folder holds, summed over everything below it: one record for every count a
// scan keeps, both sizes in every scan, so that which size to show is a choice made
// by whoever reads the totals.
#ifndef DIRTALLY_SCAN_FOLDER_TOTALS_H_
#define DIRTALLY_SCAN_FOLDER_TOTALS_H_

#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "folder_size/total_size.h"

namespace dirtally::scan {

// What a byte count counts.
enum class SizeMode {
  Apparent,  // st_size of each regular file: getFolderSize's count
  Disk,      // st_blocks * 512 of every entry, the root and directories included: du's count
};

inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

struct FolderTotals {
  TotalSize apparent = 0;     // st_size of the regular files
  TotalSize disk = 0;         // st_blocks * 512 of every entry, directories included
  std::uint64_t files = 0;    // regular files
  std::uint64_t entries = 0;  // entries of every kind, directories included
  std::int64_t newest_mtime_ns = kNoTime;  // the newest modification time among them

  TotalSize size(SizeMode mode) const noexcept { return mode == SizeMode::Disk ? disk : apparent; }

  // One entry, as its status reads.
  void add_entry(const struct stat& st) noexcept {
    const bool regular = S_ISREG(st.st_mode);
    if (regular) apparent += static_cast<TotalSize>(st.st_size);
    disk += static_cast<TotalSize>(st.st_blocks) * 512;
    files += regular ? 1 : 0;
    entries += 1;
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime > newest_mtime_ns) newest_mtime_ns = mtime;
  }

  void add(const FolderTotals& other) noexcept {
    apparent += other.apparent;
    disk += other.disk;
    files += other.files;
    entries += other.entries;
    if (other.newest_mtime_ns > newest_mtime_ns) newest_mtime_ns = other.newest_mtime_ns;
  }
};

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_FOLDER_TOTALS_H_
