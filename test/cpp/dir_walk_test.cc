/*
 * Checks which items DirWalk yields, in what order, and how many directory streams it holds open
 * meanwhile. Trees are built on disk and walked, and the items are compared as text lines: a kind
 * letter, the depth, and the path, or "error", the errno and the path. Where directory order is
 * not fixed, the expected lines come from reference_walk over the same tree, edited where a
 * failure is injected. FakeCalls supplies those failures and the stream counts through a FakeState
 * that must outlive the walk.
 */
#include "folder_size/dir_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_calls.h"
#include "fixtures.h"
#include "folder_size/walk_text.h"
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

// Shares its name with the walk_all brought in from testing, which takes a walk instead of a path;
// the call inside picks that one and does not recurse.
Items walk_all(const std::string& root) {
  DirWalk<> walk(root);
  return walk_all(walk);
}

TEST(DirWalk, SmallTreesInPreOrder) {
  TempTree t;
  t.dir("d");
  t.dir("d/a");
  t.file("d/a/x");
  t.file("d/b");
  t.dir("d/a/deeper");
  t.file("d/a/deeper/y");
  const Items items = walk_all(t.path("d"));
  EXPECT_EQ(items, reference_walk(t.path("d")));
  // The six are d, d/a, d/a/x, d/a/deeper, d/a/deeper/y and d/b.
  ASSERT_EQ(items.size(), 6u);
  // Contents of a directory follow its entry right away.
  const auto at = [&](const std::string& p) { return std::find(items.begin(), items.end(), p) - items.begin(); };
  // y is the only entry of deeper, so it must come next whatever order the system lists names in.
  // A missing line gives items.size(), so two missing lines would compare 7 with 6 and still fail.
  EXPECT_EQ(at("d2 " + t.path("d/a/deeper")) + 1, at("f3 " + t.path("d/a/deeper/y")));
}

// No walked folder here has more than one entry, so the expected lists can be written out without
// depending on directory order.
TEST(DirWalk, ItemsOfSmallTrees) {
  TempTree t;
  t.dir("empty");
  t.dir("one");
  t.dir("one/a");
  t.file("one/a/x");
  t.file("plain");
  t.symlink(t.path("one"), "root-link");
  t.symlink("/nonexistent-target", "dangling");
  t.dir("loop");
  // The link leads back to the folder that holds loop, so a walk that entered links below the root
  // would go round in circles.
  t.symlink("..", "loop/up");
  struct Case {
    const char* name;
    std::string root;
    Items items;
  } cases[] = {
      {"empty root", t.path("empty"), {"d0 " + t.path("empty")}},
      {"single chain", t.path("one"), {"d0 " + t.path("one"), "d1 " + t.path("one/a"), "f2 " + t.path("one/a/x")}},
      {"trailing slash", t.path("one/"),
       {"d0 " + t.path("one/"), "d1 " + t.path("one/a"), "f2 " + t.path("one/a/x")}},
      {"root link followed, named by the link", t.path("root-link"),
       {"l0 " + t.path("root-link"), "d1 " + t.path("root-link/a"), "f2 " + t.path("root-link/a/x")}},
      {"link below the root not entered", t.path("loop"), {"d0 " + t.path("loop"), "l1 " + t.path("loop/up")}},
      {"regular file root alone", t.path("plain"), {"f0 " + t.path("plain")}},
      {"dangling root link", t.path("dangling"), {"error 2 " + t.path("dangling")}},
      {"missing root", t.path("missing"), {"error 2 " + t.path("missing")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_all(c.root), c.items);
  }
}

TEST(DirWalk, DotNamesSkippedExactly) {
  TempTree t;
  t.file(".hidden");
  t.file("..two");
  t.file("...");
  Items items = walk_all(t.root());
  // The root's entry comes first and stays there; only the names after it arrive in an order the
  // file system chooses.
  std::sort(items.begin() + 1, items.end());
  EXPECT_EQ(items, (Items{"d0 " + t.root(), "f1 " + t.path("..."), "f1 " + t.path("..two"),
                          "f1 " + t.path(".hidden")}));
}

TEST(DirWalk, RootPathIsUsedAsGiven) {
  TempTree t;
  t.dir("a");
  t.file("a/x");
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in between are EXPECT, not ASSERT, so that a mismatch still reaches that step.
  const std::string saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir(t.root().c_str()), 0);
  EXPECT_EQ(walk_all("./a"), (Items{"d0 ./a", "f1 ./a/x"}));
  // A slash is added only when the root does not already end in one, and those given are kept:
  // "a//" and x make "a//x".
  EXPECT_EQ(walk_all("a//"), (Items{"d0 a//", "f1 a//x"}));
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

TEST(DirWalk, FailuresComeInPlaceAndTheWalkGoesOn) {
  TempTree t;
  for (const char* d : {"a", "b", "c"}) {
    t.dir(d);
    t.file(std::string(d) + "/x");
  }
  const Items reference = reference_walk(t.root());
  // Builds the expected lines from the real order: `extra` goes right after the anchor's entry,
  // and with drop_children the lines below the anchor are left out. substr(3) cuts off the kind, a
  // one-digit depth and the space.
  const auto with_item_after = [&](const std::string& anchor, const std::string& extra, bool drop_children) {
    Items out;
    for (const std::string& line : reference) {
      if (drop_children && line.find(anchor + "/") != std::string::npos) continue;
      out.push_back(line);
      if (line.substr(3) == anchor) out.push_back(extra);
    }
    return out;
  };
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture and get the tree as an argument.
    void (*arrange)(FakeState&, const TempTree&);
    Items expected;
  } cases[] = {
      {"opendir failure is the next item, then the siblings",
       [](FakeState& s, const TempTree& tree) { s.open_dir_fails[tree.path("b")] = EACCES; },
       with_item_after(t.path("b"), "error 13 " + t.path("b"), true)},
      {"read failure has no path, then the parent goes on",
       [](FakeState& s, const TempTree& tree) { s.read_dir_fails[tree.path("b")] = EIO; },
       with_item_after(t.path("b"), "error 5 (no path)", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeState state;
    c.arrange(state, t);
    DirWalk<FakeCalls> walk(t.root(), FakeCalls{&state});
    EXPECT_EQ(walk_all(walk), c.expected);
    // The walk is still alive here, so the streams must have been closed by the walking itself and
    // not by the destructor.
    EXPECT_EQ(state.open_streams, 0u);
  }
}

TEST(DirWalk, TypeRuleUsesLstatWhenTheRecordHasNoType) {
  TempTree t;
  t.dir("sub");
  t.file("sub/f");
  t.symlink("sub", "link");
  ::mkfifo(t.path("pipe").c_str(), 0644);
  t.file("gone");
  FakeState state;
  state.hide_types = true;
  // The file stays on disk and only its lstat fails. With no type in the record and no status, the
  // error takes the place of the entry instead of following it.
  state.lstat_fails[t.path("gone")] = ENOENT;
  DirWalk<FakeCalls> walk(t.root(), FakeCalls{&state});
  Items expected;
  for (const std::string& line : reference_walk(t.root())) {
    expected.push_back(line.substr(3) == t.path("gone") ? "error 2 " + t.path("gone") : line);
  }
  EXPECT_EQ(walk_all(walk), expected);
}

// A chain 25 levels deep with files and subfolders beside it at several depths.
void make_deep_tree(const TempTree& t) {
  std::string rel;
  for (int level = 0; level < 25; ++level) {
    if (!rel.empty()) rel += '/';
    rel += "level";
    rel += std::to_string(level);
    t.dir(rel);
    // True for levels 0, 4, 8 to 12, 16, 20 and 24. The other levels hold nothing but the next
    // level.
    if (level % 4 == 0 || level == 9 || level == 10 || level == 11) {
      t.file(rel + "/file-a", 3);
      t.dir(rel + "/side");
      t.file(rel + "/side/inner", 5);
      t.dir(rel + "/side/nested");
      t.file(rel + "/zz-after", 7);
    }
  }
}

TEST(DirWalk, OpenStreamLimitKeepsItemsAndOrder) {
  TempTree t;
  make_deep_tree(t);
  const Items reference = reference_walk(t.root());
  for (bool hide_types : {false, true}) {
    SCOPED_TRACE(hide_types ? "types from lstat" : "types from the records");
    FakeState state;
    state.hide_types = hide_types;
    DirWalk<FakeCalls> walk(t.root(), FakeCalls{&state});
    EXPECT_EQ(walk_all(walk), reference);
    // Equality shows that the limit was reached as well as kept. One stream per nested folder
    // could reach 28 here (the root, 25 levels, side and nested), so a limit above that would need
    // a deeper tree.
    EXPECT_EQ(state.max_open_streams, kMaxOpenStreams);
    EXPECT_EQ(state.open_streams, 0u);
  }
}

TEST(DirWalk, DrainedStreamKeepsItsFailuresInPlace) {
  TempTree t;
  make_deep_tree(t);
  // Whenever level0 is drained with side/ or zz-after still unread, their failures
  // must surface where they would have without the limit.
  FakeState state;
  // Without this the record's own type would do, lstat would not be called for zz-after, and its
  // failure would never occur.
  state.hide_types = true;
  state.lstat_fails[t.path("level0/zz-after")] = EIO;
  state.open_dir_fails[t.path("level0/side")] = EACCES;
  DirWalk<FakeCalls> walk(t.root(), FakeCalls{&state});
  Items expected;
  for (const std::string& line : reference_walk(t.root())) {
    const std::string path = line.substr(3);
    // A failed lstat replaces the entry, while a failed open keeps the entry of side, adds the
    // error after it and removes everything below. Both paths are at depth 2, so substr(3) fits
    // them; deeper lines with a two-digit depth merely fail to match and are copied.
    if (path == t.path("level0/zz-after")) {
      expected.push_back("error 5 " + path);
      continue;
    }
    if (path.rfind(t.path("level0/side/"), 0) == 0) continue;
    expected.push_back(line);
    if (path == t.path("level0/side")) expected.push_back("error 13 " + path);
  }
  EXPECT_EQ(walk_all(walk), expected);
  EXPECT_LE(state.max_open_streams, kMaxOpenStreams);
}

TEST(DirWalk, DiscardClosesOpenStreams) {
  TempTree t;
  make_deep_tree(t);
  FakeState state;
  {
    DirWalk<FakeCalls> walk(t.root(), FakeCalls{&state});
    // Even if level0 and level4 list all their side entries first, the twentieth item is level8,
    // so well over five folders are still unfinished.
    for (int i = 0; i < 20; ++i) (void)walk.step();
    EXPECT_GT(state.open_streams, 5u);
  }
  // The walk was destroyed at the end of the block, long before its last item.
  EXPECT_EQ(state.open_streams, 0u);
}

TEST(DirWalk, UnreadableSubdirectoryGivesThePermissionText) {
  TempTree t;
  t.dir("locked", 0);
  const std::string root = t.root();
  // The body runs in a forked child, where a failed EXPECT would not count for this process, so
  // the result comes back through stdout and the exit code; 1 means the walk ended without an
  // error.
  const auto run = testing::run_without_file_access_powers([&] {
    DirWalk<> walk(root);
    for (;;) {
      WalkItem item = walk.step();
      if (item.kind == WalkItem::Kind::End) return 1;
      if (item.kind == WalkItem::Kind::Error) {
        std::fputs(walk_error_text(item.error).c_str(), stdout);
        return 0;
      }
    }
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "IO error for operation on " + root + "/locked: Permission denied (os error 13)");
}

TEST(DirWalk, UnreadableRootEntryThenItsError) {
  TempTree t;
  t.dir("shut", 0);
  const std::string root = t.path("shut");
  const auto run = testing::run_without_file_access_powers([&] {
    DirWalk<> walk(root);
    for (const std::string& line : walk_all(walk)) std::printf("%s\n", line.c_str());
    return 0;
  });
  // Reading the root's status needs only search permission on its parent, so its entry still
  // appears; opening it is what fails.
  EXPECT_EQ(run.output, "d0 " + root + "\nerror 13 " + root + "\n");
}

}  // namespace
}  // namespace dirtally
