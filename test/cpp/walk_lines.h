// Walk items as one text line each ("d2 /tmp/x/a/b", "error 13 /tmp/x/c"), a whole
// walk as the list of its lines, and the order a walk must follow by the plainest
// recursive reading of a tree.
#ifndef DIRTALLY_TEST_CPP_WALK_LINES_H_
#define DIRTALLY_TEST_CPP_WALK_LINES_H_

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "folder_size/dir_walk.h"

namespace dirtally::testing {

using Items = std::vector<std::string>;

inline std::string type_letter(FileType type) {
  switch (type) {
    case FileType::Directory: return "d";
    case FileType::Regular: return "f";
    case FileType::Symlink: return "l";
    case FileType::Fifo: return "p";
    default: return "?";
  }
}

inline std::string entry_line(std::string_view path, std::uint64_t depth, FileType type) {
  return type_letter(type) + std::to_string(depth) + " " + std::string(path);
}

inline std::string error_line(const WalkError& error) {
  return "error " + std::to_string(error.os_error) + " " + error.path.value_or("(no path)");
}

// Stops with a failure past `max_items`, so that a walk that never ends fails.
template <typename Calls>
Items walk_all(DirWalk<Calls>& walk, std::size_t max_items = 100000) {
  Items items;
  for (;;) {
    WalkItem item = walk.step();
    if (item.kind == WalkItem::Kind::End) break;
    if (items.size() == max_items) {
      ADD_FAILURE() << "the walk goes on past " << max_items << " items";
      return items;
    }
    items.push_back(item.kind == WalkItem::Kind::Entry
                        ? entry_line(item.entry.path, item.entry.depth, item.entry.type)
                        : error_line(item.error));
  }
  // The end is sticky.
  EXPECT_EQ(walk.step().kind, WalkItem::Kind::End);
  return items;
}

// The order the walk must follow, by the plainest recursive reading of the tree.
inline void reference_walk(const std::string& dir, std::uint64_t depth, Items& out) {
  DIR* stream = ::opendir(dir.c_str());
  ASSERT_NE(stream, nullptr) << dir;
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  while (const dirent* record = ::readdir(stream)) {
    const std::string name = record->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = prefix + name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const FileType type = type_from_mode(st.st_mode);
    out.push_back(entry_line(path, depth + 1, type));
    if (type == FileType::Directory) reference_walk(path, depth + 1, out);
  }
  ::closedir(stream);
}

inline Items reference_walk(const std::string& root) {
  Items out{entry_line(root, 0, FileType::Directory)};
  reference_walk(root, 0, out);
  return out;
}

}  // namespace dirtally::testing

#endif  // DIRTALLY_TEST_CPP_WALK_LINES_H_
