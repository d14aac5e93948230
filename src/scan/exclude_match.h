// Exclusion as `du --exclude` decides it: a pattern matches a path when fnmatch
// with no flags (so `*` also matches '/', and '\' escapes) accepts the path as
// spelled, or any part of it that follows a '/' (not one of a run of them).
#ifndef DIRTALLY_SCAN_EXCLUDE_MATCH_H_
#define DIRTALLY_SCAN_EXCLUDE_MATCH_H_

#include <string>
#include <vector>

namespace dirtally::scan {

// `path` must be NUL-terminated and hold no NUL byte before its end.
bool is_excluded(const std::vector<std::string>& patterns, const char* path) noexcept;

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_EXCLUDE_MATCH_H_
