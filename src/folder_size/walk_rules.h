// The rules both walks keep, getFolderSize's and the scan engine's: which path a walk
// may start at, and which failures of an entry mean that it went away.
#ifndef DIRTALLY_FOLDER_SIZE_WALK_RULES_H_
#define DIRTALLY_FOLDER_SIZE_WALK_RULES_H_

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "folder_size/error_value.h"
#include "folder_size/folder_size.h"
#include "folder_size/path_text.h"

namespace dirtally {

inline ErrorValue walk_failure(std::string_view prefix, std::string_view detail_text) {
  std::string reason;
  reason.reserve(prefix.size() + detail_text.size());
  reason.append(prefix).append(detail_text);
  return ErrorValue(Status::GenericFailure, std::move(reason));
}

// Why a walk cannot start at `path`, or nothing: `st` then holds its status, links
// followed. `stat(path, st)` is the seam's call.
template <typename Stat>
std::optional<ErrorValue> root_failure(const std::string& path, struct stat& st, Stat&& stat) {
  // A NUL byte would cut the path short inside the system call: such a read fails.
  // The one check of it: the walk below is only ever given a path that passed.
  if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0) {
    return walk_failure(kPathDoesNotExist, path_text(path));
  }
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return walk_failure(kPathIsNotADirectory, path_text(path));
  return std::nullopt;
}

// The one failure of an entry's status read (or of opening a folder that was listed)
// that skips it: it was removed, or a folder on its path was replaced by a file,
// after it was listed.
inline bool went_away(int os_error) noexcept { return os_error == ENOENT || os_error == ENOTDIR; }

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_WALK_RULES_H_
