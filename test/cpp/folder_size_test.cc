/*
 * Checks folder totals and failures as a caller sees them: the returned total or ErrorValue, and
 * the "error: " line that a failed walk writes to standard error. get_folder_size is used on real
 * trees, and compute_folder_size with FakeCalls where a failure has to be injected. Cases that
 * check standard error or need permission bits to count run in a forked child, whose output is
 * captured and compared. The last test exercises the line writer alone, with descriptor 2 swapped
 * out for its duration.
 */
#include "folder_size/folder_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "fake_calls.h"
#include "fixtures.h"
#include "folder_size/compute_folder_size.h"
#include "folder_size/stderr_writer.h"

namespace dirtally {
namespace {

using testing::FakeCalls;
using testing::FakeState;
using testing::TempTree;

std::string reason_of(SizeResult result) {
  EXPECT_FALSE(result.ok());
  // The EXPECT above does not stop the function, so a success leaves here with a text that matches
  // no expected reason, before take_error is reached.
  if (result.ok()) return "(a total, not an error)";
  ErrorValue error = result.take_error();
  EXPECT_EQ(error.status(), Status::GenericFailure);
  return error.reason();
}

TotalSize total_of(SizeResult result) {
  EXPECT_TRUE(result.ok()) << result.take_error().reason();  // streamed only on failure
  // A failure gives the largest TotalSize, which equals none of the totals expected below.
  return result.ok() ? result.value() : ~TotalSize{0};
}

TEST(FolderSize, CheckFailures) {
  TempTree t;
  const std::string file = t.file("plain", 10);
  const std::string dangling = t.symlink(t.path("missing"), "dangling");
  const std::string file_link = t.symlink(file, "file-link");
  // The length 5 counts the NUL and "tail". Cut at the NUL, this path would name the existing
  // temporary folder and succeed, so the expected failure shows that the whole text was
  // considered.
  const std::string nul_path = t.root() + std::string("\0tail", 5);
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"empty path", "", "Path does not exist: "},
      {"missing", t.path("missing"), "Path does not exist: " + t.path("missing")},
      {"NUL byte, never handed to the system", nul_path, "Path does not exist: " + nul_path},
      {"dangling link", dangling, "Path does not exist: " + dangling},
      {"regular file", file, "Path is not a directory: " + file},
      {"link to a file", file_link, "Path is not a directory: " + file_link},
      {"below a file", file + "/x", "Path does not exist: " + file + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reason_of(get_folder_size(c.path)), c.reason);
  }
}

TEST(FolderSize, CountsRegularFilesOnly) {
  TempTree t;
  t.dir("tree");
  t.file("tree/a", 100);
  t.dir("tree/sub");
  t.file("tree/sub/b", 23);
  t.dir("tree/sub/empty");
  ::link(t.path("tree/a").c_str(), t.path("tree/sub/a-again").c_str());
  t.symlink(t.path("tree/a"), "tree/link-to-file");
  // The folder behind this link holds 5000 bytes that must not appear in the total.
  t.symlink(t.path("outside"), "tree/link-to-dir");
  t.dir("outside");
  t.file("outside/big", 5000);
  ::mkfifo(t.path("tree/pipe").c_str(), 0644);
  t.symlink(t.path("tree"), "root-link");
  // A sparse file counts its full apparent length.
  const int fd = ::open(t.path("tree/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
  // Extends the file to 2^40 bytes without writing any data.
  ASSERT_EQ(::ftruncate(fd, 1ll << 40), 0);
  ::close(fd);

  // a, b, a-again and sparse: the hard link counts its 100 bytes a second time. Links, the pipe
  // and the folders themselves add nothing.
  const std::uint64_t expected = 100 + 23 + 100 + (1ull << 40);
  EXPECT_EQ(total_of(get_folder_size(t.path("tree"))), expected);
  EXPECT_EQ(total_of(get_folder_size(t.path("tree/"))), expected);
  // A link given as the root is followed, unlike the links found inside the tree.
  EXPECT_EQ(total_of(get_folder_size(t.path("root-link"))), expected);
  EXPECT_EQ(total_of(get_folder_size(t.path("tree/sub/empty"))), 0u);
}

TEST(FolderSize, EntryGoneBeforeItsStatusIsSkipped) {
  TempTree t;
  t.file("stays", 40);
  const std::string doomed = t.file("doomed", 1000);
  FakeState state;
  // Runs after the name was listed and before its status is read, which is the moment when a real
  // removal would go unnoticed.
  state.before_lstat = [&](const char* path) {
    if (doomed == path) ::unlink(path);
  };
  EXPECT_EQ(total_of(compute_folder_size(t.root(), FakeCalls{&state}, nullptr)), 40u);
}

TEST(FolderSize, EntryWhoseStatusCannotBeReadFailsTheWalkUnlessItWentAway) {
  TempTree t;
  t.file("readable", 3);
  const std::string entry = t.file("entry", 13);
  // Gives the reason expected on the child's stdout and the line expected on its stderr; both
  // carry the same walk text behind different prefixes.
  const auto walk_failure = [&](const std::string& os_text) {
    const std::string text = "IO error for operation on " + entry + ": " + os_text;
    return std::pair{"Failed to traverse directory: " + text, "error: " + text + "\n"};
  };
  struct Case {
    const char* name;
    int os_error;
    std::pair<std::string, std::string> outcome_and_line;
  } cases[] = {
      {"removed after its listing", ENOENT, {"total 3", ""}},
      {"a folder on its path replaced by a file", ENOTDIR, {"total 3", ""}},
      {"too long to name", ENAMETOOLONG, walk_failure("File name too long (os error 36)")},
      {"in a folder that can be listed but not searched", EACCES, walk_failure("Permission denied (os error 13)")},
      {"on a failing disk", EIO, walk_failure("Input/output error (os error 5)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeState state;
    // The 13-byte file remains on disk and only its status fails, so a skipped entry leaves 3 and
    // not 16.
    state.lstat_fails[entry] = c.os_error;
    const auto run = testing::run_in_child([&] {
      SizeResult result = compute_folder_size(t.root(), FakeCalls{&state}, nullptr);
      if (result.ok()) {
        std::printf("total %llu", static_cast<unsigned long long>(result.value()));
      } else {
        std::printf("%s", result.take_error().reason().c_str());
      }
      return 0;
    });
    EXPECT_EQ(run.output, c.outcome_and_line.first);
    EXPECT_EQ(run.stderr_text, c.outcome_and_line.second);
  }
}

TEST(FolderSize, AbandonedWalkStopsAtTheNextEntry) {
  TempTree t;
  t.file("a", 1);
  // Set before the walk starts, so the outcome does not depend on timing.
  std::atomic<bool> abandoned{true};
  SizeResult result = get_folder_size(t.root(), &abandoned);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.take_error().status(), Status::Cancelled);
}

TEST(FolderSize, WalkErrorsAsTheCallerSeesThem) {
  TempTree t;
  t.dir("tree");
  t.file("tree/a", 5);
  t.dir("tree/locked", 0);
  t.dir("shut", 0);
  // Creating a folder inside one of mode 0 works only because the tests run as root; the powers
  // are dropped later, in the child alone.
  t.dir("shut/inside");
  const std::string tree = t.path("tree");
  const std::string inside = t.path("shut/inside");
  const std::string shut = t.path("shut");
  const auto run = testing::run_without_file_access_powers([&] {
    for (const std::string& path : {tree, inside, shut}) {
      std::printf("%s\n", get_folder_size(path).take_error().reason().c_str());
    }
    return 0;
  });
  const std::string locked_text = "IO error for operation on " + tree + "/locked: Permission denied (os error 13)";
  const std::string shut_text = "IO error for operation on " + shut + ": Permission denied (os error 13)";
  EXPECT_EQ(run.output, "Failed to traverse directory: " + locked_text + "\n" +
                            // Below an unsearchable folder the path cannot even be read.
                            "Path does not exist: " + inside + "\n" +
                            "Failed to traverse directory: " + shut_text + "\n");
  // Three calls fail but only two lines appear: the path below shut fails the check before any
  // walk begins, and that writes nothing.
  EXPECT_EQ(run.stderr_text, "error: " + locked_text + "\nerror: " + shut_text + "\n");
}

TEST(FolderSize, ReadFailureGivesTheOsTextAlone) {
  TempTree t;
  t.dir("sub");
  FakeState state;
  state.read_dir_fails[t.path("sub")] = EIO;
  testing::ChildRun run = testing::run_in_child([&] {
    // A failed EXPECT in reason_of would not count in the parent, but its message goes to the
    // child's stdout and so breaks the comparison below.
    std::printf("%s", reason_of(compute_folder_size(t.root(), FakeCalls{&state}, nullptr)).c_str());
    return 0;
  });
  EXPECT_EQ(run.output, "Failed to traverse directory: Input/output error (os error 5)");
  EXPECT_EQ(run.stderr_text, "error: Input/output error (os error 5)\n");
}

// Runs `body` with file descriptor 2 replaced by `fd` (or closed when fd < 0).
template <typename Body>
void with_stderr(int fd, Body body) {
  // Keeps a second descriptor for the real standard error, which the code after the body uses to
  // restore it.
  const int saved = ::dup(STDERR_FILENO);
  if (fd >= 0) {
    ::dup2(fd, STDERR_FILENO);
  } else {
    ::close(STDERR_FILENO);
  }
  // The body must not let an exception out, since the restoring steps are plain statements after
  // it; EXPECT_THROW and EXPECT_NO_THROW catch what the writer throws.
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

TEST(ErrorLine, WriteFailures) {
  // A closed standard error drops the line silently.
  with_stderr(-1, [] { EXPECT_NO_THROW(write_error_line("lost")); });
  // Any other write failure is a panic.
  const int full = ::open("/dev/full", O_WRONLY);
  // Opening /dev/full succeeds, but every write to it fails with ENOSPC, an error other than that
  // of a closed descriptor.
  ASSERT_GE(full, 0);
  with_stderr(full, [] { EXPECT_THROW(write_error_line("no room"), std::system_error); });
  ::close(full);
}

}  // namespace
}  // namespace dirtally
