// Exclusion as `du --exclude` decides it: a pattern matches a path when fnmatch
// with no flags (so `*` and `?` also match '/', and '\' escapes) accepts the path
// as spelled, or any part of it that follows a '/' not followed by another '/'.
//
// Each entry's path has as many such parts as levels, so patterns are looked at
// once, up front: a pattern with no special character is compared, not matched,
// and the literal run a pattern ends with (every part ends where the path ends) or
// starts with (per part) rules most paths out before fnmatch runs.
#ifndef DIRTALLY_SCAN_EXCLUDE_MATCH_H_
#define DIRTALLY_SCAN_EXCLUDE_MATCH_H_

#include <string>
#include <string_view>
#include <vector>

namespace dirtally::scan {

class ExcludeSet {
 public:
  explicit ExcludeSet(const std::vector<std::string>& patterns);

  bool empty() const noexcept { return patterns_.empty(); }
  // `path` must be followed by a NUL byte and hold none itself.
  bool matches(std::string_view path) const noexcept;

 private:
  struct Pattern {
    std::string text;
    bool literal = false;  // no character fnmatch treats specially
    std::string head;      // the literal run it starts with
    std::string tail;      // the literal run it ends with
  };
  static bool part_matches(const Pattern& pattern, const char* part, std::size_t len) noexcept;

  std::vector<Pattern> patterns_;
};

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_EXCLUDE_MATCH_H_
