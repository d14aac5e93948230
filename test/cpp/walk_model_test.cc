// Random trees built from fixed seeds: every file type the walk meets, hard links,
// links to files, to directories, to ancestors, dangling and looping, empty
// directories, odd names, depths past the open-stream limit. Each tree is walked
// under the limit, with the records' types and without, and compared item for item
// with a plain recursive reading of it; then once more with failures injected that
// no tree can hold (opendir, readdir at once or partway, lstat of a name). Its
// total is compared with GNU find's.
//
// More trees, each seed with a shape of its own: DIRTALLY_WALK_MODEL_SEEDS=9,10,11
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_calls.h"
#include "fixtures.h"
#include "folder_size/dir_walk.h"
#include "folder_size/compute_folder_size.h"
#include "walk_lines.h"

namespace dirtally {
namespace {

using testing::entry_line;
using testing::FakeCalls;
using testing::FakeState;
using testing::Items;
using testing::reference_walk;
using testing::TempTree;
using testing::walk_all;

struct Shape {
  std::string name;
  std::uint64_t seed;
  int max_depth;            // of a directory, the root being 0
  int max_fanout;           // names in one directory, at most
  std::size_t max_entries;  // in the whole tree, at most
};

// What was made: every entry's line (in no particular order), the sum of the
// sizes of the regular-file names, the depth of the deepest directory, and the
// paths of every directory below the root and of every entry.
struct ModelTree {
  Items lines;
  std::uint64_t file_bytes = 0;
  int deepest_dir = 0;
  std::vector<std::string> dirs;
  std::vector<std::string> paths;
};

class TreeBuilder {
 public:
  TreeBuilder(std::string root, const Shape& shape) : root_(std::move(root)), shape_(shape), rng_(shape.seed) {}

  ModelTree build() {
    tree_.lines.push_back(entry_line(root_, 0, FileType::Directory));
    fill(root_, 0, true);
    return std::move(tree_);
  }

 private:
  enum class Kind { Dir, File, HardLink, FileLink, DirLink, Dangling, SelfLink, Fifo };

  // Uniform in [0, n): the same numbers from a seed with any standard library.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }

  Kind pick_kind(bool may_hold_dirs) {
    const std::uint64_t roll = pick(100);
    if (roll < 24) return may_hold_dirs ? Kind::Dir : Kind::File;
    if (roll < 68) return Kind::File;
    if (roll < 76) return Kind::HardLink;
    if (roll < 82) return Kind::FileLink;
    if (roll < 89) return Kind::DirLink;
    if (roll < 95) return Kind::Dangling;
    if (roll < 97) return Kind::SelfLink;
    return Kind::Fifo;
  }

  // Mostly empty or small, sometimes far past 4 GiB (sparse, so it costs nothing).
  std::uint64_t pick_size() {
    const std::uint64_t roll = pick(100);
    if (roll < 20) return 0;
    if (roll < 70) return 1 + pick(4096);
    if (roll < 92) return 1 + pick(1u << 20);
    return (1ull << 32) + pick(1ull << 42);
  }

  // Short names below the first levels, so 40 levels stay far from PATH_MAX.
  std::string pick_name(std::size_t index, int depth, std::set<std::string>& used) {
    std::string name = "e" + std::to_string(index);
    if (depth <= 2 && chance(3)) {
      name = std::string(100 + pick(150), 'L') + name;
    } else if (chance(12)) {
      static const char* const kOdd[] = {".hidden", "..two", "...", "with space", "new\nline", "tab\tname",
                                         "\xFF\xFE-not-utf8", "caf\xC3\xA9", "-dash", "back\\slash"};
      std::string odd = kOdd[pick(std::size(kOdd))];
      name = used.count(odd) != 0 ? odd + name : odd;
    }
    used.insert(name);
    return name;
  }

  void make_file(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path << ": " << std::strerror(errno);
    ::close(fd);
  }

  void make_symlink(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
  }

  // A link back up: to the parent, further up, the root itself, or any
  // directory made so far.
  std::string dir_link_target(int depth) {
    switch (pick(3)) {
      case 0: {
        std::string up = "..";
        for (std::uint64_t extra = pick(static_cast<std::uint64_t>(depth) + 1); extra > 0; --extra) up += "/..";
        return up;
      }
      case 1: return root_;
      default: return tree_.dirs.empty() ? root_ : tree_.dirs[pick(tree_.dirs.size())];
    }
  }

  // Makes all the names of `dir` first, then fills its subdirectories, so that a
  // deep descent leaves names unread in the shallower directories. The spine, one
  // directory on each level, reaches the shape's depth whatever the dice say.
  void fill(const std::string& dir, int depth, bool spine) {
    const bool extend_spine = spine && depth < shape_.max_depth;
    const std::uint64_t fanout = static_cast<std::uint64_t>(std::max(shape_.max_fanout, 1));
    const std::uint64_t names = extend_spine ? 1 + pick(fanout) : pick(fanout + 1);
    std::set<std::string> used;
    std::vector<std::string> subdirs;
    for (std::uint64_t i = 0; i < names && made_ < shape_.max_entries; ++i, ++made_) {
      const std::string path = dir + "/" + pick_name(i, depth, used);
      const int entry_depth = depth + 1;
      Kind kind = pick_kind(depth < shape_.max_depth);
      if (extend_spine && subdirs.empty() && i + 1 == names) kind = Kind::Dir;
      if (kind == Kind::HardLink && files_.empty()) kind = Kind::File;
      if (kind == Kind::FileLink && files_.empty()) kind = Kind::Dangling;
      FileType type = FileType::Symlink;
      switch (kind) {
        case Kind::Dir:
          ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
          type = FileType::Directory;
          subdirs.push_back(path);
          tree_.dirs.push_back(path);
          tree_.deepest_dir = std::max(tree_.deepest_dir, entry_depth);
          break;
        case Kind::File: {
          const std::uint64_t size = pick_size();
          ASSERT_NO_FATAL_FAILURE(make_file(path, size));
          files_.emplace_back(path, size);
          tree_.file_bytes += size;
          type = FileType::Regular;
          break;
        }
        case Kind::HardLink: {
          const auto& [target, size] = files_[pick(files_.size())];
          ASSERT_EQ(::link(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
          tree_.file_bytes += size;
          type = FileType::Regular;
          break;
        }
        case Kind::FileLink:
          ASSERT_NO_FATAL_FAILURE(make_symlink(files_[pick(files_.size())].first, path));
          break;
        case Kind::DirLink:
          ASSERT_NO_FATAL_FAILURE(make_symlink(dir_link_target(depth), path));
          break;
        case Kind::Dangling:
          ASSERT_NO_FATAL_FAILURE(make_symlink("missing-" + std::to_string(i), path));
          break;
        case Kind::SelfLink:
          ASSERT_NO_FATAL_FAILURE(make_symlink(path.substr(dir.size() + 1), path));
          break;
        case Kind::Fifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
          type = FileType::Fifo;
          break;
      }
      tree_.lines.push_back(entry_line(path, static_cast<std::uint64_t>(entry_depth), type));
      tree_.paths.push_back(path);
    }
    for (std::size_t i = 0; i < subdirs.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(fill(subdirs[i], depth + 1, extend_spine && i == 0));
    }
  }

  std::string root_;
  Shape shape_;
  std::mt19937_64 rng_;
  ModelTree tree_;
  std::size_t made_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> files_;
};

// Failures for the walk to meet, a few percent of each kind, from the seed:
// directories that cannot be opened, whose reading fails at once or partway,
// names whose type cannot be read (the walk reads types itself: records hide them).
void inject_failures(const ModelTree& model, std::uint64_t seed, FakeState& state) {
  std::mt19937_64 rng(seed ^ 0xfa11ULL);
  for (const std::string& dir : model.dirs) {
    const std::uint64_t roll = rng() % 100;
    if (roll < 3) {
      state.open_dir_fails[dir] = EACCES;
    } else if (roll < 5) {
      state.read_dir_fails[dir] = EIO;
    } else if (roll < 10) {
      state.read_dir_fails_after[dir] = {2 + rng() % 8, EIO};  // "." and ".." count
    }
  }
  for (const std::string& path : model.paths) {
    if (rng() % 100 < 3) state.lstat_fails[path] = ENOENT;
  }
  state.hide_types = true;
}

// The plain recursive reading again, with the failures of `state` where they must
// show: a directory that cannot be opened or read is followed by its error alone,
// one whose reading fails partway by the names read so far and then the error; a
// name whose type cannot be read becomes its error, and is not entered.
void reference_walk_failing(const std::string& dir, std::uint64_t depth, const FakeState& state, Items& out) {
  for (const auto* fails : {&state.open_dir_fails, &state.read_dir_fails}) {
    if (auto it = fails->find(dir); it != fails->end()) {
      out.push_back("error " + std::to_string(it->second) + " " + (fails == &state.open_dir_fails ? dir : "(no path)"));
      return;
    }
  }
  const auto partway = state.read_dir_fails_after.find(dir);
  DIR* stream = ::opendir(dir.c_str());
  ASSERT_NE(stream, nullptr) << dir;
  for (std::size_t reads = 0;; ++reads) {
    if (partway != state.read_dir_fails_after.end() && reads == partway->second.first) {
      out.push_back("error " + std::to_string(partway->second.second) + " (no path)");
      break;
    }
    const dirent* record = ::readdir(stream);
    if (record == nullptr) break;
    const std::string name = record->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (auto it = state.lstat_fails.find(path); it != state.lstat_fails.end()) {
      out.push_back("error " + std::to_string(it->second) + " " + path);
      continue;
    }
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    out.push_back(entry_line(path, depth + 1, type_from_mode(st.st_mode)));
    if (S_ISDIR(st.st_mode)) reference_walk_failing(path, depth + 1, state, out);
  }
  ::closedir(stream);
}

// Item for item, but on a mismatch only the first differing item and its
// neighbours: a tree has thousands.
void expect_same_items(const Items& actual, const Items& expected) {
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) return;
  const std::size_t at = static_cast<std::size_t>(a - actual.begin());
  std::string context;
  for (std::size_t i = at >= 3 ? at - 3 : 0; i < at + 4; ++i) {
    context += "\n  #" + std::to_string(i) + "  walk: " + (i < actual.size() ? actual[i] : "(none)") +
               "\n        want: " + (i < expected.size() ? expected[i] : "(none)");
  }
  ADD_FAILURE() << "first difference at item " << at << " of " << actual.size() << " (want " << expected.size()
                << ")" << context;
}

// GNU find's total of the apparent sizes of the regular files below `root`, links
// not followed; nullopt (and a failure) when there is no GNU find to ask.
std::optional<std::uint64_t> find_total(const std::string& root) {
  std::string version;
  if (FILE* pipe = ::popen("find --version 2>/dev/null", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) version += buf;
    ::pclose(pipe);
  }
  if (version.find("GNU findutils") == std::string::npos) {
    ADD_FAILURE() << "GNU find (findutils) is needed as the independent total";
    return std::nullopt;
  }
  const std::string command = "find '" + root + "' -type f -printf '%s\\n'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << command << ": " << std::strerror(errno);
    return std::nullopt;
  }
  std::uint64_t total = 0;
  char line[64];
  while (std::fgets(line, sizeof line, pipe) != nullptr) total += std::strtoull(line, nullptr, 10);
  const int status = ::pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << command << " ended with status " << status;
    return std::nullopt;
  }
  return total;
}

void check_tree(const Shape& shape) {
  SCOPED_TRACE(shape.name + ", seed " + std::to_string(shape.seed));
  TempTree t;
  const std::string root = t.path("tree");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ModelTree model;
  {
    TreeBuilder builder(root, shape);
    ASSERT_NO_FATAL_FAILURE(model = builder.build());
  }

  Items reference;
  ASSERT_NO_FATAL_FAILURE(reference = reference_walk(root));
  // The reference reads back what was made.
  Items sorted_reference = reference;
  std::sort(sorted_reference.begin(), sorted_reference.end());
  std::sort(model.lines.begin(), model.lines.end());
  ASSERT_EQ(sorted_reference, model.lines);

  const struct {
    const char* name;
    std::string root;
    bool hide_types;
  } walks[] = {
      {"types from the records", root, false},
      {"types from lstat", root, true},
      {"root given with a trailing slash", root + "/", false},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    Items expected;
    ASSERT_NO_FATAL_FAILURE(expected = reference_walk(w.root));
    FakeState state;
    state.hide_types = w.hide_types;
    DirWalk<FakeCalls> walk(w.root, FakeCalls{&state});
    expect_same_items(walk_all(walk, 2 * expected.size()), expected);
    // Every directory on the way down to the deepest one is open at once, up to the limit.
    EXPECT_EQ(state.max_open_streams,
              std::min<std::size_t>(static_cast<std::size_t>(model.deepest_dir) + 1, kMaxOpenStreams));
    EXPECT_EQ(state.open_streams, 0u);
  }

  {
    SCOPED_TRACE("failures injected");
    FakeState state;
    inject_failures(model, shape.seed, state);
    Items expected{entry_line(root, 0, FileType::Directory)};
    ASSERT_NO_FATAL_FAILURE(reference_walk_failing(root, 0, state, expected));
    DirWalk<FakeCalls> walk(root, FakeCalls{&state});
    expect_same_items(walk_all(walk, 2 * expected.size()), expected);
    EXPECT_LE(state.max_open_streams, kMaxOpenStreams);
    EXPECT_EQ(state.open_streams, 0u);
  }

  SizeResult total = get_folder_size(root);
  ASSERT_TRUE(total.ok()) << total.take_error().reason();  // streamed only on failure
  EXPECT_EQ(total.value(), model.file_bytes);
  const std::optional<std::uint64_t> found = find_total(root);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(total.value(), *found);
}

// A shape of its own for any seed.
Shape random_shape(std::uint64_t seed) {
  std::mt19937_64 rng(seed ^ 0x5eedULL);
  return Shape{"random shape", seed, 1 + static_cast<int>(rng() % 40), static_cast<int>(rng() % 51),
               100 + static_cast<std::size_t>(rng() % 2901)};
}

// The seeds in DIRTALLY_WALK_MODEL_SEEDS, separated by commas.
std::vector<std::uint64_t> extra_seeds() {
  std::vector<std::uint64_t> seeds;
  const char* text = std::getenv("DIRTALLY_WALK_MODEL_SEEDS");
  for (const char* at = text != nullptr ? text : ""; *at != '\0';) {
    char* end = nullptr;
    seeds.push_back(std::strtoull(at, &end, 10));
    if (end == at || (*end != ',' && *end != '\0')) {
      ADD_FAILURE() << "DIRTALLY_WALK_MODEL_SEEDS holds seeds separated by commas, not: " << text;
      return {};
    }
    at = *end == ',' ? end + 1 : end;
  }
  return seeds;
}

TEST(WalkModel, RandomTreesWalkLikeTheReferenceAndSumLikeFind) {
  std::vector<Shape> shapes = {
      {"one deep chain with side names", 1, 40, 3, 3000},
      {"wide and shallow", 2, 2, 50, 3000},
      {"wide and deep", 3, 40, 50, 3000},
      {"just past the limit", 4, 11, 6, 3000},
      {"up to the limit, no drain", 5, 9, 8, 3000},
      {"small", 6, 4, 5, 60},
      random_shape(7),
      random_shape(8),
  };
  for (std::uint64_t seed : extra_seeds()) shapes.push_back(random_shape(seed));
  for (const Shape& shape : shapes) check_tree(shape);
}

}  // namespace
}  // namespace dirtally
