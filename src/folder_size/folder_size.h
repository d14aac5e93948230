// The work behind getFolderSize: check that the path names a directory, walk it,
// and add up the apparent sizes of the regular files met, every hard-link name
// counted. Knows nothing of Node.js; returns the total or an error value. The walk
// itself, over any seam of system calls, is in compute_folder_size.h.
#ifndef DIRTALLY_FOLDER_SIZE_FOLDER_SIZE_H_
#define DIRTALLY_FOLDER_SIZE_FOLDER_SIZE_H_

#include <atomic>
#include <string>
#include <string_view>

#include "folder_size/error_value.h"
#include "folder_size/total_size.h"

namespace dirtally {

// What a failure's reason begins with; the path text or the walk error text follows.
inline constexpr std::string_view kPathDoesNotExist = "Path does not exist: ";
inline constexpr std::string_view kPathIsNotADirectory = "Path is not a directory: ";
inline constexpr std::string_view kFailedToTraverse = "Failed to traverse directory: ";
// Never shown: the caller that set `abandoned` is gone and reads no outcome.
inline constexpr std::string_view kAbandoned = "Abandoned: nothing waits for this total";

using SizeResult = Result<TotalSize>;

// `abandoned`, when given, is polled once per entry: set, it ends the walk early.
SizeResult get_folder_size(std::string path, const std::atomic<bool>* abandoned = nullptr);

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_FOLDER_SIZE_H_
