// The scan's bounds and du's modes at their edges: a chain 5,000 deep (past
// PATH_MAX, where getFolderSize gives up), descriptors bounded on a deep and wide
// tree, a folder swapped for a link, abandoning before, during and after, exclusion
// and one file system against GNU du itself.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "folder_size/folder_size.h"
#include "scan_support.h"

extern char** environ;

namespace dirtally {
namespace {

using testing::ReferenceScan;
using testing::ScanFaults;
using testing::TempTree;

// GCC 12 warns, wrongly, of overlapping copies in "name" + std::to_string(i).
std::string numbered(const char* prefix, int i) {
  std::string out = prefix;
  out += std::to_string(i);
  return out;
}

// GNU du's output for `args`, or "" when it printed nothing.
std::string run_du(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("du"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "du", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return "du did not start";
  int status;
  ::waitpid(pid, &status, 0);
  return text.substr(0, text.find('\t'));
}

// Makes `levels` directories named "d", each in the previous one, below `root`,
// calling `at_level(fd, level)` in each; by descriptors, since the paths pass PATH_MAX.
template <typename Fn>
void make_chain(const std::string& root, int levels, Fn&& at_level) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 1; level <= levels; ++level) {
    ::mkdirat(fd, "d", 0755);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    at_level(fd, level);
  }
  ::close(fd);
}

void make_file_at(int dir_fd, const std::string& name, std::size_t size) {
  const int fd = ::openat(dir_fd, name.c_str(), O_CREAT | O_WRONLY, 0644);
  std::string bytes(size, 'x');
  (void)::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// rm walks any depth; std::filesystem does not past PATH_MAX.
void remove_deep(const std::string& path) {
  const std::string command = "rm -rf '" + path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(ScanLimits, ChainFiveThousandDeepPastPathMax) {
  TempTree tree;
  const std::string root = tree.path("chain");
  ::mkdir(root.c_str(), 0755);
  std::uint64_t expected = 0;
  make_chain(root, 5000, [&](int fd, int level) {
    if (level % 500 == 0) {
      make_file_at(fd, "f", 10);
      expected += 10;
    }
    if (level == 5000) {
      // A wide bottom, in small blocks: stolen blocks are reopened from the root,
      // in pieces each shorter than PATH_MAX.
      for (int i = 0; i < 200; ++i) make_file_at(fd, numbered("w", i), 3);
      expected += 600;
    }
  });
  SizeResult walk = get_folder_size(root);
  EXPECT_FALSE(walk.ok()) << "getFolderSize's full paths pass PATH_MAX";
  for (bool use_openat2 : {true, false}) {
    SCOPED_TRACE(use_openat2 ? "openat2" : "component by component");
    testing::TreeOptions options;
    options.root = root;
    options.depth = 3;
    options.errors = scan::ErrorMode::Collect;
    ScanFaults faults;
    testing::TreeResult got = testing::scan_faulty(options, faults, 4, {.use_openat2 = use_openat2, .block_bytes = 256});
    ASSERT_TRUE(got.ok()) << got.take_error().reason();
    EXPECT_TRUE(got.value().errors.empty()) << got.value().errors[0].os_error;
    EXPECT_TRUE(got.value().root.size == expected);
    ASSERT_EQ(got.value().root.children.size(), 1u);
    EXPECT_EQ(got.value().root.children[0].path, root + "/d");
  }
  testing::TreeOptions options;
  options.root = root;
  testing::TreeResult got = testing::scan_tree(options, 4);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().root.size == expected);
  remove_deep(root);
}

// The descriptors open during a scan, counted from its progress hook, stay within
// the folders allowed to hold theirs, two per participant and four more, on a tree
// deep and wide at once.
TEST(ScanLimits, DescriptorsStayBoundedOnADeepAndWideTree) {
  TempTree tree;
  const std::string root = tree.path("t");
  ::mkdir(root.c_str(), 0755);
  make_chain(root, 150, [&](int fd, int) {
    for (const char* side : {"s1", "s2"}) {
      ::mkdirat(fd, side, 0755);
      const int sfd = ::openat(fd, side, O_RDONLY | O_DIRECTORY);
      for (int i = 0; i < 12; ++i) make_file_at(sfd, numbered("f", i), 1);
      ::mkdirat(sfd, "leaf", 0755);
      ::close(sfd);
    }
  });
  auto count_fds = [] {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n - 1;  // the iterator's own
  };
  std::mutex mu;
  const std::size_t baseline = count_fds();
  std::size_t most = 0;
  std::size_t samples = 0;
  auto sample = [&] {
    std::lock_guard lock(mu);
    most = std::max(most, count_fds());
    ++samples;
  };
  constexpr unsigned kThreads = 6;
  constexpr std::size_t kBudget = 4;
  for (std::size_t block : {std::size_t{256}, std::size_t{32768}}) {
    SCOPED_TRACE(block);
    most = 0;
    ScanFaults faults;
    testing::TreeOptions options;
    options.root = root;
    testing::TreeResult got = testing::run_participants(
        options, [&](scan::ScanHooks hooks, testing::Sink sink) {
          return std::make_shared<scan::detail::ScanEngine<testing::FaultyCalls>>(
              options, std::move(hooks), sink, testing::FaultyCalls{&faults},
              scan::detail::ScanTuning{.block_bytes = block, .descriptor_budget = kBudget});
        },
        kThreads, sample);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got.value().root.size == 150 * 24);
    EXPECT_GT(samples, 100u);
    EXPECT_LE(most - baseline, kBudget + 2 * kThreads + 4);
    EXPECT_EQ(count_fds(), baseline) << "every descriptor closed by the end";
  }
  remove_deep(root);
}

TEST(ScanLimits, AbandonStopsWithinAFewEntries) {
  TempTree tree;
  for (int d = 0; d < 40; ++d) {
    tree.dir(numbered("d", d));
    for (int i = 0; i < 100; ++i) tree.file(numbered("d", d) + "/f" + std::to_string(i), 1);
  }
  testing::TreeOptions options;
  options.root = tree.root();
  constexpr unsigned kThreads = 4;

  // Before any participant, during the scan, and after its end.
  {
    testing::TreeResult got = testing::run_participants(
        options, [&](scan::ScanHooks hooks, testing::Sink sink) {
          auto scan = scan::Scan::create(options, std::move(hooks), sink);
          scan->abandon();
          return scan;
        },
        kThreads);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.take_error().status(), Status::Cancelled);
  }
  {
    ScanFaults faults;
    std::atomic<std::size_t> stats{0};
    std::atomic<std::size_t> stats_at_abandon{0};
    std::shared_ptr<scan::Scan> running;
    struct Counting : testing::FaultyCalls {
      std::atomic<std::size_t>* stats;
      int stat_at(int fd, const char* name, struct stat* st) const {
        stats->fetch_add(1);
        return FaultyCalls::stat_at(fd, name, st);
      }
    };
    testing::TreeResult got = testing::run_participants(
        options, [&](scan::ScanHooks hooks, testing::Sink sink) {
          auto made = std::make_shared<scan::detail::ScanEngine<Counting>>(
              options, std::move(hooks), sink, Counting{{&faults}, &stats}, scan::detail::ScanTuning{});
          running = made;
          return made;
        },
        kThreads, [&] {
          if (stats_at_abandon.load() == 0 && stats.load() > 300) {
            running->abandon();
            // Each participant may be past its check of the flag for one entry.
            stats_at_abandon = stats.load();
          }
        });
    ASSERT_FALSE(got.ok());
    const ErrorValue error = got.take_error();
    EXPECT_EQ(error.status(), Status::Cancelled);
    EXPECT_EQ(error.reason(), scan::kScanAbandoned);
    ASSERT_GT(stats_at_abandon.load(), 0u);
    EXPECT_LE(stats.load() - stats_at_abandon.load(), 2 * kThreads);
  }
  {
    std::shared_ptr<scan::Scan> done;
    testing::TreeResult got = testing::run_participants(
        options, [&](scan::ScanHooks hooks, testing::Sink sink) { return done = scan::Scan::create(options, std::move(hooks), sink); }, kThreads);
    done->abandon();
    done->work();  // a participant after the end returns at once, calling nothing
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got.value().root.size == 4000);
  }
}

// The counters the binding reads for progress end where the outcome does: every
// directory listed, every byte counted (saturating, past 2^64).
TEST(ScanLimits, ProgressEndsAtTheOutcome) {
  TempTree tree;
  for (int d = 0; d < 20; ++d) {
    tree.dir(numbered("d", d));
    for (int i = 0; i < 30; ++i) tree.file(numbered("d", d) + "/" + numbered("f", i), 7);
  }
  testing::TreeOptions options;
  options.root = tree.root();
  std::shared_ptr<scan::Scan> scan;
  std::atomic<int> calls{0};
  testing::TreeResult got = testing::run_participants(
      options, [&](scan::ScanHooks hooks, testing::Sink sink) { return scan = scan::Scan::create(options, std::move(hooks), sink); }, 4,
      [&] { ++calls; });
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().root.size == 20 * 30 * 7);
  EXPECT_EQ(scan->progress().bytes.load(), 20u * 30 * 7);
  EXPECT_EQ(scan->progress().directories.load(), 21u);
  EXPECT_GE(calls.load(), 21) << "after every folder, and every block of names";

  // Past 2^64: sparse files of 2^62 bytes, which tmpfs holds (ext4 stops at 2^44).
  char pattern[] = "/dev/shm/dirtally-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm to make files of 2^62 bytes in";
  const std::string big = pattern;
  bool made = true;
  for (int i = 0; i < 5; ++i) {
    const int fd = ::open((big + "/" + numbered("s", i)).c_str(), O_CREAT | O_WRONLY, 0644);
    made = made && ::ftruncate(fd, static_cast<off_t>(std::uint64_t{1} << 62)) == 0;
    ::close(fd);
  }
  options.root = big;
  if (made) {
    got = testing::run_participants(
        options, [&](scan::ScanHooks hooks, testing::Sink sink) { return scan = scan::Scan::create(options, std::move(hooks), sink); }, 4);
  }
  remove_deep(big);
  if (!made) GTEST_SKIP() << "/dev/shm holds no file of 2^62 bytes";
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(testing::describe(got.value().root.size), "23058430092136939520");  // 5 * 2^62
  EXPECT_EQ(scan->progress().bytes.load(), std::numeric_limits<std::uint64_t>::max());
}

// A folder swapped for a link to a big tree outside, over and over, while scans
// run: no scan ever counts a byte from outside the root.
TEST(ScanLimits, FolderSwappedForALinkIsNeverFollowed) {
  TempTree tree;
  // The same names outside, big: a block of the folder's names read through the
  // link would count them. Many names beside the folder widen the time between
  // its status read and its open.
  tree.dir("outside");
  for (int i = 0; i < 50; ++i) tree.file(numbered("outside/f", i), 100000);
  tree.dir("root");
  tree.dir("root/victim");
  for (int i = 0; i < 50; ++i) tree.file(numbered("root/victim/f", i), 1);
  for (int i = 0; i < 300; ++i) tree.file(numbered("root/r", i), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string victim = tree.path("root/victim");
    const std::string aside = tree.path("root/aside");
    while (!stop.load()) {
      ::rename(victim.c_str(), aside.c_str());
      ::symlink(tree.path("outside").c_str(), victim.c_str());
      std::this_thread::yield();
      ::unlink(victim.c_str());
      ::rename(aside.c_str(), victim.c_str());
    }
  });
  testing::TreeOptions options;
  options.root = tree.path("root");
  options.errors = scan::ErrorMode::Collect;
  // Renamed aside, the folder may be listed under both names: up to 100 bytes. With
  // no descriptor held past a listing, each block of the folder's names reopens it
  // by name, and what it reaches must be the folder that was listed.
  for (const std::optional<std::size_t> budget : {std::optional<std::size_t>{}, std::optional<std::size_t>{0}}) {
    SCOPED_TRACE(budget ? "no descriptor held" : "the default budget");
    for (int run = 0; run < 200; ++run) {
      ScanFaults faults;
      testing::TreeResult got =
          testing::scan_faulty(options, faults, 4, {.block_bytes = 256, .descriptor_budget = budget});
      const bool inside = got.ok() && got.value().root.size <= 100;
      EXPECT_TRUE(inside) << (got.ok() ? testing::describe(got.value().root.size) : got.take_error().reason());
      if (!inside) break;
    }
  }
  stop = true;
  swapper.join();
}

// An entry renamed within its folder between the listing and its status read, or a
// folder between its status read and its open: found by its inode under its new name,
// counted once, no error.
TEST(ScanLimits, EntriesRenamedAfterTheListingAreFoundByInode) {
  struct Case {
    const char* name;
    const char* renamed;  // the entry renamed
    bool on_open;         // after its status read: renamed by its open
  };
  for (const Case& c : {Case{"a file before its status read", "f1", false},
                        Case{"a folder before its status read", "sub", false},
                        Case{"a folder before its open", "sub", true}}) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.file("f1", 10);
    tree.dir("sub");
    for (int i = 0; i < 5; ++i) tree.file(numbered("sub/g", i), 3);
    testing::TreeOptions options;
    options.root = tree.root();
    options.errors = scan::ErrorMode::Collect;
    options.depth = 1;
    ScanFaults faults;
    (c.on_open ? faults.renames_on_open : faults.renames_on_stat)[c.renamed] = std::string(c.renamed) + ".moved";
    testing::TreeResult got = testing::scan_faulty(options, faults, 2);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got.value().errors.empty());
    EXPECT_EQ(testing::describe(got.value().root.size), "25");
    EXPECT_EQ(got.value().root.files, 6u);
    ASSERT_EQ(got.value().root.children.size(), 1u);
    EXPECT_EQ(testing::describe(got.value().root.children[0].size), "15");
  }
}

// du's --exclude, -l and its default of each hard-linked file once, on the tree
// its rules were worked out on: the scan's disk mode against du -sB1.
TEST(ScanLimits, ExcludeAndHardLinksAsGnuDuCounts) {
  TempTree tree;
  const std::string root = tree.path("tmpx");
  tree.dir("tmpx");
  tree.dir("tmpx/a");
  tree.dir("tmpx/a/b");
  tree.dir("tmpx/build");
  tree.dir("tmpx/build/c");
  tree.file("tmpx/a/b/f.log", 5000);
  tree.file("tmpx/a/g.txt", 7000);
  tree.file("tmpx/build/c/d.o", 30000);
  tree.file("tmpx/build/e.o", 100);
  tree.file("tmpx/x.log", 200000);
  ::link(tree.path("tmpx/x.log").c_str(), tree.path("tmpx/a/b/x-again").c_str());
  const std::vector<std::string> patterns = {
      "*.log", "a*", "tmpx", "build/*.o", "b", "a/b", "*/b", "tmpx/a", "*mpx/a", "/a", "a/", "[a]", "\\a", "*", "x-*",
      "a*t", "b/*.lo?", "tmpx/*/c", "?/b", "[!x]",
  };
  for (const std::string& root_spelling : {root, root + "/"}) {
    for (const std::string& pattern : patterns) {
      for (auto links : {scan::HardLinks::Each, scan::HardLinks::Once}) {
        SCOPED_TRACE(root_spelling + " --exclude=" + pattern + (links == scan::HardLinks::Once ? "" : " -l"));
        std::vector<std::string> args = {"-sB1", "--exclude=" + pattern, root_spelling};
        if (links == scan::HardLinks::Each) args.insert(args.begin(), "-l");
        std::string want = run_du(args);
        if (want.empty()) want = "0";  // du prints nothing for an excluded root
        testing::TreeOptions options;
        options.root = root_spelling;
        options.size = scan::SizeMode::Disk;
        options.hard_links = links;
        options.exclude = {pattern};
        testing::TreeResult got = testing::scan_tree(options, 3);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(testing::describe(got.value().root.size), want);
      }
    }
  }
}

// -x: a tmpfs mounted inside the tree, in a mount namespace of a child's own, is
// left out with its mount point, as du -x leaves it.
TEST(ScanLimits, OneFileSystemAsGnuDuX) {
  TempTree tree;
  tree.dir("m");
  tree.dir("n");
  tree.file("f", 4000);
  const std::string root = tree.root();
  const testing::ChildRun run = testing::run_in_child([&] {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
      auto write_file = [](const char* path, const std::string& text) {
        const int fd = ::open(path, O_WRONLY);
        (void)::write(fd, text.data(), text.size());
        ::close(fd);
      };
      write_file("/proc/self/setgroups", "deny");
      write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("none", (root + "/m").c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    const int fd = ::open((root + "/m/big").c_str(), O_CREAT | O_WRONLY, 0644);
    std::string bytes(90000, 'x');
    (void)::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    ::mkdir((root + "/m/sub").c_str(), 0755);
    int failures = 0;
    for (bool one_fs : {true, false}) {
      testing::TreeOptions options;
      options.root = root;
      options.size = scan::SizeMode::Disk;
      options.one_file_system = one_fs;
      options.depth = 1;
      testing::TreeResult got = testing::scan_tree(options, 3);
      std::vector<std::string> args = {"-l", "-sB1", root};
      if (one_fs) args.insert(args.begin(), "-x");
      const std::string want = run_du(args);
      if (!got.ok() || testing::describe(got.value().root.size) != want) {
        std::printf("one_file_system %d: %s, du %s\n", one_fs,
                    got.ok() ? testing::describe(got.value().root.size).c_str() : "failed", want.c_str());
        ++failures;
      }
      if (got.ok() && got.value().root.children.size() != (one_fs ? 1u : 2u)) {
        std::printf("one_file_system %d: %zu children\n", one_fs, got.value().root.children.size());
        ++failures;
      }
    }
    ::umount((root + "/m").c_str());
    return failures == 0 ? 0 : 1;
  });
  if (run.exit_code == 77) GTEST_SKIP() << "no mount namespace here to mount a tmpfs in";
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// More participants are asked for only when work is shared out with nobody asleep
// to take it: never for a chain, which one participant walks alone; soon for a
// folder of many folders.
TEST(ScanLimits, MoreParticipantsAreAskedForOnlyWhenThereIsWorkToShare) {
  TempTree tree;
  std::string chain = "chain";
  tree.dir(chain);
  for (int i = 0; i < 30; ++i) {
    chain += "/d";
    tree.dir(chain);
    tree.file(chain + "/f", 1);
  }
  tree.dir("wide");
  for (int i = 0; i < 50; ++i) {
    tree.dir("wide/d" + std::to_string(i));
    tree.file("wide/d" + std::to_string(i) + "/f", 1);
  }
  struct Case {
    const char* name;
    bool asks;
  };
  for (const Case& c : {Case{"chain", false}, Case{"wide", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    testing::TreeOptions options;
    options.root = tree.path(c.name);
    testing::TreeResult got = testing::run_participants(
        options, [&](scan::ScanHooks hooks, testing::Sink sink) {
          hooks.wants_participant = [&asked] { asked.fetch_add(1); };
          return scan::Scan::create(options, std::move(hooks), sink);
        },
        1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().root.size, c.asks ? 50u : 30u);
    EXPECT_EQ(asked.load() > 0, c.asks) << asked.load();
  }
}

}  // namespace
}  // namespace dirtally
