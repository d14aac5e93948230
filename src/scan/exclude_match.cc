/*
 * Splits each pattern once into its literal ends, then tests a path against the patterns in turn
 * until one matches. Cheap comparisons of those ends come first, and fnmatch decides only what
 * they let through.
 */
#include "scan/exclude_match.h"

#include <fnmatch.h>

#include <cstring>

namespace dirtally::scan {

namespace {

bool is_special(char c) noexcept {
  return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
}

}  // namespace

ExcludeSet::ExcludeSet(const std::vector<std::string>& patterns) {
  for (const std::string& text : patterns) {
    Pattern pattern;
    pattern.text = text;
    std::size_t head = 0;
    while (head < text.size() && !is_special(text[head])) ++head;
    std::size_t tail = text.size();
    while (tail > 0 && !is_special(text[tail - 1])) --tail;
    // An empty pattern counts as literal too, and matches only an empty path.
    pattern.literal = head == text.size();
    pattern.head = text.substr(0, head);
    pattern.tail = text.substr(tail);
    patterns_.push_back(std::move(pattern));
  }
}

bool ExcludeSet::part_matches(const Pattern& pattern, const char* part, std::size_t len) noexcept {
  if (pattern.literal) return len == pattern.text.size() && std::memcmp(part, pattern.text.data(), len) == 0;
  if (len < pattern.head.size() || std::memcmp(part, pattern.head.data(), pattern.head.size()) != 0) return false;
  // fnmatch takes no length: it relies on the part running up to the path's own NUL.
  return ::fnmatch(pattern.text.c_str(), part, 0) == 0;
}

bool ExcludeSet::matches(std::string_view path) const noexcept {
  for (const Pattern& pattern : patterns_) {
    const std::string& tail = pattern.tail;
    if (path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0) continue;
    if (part_matches(pattern, path.data(), path.size())) return true;
    // For `a//b` this tries only `b`, and a trailing '/' starts no part.
    for (std::size_t at = 0; at + 1 < path.size(); ++at) {
      if (path[at] == '/' && path[at + 1] != '/' &&
          part_matches(pattern, path.data() + at + 1, path.size() - at - 1)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace dirtally::scan
