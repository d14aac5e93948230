// The scan engine's face toward its binding: one tree walked by many worker threads
// at once, every system call relative to an open directory, with a breakdown down to
// a given depth, du's counting modes, and every error kept as a value. Knows nothing
// of Node.js and writes nothing to standard error.
//
// The binding makes a Scan, then runs Scan::work on as many worker threads as it
// likes (each call is one participant); the participants share the work among
// themselves. When the work is done, or the scan is abandoned, the participant that
// finishes last calls the `finished` hook once, with the outcome. A participant that
// starts after that returns at once.
#ifndef DIRTALLY_SCAN_SCAN_H_
#define DIRTALLY_SCAN_SCAN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "folder_size/error_value.h"
#include "folder_size/total_size.h"

namespace dirtally::scan {

// What a byte count counts.
enum class SizeMode {
  Apparent,  // st_size of each regular file: getFolderSize's count
  Disk,      // st_blocks * 512 of every entry, the root and directories included: du's count
};

enum class HardLinks {
  Each,  // every name counted
  Once,  // each file (device and inode) once, for its first name in walk order
};

enum class ErrorMode {
  Throw,    // the outcome keeps the first error in walk order
  Collect,  // the outcome keeps every error, in walk order
};

struct ScanOptions {
  std::string root;  // the path's bytes as given; a symbolic link here is followed
  std::uint32_t depth = 0;  // levels of breakdown below the root
  SizeMode size = SizeMode::Apparent;
  HardLinks hard_links = HardLinks::Each;
  ErrorMode errors = ErrorMode::Throw;
  // Glob patterns, matched as `du --exclude` matches them: an entry that matches is
  // not counted, and a directory that matches is not entered.
  std::vector<std::string> exclude;
  bool one_file_system = false;  // directories on another device than the root's are not entered
};

// The call that failed, as the error's `syscall` names it.
enum class FailedCall {
  OpenDir,  // a directory could not be opened: "opendir"
  ReadDir,  // its names could not be read: "readdir"
  Stat,     // an entry's status could not be read: "lstat"
};

struct ScanError {
  // The bytes of the path as the walk spells it: the root as given, then "/name"
  // for each level (one separator after a root that ends in '/'). For ReadDir, the
  // directory's path.
  std::string path;
  int os_error = 0;
  FailedCall call = FailedCall::Stat;
};

struct ScanNode {
  std::string path;  // spelled as ScanError::path is
  TotalSize size = 0;
  std::uint64_t files = 0;  // regular files counted in `size`
  // The subdirectories (real directories, not links, not excluded), in the order
  // their directory lists them; filled down to ScanOptions::depth levels.
  std::vector<ScanNode> children;
};

struct ScanOutcome {
  ScanNode root;
  // In walk order. Throw mode: at most one, the first. Collect mode: every entry that
  // could not be read, once each; `root` counts everything else exactly.
  std::vector<ScanError> errors;
};

// A failure of the root itself carries getFolderSize's texts ("Path does not exist:
// <path>", "Path is not a directory: <path>"); an abandoned scan ends Cancelled.
using ScanResult = Result<ScanOutcome>;

// Counters the binding reads for progress, from any thread, while the scan runs.
struct ScanProgress {
  std::atomic<std::uint64_t> bytes{0};        // counted so far (saturates at 2^64 - 1)
  std::atomic<std::uint64_t> directories{0};  // finished so far
  std::atomic<std::uint64_t> found{0};        // found so far, the root included: what `directories` counts up to
};

struct ScanHooks {
  // Called once, on a worker thread, when the scan is over.
  std::function<void(ScanResult)> finished;
  // Called on a worker thread now and then (after directories are done) while the
  // scan runs; it must be cheap and must not block. May be empty.
  std::function<void()> progressed;
};

class Scan {
 public:
  static std::shared_ptr<Scan> create(ScanOptions options, ScanHooks hooks);

  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  virtual ~Scan() = default;

  // One participant: takes, shares and does work until there is none left or the
  // scan is abandoned. Never throws but std::bad_alloc.
  virtual void work() = 0;

  // Makes the participants stop within a few entries; `finished` then gets Cancelled.
  // Safe from any thread, at any time, more than once.
  virtual void abandon() noexcept = 0;

  virtual const ScanProgress& progress() const noexcept = 0;

 protected:
  Scan() = default;
};

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_SCAN_H_
