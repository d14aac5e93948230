// get_folder_size over any seam of system calls, for folder_size.cc and the tests.
#ifndef DIRTALLY_FOLDER_SIZE_COMPUTE_FOLDER_SIZE_H_
#define DIRTALLY_FOLDER_SIZE_COMPUTE_FOLDER_SIZE_H_

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "folder_size/dir_walk.h"
#include "folder_size/error_value.h"
#include "folder_size/folder_size.h"
#include "folder_size/path_text.h"
#include "folder_size/posix_calls.h"
#include "folder_size/stderr_writer.h"
#include "folder_size/total_size.h"
#include "folder_size/walk_rules.h"
#include "folder_size/walk_text.h"

namespace dirtally {

namespace detail {

// Writes the walk error's line to standard error, then gives the outcome.
inline ErrorValue traversal_failure(const WalkError& error) {
  std::string text = walk_error_text(error);
  write_error_line(text);
  return walk_failure(kFailedToTraverse, text);
}

}  // namespace detail

// The computation over any seam; get_folder_size runs it on the real system calls.
template <WalkCalls Calls>
SizeResult compute_folder_size(std::string path, Calls calls, const std::atomic<bool>* abandoned) {
  struct stat st;
  if (std::optional<ErrorValue> failure =
          root_failure(path, st, [&](const char* p, struct stat* out) { return calls.stat(p, out); })) {
    return std::move(*failure);
  }

  TotalSize total = 0;
  DirWalk<Calls> walk(std::move(path), calls);
  for (;;) {
    WalkItem item = walk.step();
    switch (item.kind) {
      case WalkItem::Kind::End:
        return total;
      case WalkItem::Kind::Error:
        return detail::traversal_failure(item.error);
      case WalkItem::Kind::Entry:
        if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) {
          return ErrorValue(Status::Cancelled, std::string(kAbandoned));
        }
        // The entry's path is NUL-terminated in the walk's buffer.
        if (calls.lstat(item.entry.path.data(), &st) == 0) {
          if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
        } else if (const int os_error = errno; !went_away(os_error)) {
          // The entry is there but unreadable (a folder listed but not searchable,
          // a failing disk, a path too long to name): skipping it would pass a
          // short total off as the whole.
          return detail::traversal_failure(WalkError{std::string(item.entry.path), os_error});
        }
        break;
    }
  }
}

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_COMPUTE_FOLDER_SIZE_H_
