// Running a scan to its end on a few std::threads, a seam that injects failures by
// entry name, and a plain recursive reference of what a scan should give.
#ifndef DIRTALLY_TEST_CPP_SCAN_SUPPORT_H_
#define DIRTALLY_TEST_CPP_SCAN_SUPPORT_H_

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scan/breakdown_sink.h"
#include "scan/scan.h"
#include "scan/scan_calls.h"
#include "scan/scan_engine.h"

namespace dirtally::testing {

using scan::ErrorMode;
using scan::FailedCall;
using scan::HardLinks;
using scan::ScanError;
using scan::SizeMode;

// What a test asks of a scan: the engine's options, and the breakdown to take of it.
struct TreeOptions : scan::ScanOptions {
  std::uint32_t depth = 0;  // levels of breakdown below the root
  SizeMode size = SizeMode::Apparent;
};

// A breakdown node with its full path, as the tests compare them.
struct ScanNode {
  std::string path;
  TotalSize size = 0;
  std::uint64_t files = 0;
  std::vector<ScanNode> children;  // in listing order
};

struct TreeOutcome {
  ScanNode root;
  std::vector<ScanError> errors;
  bool root_excluded = false;
};
using TreeResult = Result<TreeOutcome>;
using Sink = std::shared_ptr<scan::FolderSink>;

// The tree from a breakdown sink's nodes, its credits settled, each path made from
// its parent's.
inline ScanNode assemble_tree(std::vector<scan::BreakdownNode> nodes, const std::vector<scan::BreakdownCredit>& credits,
                              SizeMode mode, const scan::ScanOutcome& outcome, const std::string& root_path) {
  std::map<std::uint64_t, std::size_t> at;  // id -> position in nodes
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].kind == scan::BreakdownNode::Kind::Done) at[nodes[i].id] = i;
  }
  std::map<std::uint64_t, TotalSize> extra_size;
  std::map<std::uint64_t, std::uint64_t> extra_files;
  for (const scan::BreakdownCredit& credit : credits) {
    for (std::uint64_t id = credit.from;; id = nodes[at.at(id)].parent_id) {
      extra_size[id] -= credit.totals.size(mode);
      extra_files[id] -= credit.totals.files;
      if (id == 0) break;
    }
    for (std::uint64_t id = credit.to;; id = nodes[at.at(id)].parent_id) {
      extra_size[id] += credit.totals.size(mode);
      extra_files[id] += credit.totals.files;
      if (id == 0) break;
    }
  }
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> children;  // parent -> (index, id)
  for (const auto& [id, i] : at) {
    if (id != 0) children[nodes[i].parent_id].emplace_back(nodes[i].index, id);
  }
  ScanNode root;
  root.path = root_path;
  if (at.count(0) == 0) {
    root.size = outcome.totals.size(mode);
    root.files = outcome.totals.files;
    return root;
  }
  struct Frame {
    std::uint64_t id;
    ScanNode* node;
  };
  std::vector<Frame> stack{{0, &root}};
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    const scan::BreakdownNode& made = nodes[at.at(frame.id)];
    frame.node->size = made.totals.size(mode) + extra_size[frame.id];
    frame.node->files = made.totals.files + extra_files[frame.id];
    auto& list = children[frame.id];
    std::sort(list.begin(), list.end());
    frame.node->children.resize(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
      ScanNode& child = frame.node->children[k];
      child.path = frame.node->path;
      scan::FolderRecord::append_component(child.path, nodes[at.at(list[k].second)].name);
      stack.push_back({list[k].second, &child});
    }
  }
  return root;
}

// Failures by the name of the entry (or directory) a call is about, and a kernel
// without openat2. Shared by every copy of the seam.
struct ScanFaults {
  std::mutex mu;
  std::map<std::string, int> stat_fails;   // entry name -> errno of its fstatat
  std::map<std::string, int> open_fails;   // directory name -> errno of its open
  std::map<std::string, int> read_fails;   // directory name -> errno of its getdents64
  std::map<std::string, int> slow_stats;   // entry name -> milliseconds its fstatat takes
  int openat2_error = 0;                   // nonzero: every openat2 fails so
  // [mu] entry name -> the name it is given, once, just before its status read / its open
  std::map<std::string, std::string> renames_on_stat;
  std::map<std::string, std::string> renames_on_open;
  std::map<int, std::string> fd_names;     // [mu] what each open descriptor is
  std::size_t openat2_calls = 0;           // [mu]
  std::size_t component_opens = 0;         // [mu] opens relative to a non-root descriptor
};

struct FaultyCalls {
  ScanFaults* faults = nullptr;

  static std::string last_component(const char* path) {
    std::string p(path);
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }
  int opened(int fd, const char* path) const {
    if (fd >= 0) {
      std::lock_guard lock(faults->mu);
      faults->fd_names[fd] = last_component(path);
    }
    return fd;
  }
  static int fail(int os_error) {
    errno = os_error;
    return -1;
  }
  const int* lookup(const std::map<std::string, int>& table, const std::string& name) const {
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
  }

  int stat(const char* path, struct stat* st) const { return ::stat(path, st); }
  int lstat(const char* path, struct stat* st) const { return ::lstat(path, st); }
  int fstat(int fd, struct stat* st) const { return ::fstat(fd, st); }
  int open_root(const char* path) const {
    if (const int* e = lookup(faults->open_fails, last_component(path))) return fail(*e);
    return opened(scan::PosixScanCalls{}.open_root(path), path);
  }
  // Renames the entry first, once, when the table says so: the tree changing between
  // the listing and this call.
  void rename_first(std::map<std::string, std::string> ScanFaults::*table, int fd, const char* name) const {
    std::lock_guard lock(faults->mu);
    auto it = (faults->*table).find(name);
    if (it == (faults->*table).end()) return;
    (void)::renameat(fd, name, fd, it->second.c_str());
    (faults->*table).erase(it);
  }
  int open_at(int fd, const char* name) const {
    rename_first(&ScanFaults::renames_on_open, fd, name);
    {
      std::lock_guard lock(faults->mu);
      ++faults->component_opens;
    }
    if (const int* e = lookup(faults->open_fails, last_component(name))) return fail(*e);
    return opened(scan::PosixScanCalls{}.open_at(fd, name), name);
  }
  int open_beneath(int fd, const char* path) const {
    {
      std::lock_guard lock(faults->mu);
      ++faults->openat2_calls;
    }
    if (faults->openat2_error != 0) return fail(faults->openat2_error);
    if (const int* e = lookup(faults->open_fails, last_component(path))) return fail(*e);
    return opened(scan::PosixScanCalls{}.open_beneath(fd, path), path);
  }
  int stat_at(int fd, const char* name, struct stat* st) const {
    rename_first(&ScanFaults::renames_on_stat, fd, name);
    if (const int* ms = lookup(faults->slow_stats, name)) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    if (const int* e = lookup(faults->stat_fails, name)) return fail(*e);
    return scan::PosixScanCalls{}.stat_at(fd, name, st);
  }
  long read_names(int fd, void* buffer, std::size_t size) const {
    std::string name;
    {
      std::lock_guard lock(faults->mu);
      name = faults->fd_names[fd];
    }
    if (const int* e = lookup(faults->read_fails, name)) return fail(*e);
    return scan::PosixScanCalls{}.read_names(fd, buffer, size);
  }
  int close(int fd) const {
    {
      std::lock_guard lock(faults->mu);
      faults->fd_names.erase(fd);
    }
    return ::close(fd);
  }
  std::size_t descriptor_limit() const noexcept { return scan::PosixScanCalls{}.descriptor_limit(); }
};
static_assert(scan::ScanCalls<FaultyCalls>);

struct ScanRun {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<scan::ScanResult> result;
  int finished_calls = 0;
};

// Runs `threads` participants of a scan made by `make(hooks, sink)` to the end, and
// takes the breakdown `options` asks for.
template <typename Make>
TreeResult run_participants(const TreeOptions& options, Make&& make, unsigned threads,
                            std::function<void()> progressed = {}) {
  auto run = std::make_shared<ScanRun>();
  scan::ScanHooks hooks;
  hooks.finished = [run](scan::ScanResult result) {
    std::lock_guard lock(run->mu);
    ++run->finished_calls;
    run->result.emplace(std::move(result));
    run->cv.notify_all();
  };
  hooks.progressed = std::move(progressed);
  auto sink = std::make_shared<scan::BreakdownSink>(options.depth, false);
  std::shared_ptr<scan::Scan> scan = make(std::move(hooks), sink);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([scan] { scan->work(); });
  for (std::thread& worker : workers) worker.join();
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->finished_calls, 1);
  if (!run->result) return ErrorValue(Status::GenericFailure, "finished was never called");
  if (!run->result->ok()) return run->result->take_error();
  scan::ScanOutcome& outcome = run->result->value();
  TreeOutcome tree;
  tree.root = assemble_tree(sink->drain_nodes(), sink->drain_credits(), options.size, outcome, options.root);
  tree.errors = std::move(outcome.errors);
  tree.root_excluded = outcome.root_excluded;
  return tree;
}

inline TreeResult scan_tree(const TreeOptions& options, unsigned threads = 4) {
  return run_participants(
      options, [&](scan::ScanHooks hooks, Sink sink) { return scan::Scan::create(options, std::move(hooks), sink); },
      threads);
}

inline TreeResult scan_faulty(const TreeOptions& options, ScanFaults& faults, unsigned threads = 4,
                              scan::detail::ScanTuning tuning = {}) {
  return run_participants(
      options,
      [&](scan::ScanHooks hooks, Sink sink) {
        return std::make_shared<scan::detail::ScanEngine<FaultyCalls>>(options, std::move(hooks), sink,
                                                                       FaultyCalls{&faults}, tuning);
      },
      threads);
}

// ---------------------------------------------------------------- the reference

// What a scan should give, by a plain recursive walk with full paths, in the order
// the directories list their names.
class ReferenceScan {
 public:
  // `faults`, when given, fail the same calls as FaultyCalls does (a failing read of
  // a directory fails its first one).
  explicit ReferenceScan(const TreeOptions& options, const ScanFaults* faults = nullptr)
      : options_(options), faults_(faults) {}

  TreeOutcome run() {
    TreeOutcome outcome;
    struct stat st;
    ::stat(options_.root.c_str(), &st);
    outcome.root.path = options_.root;
    if (excluded(options_.root)) {
      outcome.root_excluded = true;
      return outcome;
    }
    root_dev_ = st.st_dev;
    if (options_.size == SizeMode::Disk) outcome.root.size += static_cast<TotalSize>(st.st_blocks) * 512;
    walk(outcome.root, 0, outcome.errors);
    return outcome;
  }

 private:
  bool excluded(const std::string& path) const {
    for (const std::string& p : options_.exclude) {
      if (::fnmatch(p.c_str(), path.c_str(), 0) == 0) return true;
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && i + 1 < path.size() && path[i + 1] != '/' &&
            ::fnmatch(p.c_str(), path.c_str() + i + 1, 0) == 0) {
          return true;
        }
      }
    }
    return false;
  }

  // Adds the directory `node.path`'s contents to `node`, returning nothing: the
  // caller adds the node's totals to its own.
  static int fault(const ScanFaults* faults, const std::map<std::string, int> ScanFaults::*table,
                   const std::string& path) {
    if (faults == nullptr) return 0;
    auto it = (faults->*table).find(FaultyCalls::last_component(path.c_str()));
    return it == (faults->*table).end() ? 0 : it->second;
  }

  void walk(ScanNode& node, std::uint32_t depth, std::vector<ScanError>& errors) {
    if (const int e = fault(faults_, &ScanFaults::open_fails, node.path)) {
      errors.push_back({node.path, e, depth == 0 ? FailedCall::Open : FailedCall::Openat});
      return;
    }
    DIR* stream = ::opendir(node.path.c_str());
    if (stream == nullptr) {
      errors.push_back({node.path, errno, depth == 0 ? FailedCall::Open : FailedCall::Openat});
      return;
    }
    if (const int e = fault(faults_, &ScanFaults::read_fails, node.path)) {
      errors.push_back({node.path, e, FailedCall::Getdents});
      ::closedir(stream);
      return;
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* record = ::readdir(stream);
      if (record == nullptr) break;
      const std::string name = record->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    for (const std::string& name : names) {
      std::string path = node.path;
      if (path.back() != '/') path.push_back('/');
      path += name;
      if (excluded(path)) continue;
      struct stat st;
      if (const int e = fault(faults_, &ScanFaults::stat_fails, path)) {
        if (e != ENOENT && e != ENOTDIR) errors.push_back({path, e, FailedCall::Fstatat});
        continue;
      }
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) errors.push_back({path, errno, FailedCall::Fstatat});
        continue;
      }
      if (options_.one_file_system && st.st_dev != root_dev_) continue;
      const TotalSize bytes = options_.size == SizeMode::Disk ? static_cast<TotalSize>(st.st_blocks) * 512
                              : S_ISREG(st.st_mode)             ? static_cast<TotalSize>(st.st_size)
                                                                : 0;
      if (S_ISDIR(st.st_mode)) {
        ScanNode child;
        child.path = path;
        child.size = bytes;
        walk(child, depth + 1, errors);
        node.size += child.size;
        node.files += child.files;
        if (depth < options_.depth) node.children.push_back(std::move(child));
        continue;
      }
      if (options_.hard_links == HardLinks::Once && st.st_nlink > 1 &&
          !seen_.insert({st.st_dev, st.st_ino}).second) {
        continue;
      }
      node.size += bytes;
      node.files += S_ISREG(st.st_mode) ? 1 : 0;
    }
  }

  const TreeOptions& options_;
  const ScanFaults* faults_;
  dev_t root_dev_ = 0;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

inline std::string describe(TotalSize size) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(size % 10)));
    size /= 10;
  } while (size != 0);
  return digits;
}

// Every node of the breakdown, with its path, size, files and children in order.
inline void expect_same_tree(const ScanNode& got, const ScanNode& want) {
  SCOPED_TRACE(want.path);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(describe(got.size), describe(want.size));
  EXPECT_EQ(got.files, want.files);
  ASSERT_EQ(got.children.size(), want.children.size());
  for (std::size_t i = 0; i < want.children.size(); ++i) expect_same_tree(got.children[i], want.children[i]);
}

inline void expect_same_errors(const std::vector<ScanError>& got, const std::vector<ScanError>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].os_error, want[i].os_error);
    EXPECT_EQ(static_cast<int>(got[i].call), static_cast<int>(want[i].call));
  }
}

}  // namespace dirtally::testing

#endif  // DIRTALLY_TEST_CPP_SCAN_SUPPORT_H_
