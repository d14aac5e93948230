// The records of one getdents64 call: a block of a directory's names, read by the
// listing and handed out whole, so that one folder of many files spreads over the
// participants.
#ifndef DIRTALLY_SCAN_DIRENT_BLOCK_H_
#define DIRTALLY_SCAN_DIRENT_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "folder_size/dir_walk.h"

namespace dirtally::scan::detail {

// The fixed part of a linux_dirent64 record, which no glibc header declares.
struct DirentHead {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
};
inline constexpr std::size_t kDirentNameOffset = offsetof(DirentHead, type) + 1;

// Calls `fn(name, inode)` for each entry of a block but "." and "..", until it
// returns false.
template <typename Fn>
void for_each_entry(const char* block, std::size_t len, Fn&& fn) {
  for (std::size_t at = 0; at < len;) {
    DirentHead head;
    std::memcpy(&head, block + at, sizeof head);
    const char* name = block + at + kDirentNameOffset;
    at += head.reclen;
    if (!dirtally::is_dot_or_dot_dot(name)) {
      if (!fn(name, head.ino)) return;
    }
  }
}

// The same, for `fn(name)`.
template <typename Fn>
void for_each_name(const char* block, std::size_t len, Fn&& fn) {
  for_each_entry(block, len, [&fn](const char* name, std::uint64_t) { return fn(name); });
}

inline std::uint64_t count_names(const char* block, std::size_t len) {
  std::uint64_t names = 0;
  for_each_name(block, len, [&](const char*) { return ++names, true; });
  return names;
}

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_DIRENT_BLOCK_H_
