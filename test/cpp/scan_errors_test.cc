// The scan's failures: the root's own (getFolderSize's texts), unreadable folders
// without root's file access powers (against getFolderSize's first error and the
// reference's full list), the first error in walk order when a later one is found
// first, and reopening where the kernel refuses openat2.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "folder_size/folder_size.h"
#include "folder_size/walk_text.h"
#include "scan_support.h"

namespace dirtally {
namespace {

using testing::ReferenceScan;
using testing::ScanFaults;
using testing::TempTree;

TEST(ScanErrors, RootFailuresCarryGetFolderSizesTexts) {
  TempTree tree;
  tree.file("file", 3);
  tree.dir("dir");
  tree.file("dir/a", 7);
  tree.symlink(tree.path("dir"), "link");
  tree.symlink(tree.path("file"), "file-link");
  struct Case {
    const char* name;
    std::string root;
    const char* want;  // the failure's reason; null: a total of 7
  };
  const std::string nul_path = tree.path("dir") + std::string("\0x", 2);
  const std::vector<Case> cases = {
      {"missing", tree.path("missing"), "Path does not exist: "},
      {"NUL byte", nul_path, "Path does not exist: "},
      {"file", tree.path("file"), "Path is not a directory: "},
      {"link to a file", tree.path("file-link"), "Path is not a directory: "},
      {"not UTF-8", tree.path("\xff"), "Path does not exist: "},
      {"link to a directory, followed", tree.path("link"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TreeOptions options;
    options.root = c.root;
    testing::TreeResult got = testing::scan_tree(options, 3);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(got.value().root.size == 7);
      continue;
    }
    ASSERT_FALSE(got.ok());
    const ErrorValue error = got.take_error();
    EXPECT_EQ(error.status(), Status::GenericFailure);
    EXPECT_EQ(error.reason(), c.want + path_text(c.root));
  }
}

// A later error found first (its subtree is fast, the earlier one slow) still loses
// to the earlier one; collecting keeps both, in walk order.
TEST(ScanErrors, FirstErrorInWalkOrderWinsWhateverIsFoundFirst) {
  TempTree tree;
  for (const char* top : {"p", "q"}) {
    tree.dir(top);
    tree.dir(std::string(top) + "/deep");
    for (int i = 0; i < 6; ++i) tree.file(std::string(top) + "/deep/" + top + std::to_string(i), 1);
  }
  testing::TreeOptions options;
  options.root = tree.root();
  options.errors = scan::ErrorMode::Collect;
  ScanFaults faults;
  faults.stat_fails["p5"] = EIO;
  faults.stat_fails["q5"] = EIO;
  const testing::TreeOutcome order = ReferenceScan(options, &faults).run();
  ASSERT_EQ(order.errors.size(), 2u);
  // Slow down the names of whichever comes first in walk order.
  const char first = order.errors[0].path[order.errors[0].path.size() - 2];  // of ".../p5" 
  for (int i = 0; i < 6; ++i) faults.slow_stats[std::string(1, first) + std::to_string(i)] = 20;
  for (auto mode : {scan::ErrorMode::Throw, scan::ErrorMode::Collect}) {
    options.errors = mode;
    testing::TreeResult got = testing::scan_faulty(options, faults, 4, {.block_bytes = 256});
    ASSERT_TRUE(got.ok());
    std::vector<scan::ScanError> want = order.errors;
    if (mode == scan::ErrorMode::Throw) want.resize(1);
    testing::expect_same_errors(got.value().errors, want);
  }
}

// Without root's powers: a 000 folder, an r-- folder (listed, nothing in it
// readable), a --x folder. Throwing gives getFolderSize's first failure, byte for
// byte; collecting gives one error per unreadable entry, in walk order.
TEST(ScanErrors, UnreadableFoldersAsGetFolderSizeAndTheReferenceSeeThem) {
  TempTree tree;
  tree.dir("open");
  tree.file("open/f", 10);
  tree.dir("none");
  tree.file("none/f", 20);
  tree.dir("list");
  tree.file("list/f2", 30);
  tree.file("list/f3", 40);
  tree.dir("list/sub");
  tree.dir("search");
  tree.file("search/f4", 50);
  ::chmod(tree.path("none").c_str(), 0000);
  ::chmod(tree.path("list").c_str(), 0444);
  ::chmod(tree.path("search").c_str(), 0111);
  const std::string root = tree.root();
  const testing::ChildRun run = testing::run_without_file_access_powers([&] {
    int failures = 0;
    auto fail = [&](const std::string& what) {
      std::printf("%s\n", what.c_str());
      ++failures;
    };
    testing::TreeOptions options;
    options.root = root;
    SizeResult expected = get_folder_size(root);
    testing::TreeResult thrown = testing::scan_tree(options, 4);
    if (expected.ok() || !thrown.ok() || thrown.value().errors.size() != 1) {
      fail("throw: expected one error on each side");
    } else {
      const scan::ScanError& e = thrown.value().errors[0];
      WalkError as_walk{e.call == scan::FailedCall::Getdents ? std::nullopt : std::optional(e.path), e.os_error};
      const std::string text = std::string(kFailedToTraverse) + walk_error_text(as_walk);
      const ErrorValue error = expected.take_error();
      if (text != error.reason()) fail("throw: " + text + " != " + error.reason());
    }
    for (auto size : {scan::SizeMode::Apparent, scan::SizeMode::Disk}) {
      options.errors = scan::ErrorMode::Collect;
      options.size = size;
      options.depth = 1;
      const testing::TreeOutcome want = ReferenceScan(options).run();
      testing::TreeResult got = testing::scan_tree(options, 4);
      if (want.errors.size() != 5) fail("reference: " + std::to_string(want.errors.size()) + " errors");
      if (!got.ok()) {
        fail("collect: " + got.take_error().reason());
        continue;
      }
      if (got.value().errors.size() != want.errors.size()) fail("collect: not the reference's errors");
      for (std::size_t i = 0; i < want.errors.size() && i < got.value().errors.size(); ++i) {
        const scan::ScanError& g = got.value().errors[i];
        const scan::ScanError& w = want.errors[i];
        if (g.path != w.path || g.os_error != w.os_error || g.call != w.call) fail("collect: error " + g.path);
      }
      if (got.value().root.size != want.root.size) fail("collect: size");
      if (got.value().root.children.size() != want.root.children.size()) fail("collect: children");
    }
    return failures == 0 ? 0 : 1;
  });
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// With no folder allowed to hold its descriptor past its listing, a folder is
// reopened from the root: through openat2, or component by component where the
// kernel refuses it.
TEST(ScanErrors, ReopensComponentByComponentWhereOpenat2IsRefused) {
  TempTree tree;
  std::string dir;
  for (int level = 0; level < 6; ++level) {
    dir += (level == 0 ? "" : "/") + std::string("d") + std::to_string(level);
    tree.dir(dir);
    tree.dir(dir + "/side");
    for (int i = 0; i < 20; ++i) tree.file(dir + "/side/f" + std::to_string(i), 3);
  }
  struct Case {
    const char* name;
    int openat2_error;
    bool use_openat2;
  };
  const std::vector<Case> cases = {
      {"openat2", 0, true},
      {"ENOSYS", ENOSYS, true},
      {"EPERM from a seccomp filter", EPERM, true},
      {"E2BIG", E2BIG, true},
      {"switched off", 0, false},
  };
  testing::TreeOptions options;
  options.root = tree.root();
  options.depth = 10;
  const testing::TreeOutcome want = ReferenceScan(options).run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFaults faults;
    faults.openat2_error = c.openat2_error;
    // One participant, so the reopens are the same on every run.
    testing::TreeResult got = testing::scan_faulty(options, faults, 1, {.use_openat2 = c.use_openat2, .block_bytes = 256, .descriptor_budget = 0});
    ASSERT_TRUE(got.ok());
    testing::expect_same_tree(got.value().root, want.root);
    EXPECT_TRUE(got.value().errors.empty());
    EXPECT_EQ(faults.openat2_calls > 0, c.use_openat2) << faults.openat2_calls;
    if (c.openat2_error != 0) {
      EXPECT_EQ(faults.openat2_calls, 1u) << "falls back once, for the whole scan";
    }
    EXPECT_GT(faults.component_opens, 6u);
  }
}

}  // namespace
}  // namespace dirtally
