#include "scan/exclude_match.h"

#include <fnmatch.h>

namespace dirtally::scan {

bool is_excluded(const std::vector<std::string>& patterns, const char* path) noexcept {
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), path, 0) == 0) return true;
    for (const char* p = path; *p != '\0'; ++p) {
      if (*p == '/' && p[1] != '/' && ::fnmatch(pattern.c_str(), p + 1, 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace dirtally::scan
