// The scan engine's face toward its binding: one tree walked by many worker threads
// at once, every system call relative to an open directory, du's counting modes, and
// every error kept as a value. Each folder, once everything below it is done, goes to
// a sink (folder_sink.h), which makes of it what its consumer needs: a breakdown to
// some depth, a stream. Knows nothing of Node.js and writes nothing to standard error.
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
#include "scan/folder_sink.h"
#include "scan/folder_totals.h"

namespace dirtally::scan {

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
  HardLinks hard_links = HardLinks::Each;
  ErrorMode errors = ErrorMode::Throw;
  // Glob patterns, matched as `du --exclude` matches them: an entry that matches is
  // not counted, and a directory that matches is not entered.
  std::vector<std::string> exclude;
  bool one_file_system = false;  // directories on another device than the root's are not entered
};

// The call that failed, by the name of the system call the engine made.
enum class FailedCall {
  Lstat,      // the root's own status
  Open,       // the root could not be opened
  Openat,     // a directory below it could not be opened
  Getdents,   // a directory's names could not be read
  Fstatat,    // an entry's status could not be read
};

struct ScanError {
  // The bytes of the path as the walk spells it: the root as given, then "/name"
  // for each level (one separator after a root that ends in '/'). For Getdents, the
  // directory's path.
  std::string path;
  int os_error = 0;
  FailedCall call = FailedCall::Fstatat;
};

struct ScanOutcome {
  FolderTotals totals;  // the root's, every hard-link credit settled
  // In walk order. Throw mode: at most one, the first. Collect mode: every entry that
  // could not be read, once each; `totals` counts everything else exactly.
  std::vector<ScanError> errors;
  bool root_excluded = false;  // an exclusion pattern matched the root itself: nothing was counted
  std::uint64_t directories = 0;  // directories finished, the root included
};

// A failure of the root itself carries getFolderSize's texts ("Path does not exist:
// <path>", "Path is not a directory: <path>"); an abandoned scan ends Cancelled.
using ScanResult = Result<ScanOutcome>;

// Counters the binding reads for progress, from any thread, while the scan runs.
struct ScanProgress {
  std::atomic<std::uint64_t> bytes{0};        // apparent bytes counted so far (saturates at 2^64 - 1)
  std::atomic<std::uint64_t> disk_bytes{0};   // disk bytes counted so far (saturates at 2^64 - 1)
  std::atomic<std::uint64_t> directories{0};  // finished so far, those that could not be read included
  std::atomic<std::uint64_t> found{0};        // found so far, the root included: what `directories` counts up to
};

struct ScanHooks {
  // Called once, on a worker thread, when the scan is over, after the sink's last call.
  std::function<void(ScanResult)> finished;
  // Called on a worker thread now and then (after each block of names) while the
  // scan runs; it must be cheap and must not block. May be empty.
  std::function<void()> progressed;
  // Called on a worker thread when work is shared out and no participant sleeps
  // waiting for some: the moment to start one more participant, if the binding has
  // one to give. Must be cheap once it has none. May be empty.
  std::function<void()> wants_participant;
};

class Scan {
 public:
  // `sink` gets every folder as it is done; it may be null.
  static std::shared_ptr<Scan> create(ScanOptions options, ScanHooks hooks, std::shared_ptr<FolderSink> sink);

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
