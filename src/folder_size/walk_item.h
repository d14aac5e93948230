// What one step of the directory walk yields: an entry, an error, or the end.
#ifndef DIRTALLY_FOLDER_SIZE_WALK_ITEM_H_
#define DIRTALLY_FOLDER_SIZE_WALK_ITEM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dirtally {

// The file-type bits of a POSIX mode (st_mode & S_IFMT).
enum class FileType : std::uint16_t {
  Fifo = 0x1000,
  CharDevice = 0x2000,
  Directory = 0x4000,
  BlockDevice = 0x6000,
  Regular = 0x8000,
  Symlink = 0xA000,
  Socket = 0xC000,
};

struct WalkEntry {
  // Points into the walk's own path buffer, valid until the next step, and is
  // followed there by a NUL byte, so path.data() can go straight to a system call.
  std::string_view path;
  std::uint64_t depth = 0;
  FileType type = FileType::Regular;
};

struct WalkError {
  // Absent only when reading the next name from a directory stream failed.
  std::optional<std::string> path;
  int os_error = 0;
};

struct WalkItem {
  enum class Kind { Entry, Error, End };
  Kind kind = Kind::End;
  WalkEntry entry;  // when kind == Entry
  WalkError error;  // when kind == Error
};

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_WALK_ITEM_H_
