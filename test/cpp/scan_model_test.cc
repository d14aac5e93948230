// Random trees from fixed seeds (links to files, to directories, to ancestors and
// dangling; hard links; FIFOs; names that are not UTF-8; empty folders; chains up
// to depth 50), scanned in every mode on one and on many participants, against a
// plain recursive reference walk: totals, every node of the breakdown, the errors.
// The defaults against getFolderSize's walk too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "folder_size/folder_size.h"
#include "scan_support.h"

namespace dirtally {
namespace {

using testing::expect_same_errors;
using testing::expect_same_tree;
using testing::ReferenceScan;
using testing::TempTree;

class RandomTree {
 public:
  RandomTree(const TempTree& tree, std::uint64_t seed, int max_depth) : tree_(tree), rng_(seed), max_depth_(max_depth) {}

  void build() {
    dirs_.push_back("");
    fill("", 0);
    // Large sparse files in one folder (totals past 2^64: ScanLimits, on tmpfs).
    tree_.dir("sparse");
    for (int i = 0; i < 5; ++i) {
      const int fd = ::open(tree_.path("sparse/s" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(std::uint64_t{1} << 40)), 0);
      ::close(fd);
    }
    // A chain to the deepest level the shape allows, files along it.
    std::string dir;
    for (int level = 1; level <= max_depth_; ++level) {
      dir += (level == 1 ? "" : "/") + std::string("c") + std::to_string(level);
      tree_.dir(dir);
      if (level % 7 == 0) tree_.file(dir + "/f", pick(5000));
    }
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  std::string name(int i) {
    switch (pick(6)) {
      case 0: return "\xff\xfe-" + std::to_string(i);  // not UTF-8
      case 1: return "x.log" + std::to_string(i);
      default: return "n" + std::to_string(i);
    }
  }

  void fill(const std::string& dir, int depth) {
    const int count = static_cast<int>(pick(9));
    for (int i = 0; i < count; ++i) {
      const std::string rel = (dir.empty() ? "" : dir + "/") + name(i);
      const std::string path = tree_.path(rel);
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
          if (depth < 6) {
            tree_.dir(rel);
            dirs_.push_back(rel);
            fill(rel, depth + 1);
            break;
          }
          [[fallthrough]];
        case 3:
        case 4:
          tree_.file(rel, pick(3) == 0 ? 0 : pick(20000));
          files_.push_back(rel);
          break;
        case 5: {
          // Sparse: a large apparent size, few blocks; a few pass 2^64 together.
          const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
          // 2^40: ext4, under /tmp, holds no file past 2^44.
          EXPECT_EQ(::ftruncate(fd, static_cast<off_t>((std::uint64_t{1} << 40) - pick(1000))), 0);
          ::close(fd);
          files_.push_back(rel);
          break;
        }
        case 6:
          if (!files_.empty()) {
            ::link(tree_.path(files_[pick(files_.size())]).c_str(), path.c_str());
            break;
          }
          [[fallthrough]];
        case 7: {
          static const char* const kTargets[] = {"..", "/etc", "missing", "."};
          const std::string target = pick(2) == 0 && !dirs_.empty() ? tree_.path(dirs_[pick(dirs_.size())])
                                                                    : kTargets[pick(4)];
          tree_.symlink(target, rel);
          break;
        }
        case 8:
          ::mkfifo(path.c_str(), 0644);
          break;
        default:
          tree_.dir(rel);  // empty
          break;
      }
    }
  }

  const TempTree& tree_;
  std::mt19937_64 rng_;
  int max_depth_;
  std::vector<std::string> dirs_;
  std::vector<std::string> files_;
};

struct Mode {
  const char* name;
  scan::SizeMode size;
  scan::HardLinks links;
  std::uint32_t depth;
  std::vector<std::string> exclude;
};

TEST(ScanModel, EveryModeMatchesTheReferenceWalk) {
  const std::vector<Mode> modes = {
      {"defaults", scan::SizeMode::Apparent, scan::HardLinks::Each, 0, {}},
      {"breakdown", scan::SizeMode::Apparent, scan::HardLinks::Each, 3, {}},
      {"deep breakdown", scan::SizeMode::Apparent, scan::HardLinks::Each, 60, {}},
      {"disk", scan::SizeMode::Disk, scan::HardLinks::Each, 2, {}},
      {"once", scan::SizeMode::Apparent, scan::HardLinks::Once, 60, {}},
      {"disk once", scan::SizeMode::Disk, scan::HardLinks::Once, 4, {}},
      {"exclude", scan::SizeMode::Apparent, scan::HardLinks::Each, 2, {"*.log*", "c1/c2/c3"}},
      {"exclude names", scan::SizeMode::Disk, scan::HardLinks::Once, 3, {"n[13]", "*\xff*"}},
  };
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    TempTree tree;
    RandomTree(tree, seed, seed % 2 == 0 ? 50 : 8).build();
    for (const Mode& mode : modes) {
      for (unsigned threads : {1u, 6u}) {
        SCOPED_TRACE(std::string(mode.name) + ", seed " + std::to_string(seed) + ", threads " +
                     std::to_string(threads));
        testing::TreeOptions options;
        options.root = seed % 3 == 0 ? tree.root() + "/" : tree.root();
        options.depth = mode.depth;
        options.size = mode.size;
        options.hard_links = mode.links;
        options.exclude = mode.exclude;
        options.errors = scan::ErrorMode::Collect;
        options.one_file_system = seed % 2 == 1;
        const testing::TreeOutcome want = ReferenceScan(options).run();
        testing::TreeResult got = testing::scan_tree(options, threads);
        ASSERT_TRUE(got.ok()) << got.take_error().reason();
        expect_same_tree(got.value().root, want.root);
        expect_same_errors(got.value().errors, want.errors);
      }
    }
    // Failures no tree can hold, on names picked from the tree: every one in walk
    // order when collecting; the first of them when throwing, however many run.
    testing::ScanFaults faults;
    std::mt19937_64 rng(seed);
    std::vector<std::string> names = {"c7", "f"};
    for (int i = 0; i < 9; ++i) names.insert(names.end(), {"n" + std::to_string(i), "x.log" + std::to_string(i)});
    for (const std::string& name : names) {
      switch (rng() % 8) {
        case 0: faults.stat_fails[name] = EIO; break;
        case 1: faults.stat_fails[name] = ENOENT; break;
        case 2: faults.open_fails[name] = EACCES; break;
        case 3: faults.read_fails[name] = EIO; break;
        default: break;
      }
    }
    for (auto errors : {scan::ErrorMode::Collect, scan::ErrorMode::Throw}) {
      testing::TreeOptions options;
      options.root = tree.root();
      options.depth = 2;
      options.errors = scan::ErrorMode::Collect;
      testing::TreeOutcome want = ReferenceScan(options, &faults).run();
      options.errors = errors;
      if (errors == scan::ErrorMode::Throw && want.errors.size() > 1) want.errors.resize(1);
      for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("faults, seed " + std::to_string(seed) + (errors == scan::ErrorMode::Throw ? ", throw" : ", collect"));
        // Blocks of a few names each: many tasks, taken out of order by thieves.
        testing::TreeResult got = testing::scan_faulty(options, faults, 8, {.block_bytes = 256});
        ASSERT_TRUE(got.ok()) << got.take_error().reason();
        if (errors == scan::ErrorMode::Collect) expect_same_tree(got.value().root, want.root);
        expect_same_errors(got.value().errors, want.errors);
      }
    }
    // The defaults count what getFolderSize counts.
    SizeResult expected = get_folder_size(tree.root());
    ASSERT_TRUE(expected.ok());
    testing::TreeOptions options;
    options.root = tree.root();
    testing::TreeResult got = testing::scan_tree(options, 8);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got.value().root.size == expected.value());
    EXPECT_TRUE(got.value().errors.empty());
  }
}

}  // namespace
}  // namespace dirtally
