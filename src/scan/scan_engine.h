// The scan over any seam of system calls, for scan.cc and the tests: participants
// and termination here, the work itself in scan_listing.h (open and list a folder)
// and scan_entries.h (the status of each name of a block).
//
// Work is tasks, shared as task_queues.h says. A participant with nothing to do
// sleeps, and asleep it is not counted: the one that ends the work calls `finished`
// without waiting for the sleepers to wake. An abandoned scan runs its remaining
// tasks as no-ops, so that every folder still folds and is freed.
//
// Folders: each is a FolderRecord (folder_record.h) that keeps its descriptor while
// work below it wants one, within the scan's budget (folder_access.h); when its
// pending work is done it folds into its parent and goes to the sink.
//
// Order: every error and every hard-linked name carries its key in getFolderSize's
// walk order (order_key.h); the first error is the least key, and in throw mode work
// after a known error is dropped.
#ifndef DIRTALLY_SCAN_SCAN_ENGINE_H_
#define DIRTALLY_SCAN_SCAN_ENGINE_H_

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "folder_size/error_value.h"
#include "folder_size/walk_rules.h"
#include "scan/dirent_block.h"
#include "scan/error_log.h"
#include "scan/exclude_match.h"
#include "scan/folder_access.h"
#include "scan/folder_record.h"
#include "scan/folder_sink.h"
#include "scan/link_set.h"
#include "scan/order_key.h"
#include "scan/renamed_entry.h"
#include "scan/scan.h"
#include "scan/scan_calls.h"
#include "scan/task_queues.h"

namespace dirtally::scan {

inline constexpr std::string_view kScanAbandoned = "The scan was abandoned";

namespace detail {

// Choices the tests reach; production takes the defaults.
struct ScanTuning {
  bool use_openat2 = true;           // false: reopen component by component from the start
  std::size_t block_bytes = 32768;   // one getdents64 call's buffer: one task's names at most
  std::optional<std::size_t> descriptor_budget = std::nullopt;  // folders held open at once; none: from the limit
};

// Folders held open for the work below them, at most: a quarter of the process's
// limit, so that the rest of the process keeps most of it, and no more than 1,024
// (a scan's frontier is seldom wider than a few per participant and level).
inline std::size_t default_descriptor_budget(std::size_t limit) noexcept { return std::min<std::size_t>(limit / 4, 1024); }

// Out of descriptors, a participant lets its own go, waits and tries again: others
// finish and close theirs. Past this many waits (several seconds) it gives up and
// the folder is reported as not read.
inline constexpr int kDescriptorWaits = 2000;
inline constexpr auto kDescriptorWait = std::chrono::microseconds(2000);

inline bool out_of_descriptors(int os_error) noexcept { return os_error == EMFILE || os_error == ENFILE; }

template <ScanCalls Calls>
class ScanEngine final : public Scan {
 public:
  ScanEngine(ScanOptions options, ScanHooks hooks, std::shared_ptr<FolderSink> sink, Calls calls, ScanTuning tuning)
      : options_(std::move(options)), hooks_(std::move(hooks)), sink_(std::move(sink)), calls_(calls),
        tuning_(tuning), exclude_(options_.exclude), queues_(hooks_.wants_participant),
        openat2_usable_(tuning.use_openat2),
        budget_(tuning.descriptor_budget.value_or(default_descriptor_budget(calls.descriptor_limit()))),
        errors_(options_.errors), links_(sink_ ? sink_->levels_kept() : 0) {}

  ~ScanEngine() override;

  void work() override;
  void abandon() noexcept override {
    abandoned_.store(true, std::memory_order_relaxed);
    queues_.wake_all();
  }
  const ScanProgress& progress() const noexcept override { return progress_; }

 private:
  // What one participant keeps between tasks.
  struct Participant {
    explicit Participant(ScanEngine& scan) : access(scan.calls_, &scan.openat2_usable_) {}

    std::size_t id = 0;
    TaskQueue* queue = nullptr;
    FolderAccess<Calls> access;
    std::array<std::unique_ptr<char[]>, 2> buffers;
    std::vector<FolderRecord*> found;  // folders found by the current block, pushed at its end
    std::vector<std::uint64_t> found_indices;  // their entry indices, when the sink wants them
    std::string path;                  // the current entry's full path, for exclusion
    std::size_t next_victim = 0;
  };

  // Entering and leaving, without a lock: the first to enter sets the scan up, the
  // last to leave once the work is over calls `finished`.
  bool enter(Participant& self);
  void leave();
  void set_up(Participant& self);
  void finish();

  // Work: sleeping when there is none, and counting what is left.
  bool wait_for_work(Participant& self);
  bool task_done();  // true for the task that ends the work
  // Set up found nothing to do: participants that came meanwhile may be asleep.
  void end_early() noexcept {
    done_.store(true, std::memory_order_release);
    queues_.wake_all();
  }
  bool over() const noexcept { return done_.load(std::memory_order_acquire); }
  bool abandoned() const noexcept { return abandoned_.load(std::memory_order_relaxed); }

  // The work itself.
  void run(Participant& self, Task& task);
  void open_and_list(Participant& self, FolderRecord* folder);
  int open_child(Participant& self, FolderRecord* folder);
  void list(Participant& self, FolderRecord* folder, int fd);
  void stat_handed_block(Participant& self, Task& task);
  void stat_block(Participant& self, FolderRecord* folder, int fd, const char* block, std::size_t len,
                  std::uint64_t first_index);
  // A listed entry of `block` gone by its name, looked for by its inode
  // (renamed_entry.h): its status under the name it has now (in `renamed`), or false
  // with errno ENOENT, also when that name is in the block too (a listing read while
  // the entry moved shows it twice: it counts once).
  bool stat_renamed(int dir_fd, std::uint64_t ino, const char* block, std::size_t len, std::string& renamed,
                    struct stat& st);
  // The folder opened under the name it has now in its parent (open as `parent_fd`),
  // or -1 with errno ENOENT.
  int open_renamed(int parent_fd, const FolderRecord* folder);
  // `begin` on the folder's descriptor, waiting while the process is out of them.
  int begin_use(Participant& self, FolderRecord* folder);
  bool wait_for_descriptors(Participant& self, int attempt);

  // A folder's bookkeeping: its descriptor wanted no more, its work done.
  void unwant(FolderRecord* folder) noexcept {
    if (folder->unwant()) let_go_hold(folder);
  }
  void let_go_hold(FolderRecord* folder) noexcept {
    if (!folder->take_hold()) return;
    held_.fetch_sub(1, std::memory_order_relaxed);
    if (const int fd = folder->end_use(); fd >= 0) calls_.close(fd);
  }
  void work_done(FolderRecord* folder) {
    if (folder->finish_pending()) complete(folder);
  }
  // A block of `folder`'s names read (stat'd, or given up on), for a sink that wants it.
  void block_listed(Participant& self, FolderRecord* folder, std::uint64_t first, const char* block,
                    std::size_t len) {
    if (!sink_ || abandoned() || !sink_->wants_listings(folder->depth())) return;
    sink_->block_listed(*folder, first, first + count_names(block, len), self.found_indices);
    self.found_indices.clear();
  }
  void complete(FolderRecord* folder);
  void folder_listed() {
    progress_.directories.fetch_add(1, std::memory_order_relaxed);
    if (hooks_.progressed) hooks_.progressed();
  }
  void add_progress(const FolderTotals& totals) noexcept {
    add_saturating(progress_.bytes, totals.apparent);
    add_saturating(progress_.disk_bytes, totals.disk);
  }
  static void add_saturating(std::atomic<std::uint64_t>& counter, TotalSize bytes) noexcept;

  const ScanOptions options_;
  const ScanHooks hooks_;
  const std::shared_ptr<FolderSink> sink_;
  [[no_unique_address]] Calls calls_;
  const ScanTuning tuning_;
  const ExcludeSet exclude_;
  ScanProgress progress_;

  std::atomic<bool> set_up_{false};    // taken by the participant that sets up
  std::atomic<bool> finished_{false};  // the hook has been called or is being called
  std::atomic<unsigned> active_{0};
  std::optional<ErrorValue> root_failure_;  // written in set_up, read in finish
  bool root_excluded_ = false;              // likewise
  FolderTotals early_totals_;               // likewise: the root's own, when it could not be opened

  TaskQueues queues_;
  std::atomic<std::int64_t> outstanding_{0};  // tasks queued or running
  std::atomic<bool> done_{false};
  std::atomic<bool> abandoned_{false};

  FolderRecord* root_ = nullptr;  // holds a reference of the engine's own, once set up
  dev_t root_dev_ = 0;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> openat2_usable_;
  std::atomic<std::size_t> budget_;    // folders that may hold their descriptor at once
  std::atomic<std::size_t> held_{0};   // folders holding one, the root aside

  ErrorLog errors_;
  LinkSet links_;
};

// ---------------------------------------------------------------- participants

template <ScanCalls Calls>
ScanEngine<Calls>::~ScanEngine() {
  // Tasks left by participants that never ran (a runtime shut down under the scan):
  // run as no-ops, so that every folder is freed.
  abandoned_.store(true, std::memory_order_relaxed);
  Participant self(*this);
  if ((self.queue = queues_.join(self.id)) != nullptr) {
    Task task;
    while (queues_.take(*self.queue, self.id, self.next_victim, task)) run(self, task);
  }
  if (root_ != nullptr) {
    let_go_hold(root_);
    FolderRecord::release(std::exchange(root_, nullptr));
  }
  links_.settle(nullptr);
}

template <ScanCalls Calls>
void ScanEngine<Calls>::work() {
  Participant self(*this);
  if (!enter(self)) return;
  bool ended_it = false;
  while (!over()) {
    Task task;
    if (!queues_.take(*self.queue, self.id, self.next_victim, task)) {
      if (!wait_for_work(self)) break;
      continue;
    }
    run(self, task);
    if (task_done()) {
      ended_it = true;
      break;
    }
  }
  self.access.drop_kept();
  leave();
  // The sleepers are woken after the outcome is out: they have nothing to add.
  if (ended_it) queues_.wake_all();
}

template <ScanCalls Calls>
bool ScanEngine<Calls>::enter(Participant& self) {
  if (finished_.load(std::memory_order_acquire)) return false;
  active_.fetch_add(1, std::memory_order_seq_cst);
  // Counted first, checked after: a last leaver that missed this one has already
  // taken `finished_`, and this one sees it.
  if (finished_.load(std::memory_order_seq_cst)) {
    active_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  self.queue = queues_.join(self.id);
  if (self.queue == nullptr) {
    leave();
    return false;
  }
  self.next_victim = self.id + 1;
  if (!set_up_.exchange(true, std::memory_order_acq_rel)) {
    // Abandoned before anyone came: nothing to look at, not even the root.
    if (abandoned()) {
      end_early();
    } else {
      set_up(self);
    }
  }
  return true;
}

template <ScanCalls Calls>
void ScanEngine<Calls>::leave() {
  if (active_.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  // Work is over whenever anyone leaves, so the last one out finishes; a late
  // participant that came and went in between may be the one instead.
  if (finished_.exchange(true, std::memory_order_acq_rel)) return;
  finish();
}

template <ScanCalls Calls>
void ScanEngine<Calls>::set_up(Participant& self) {
  const std::string& root = options_.root;
  struct stat st;
  if (std::optional<ErrorValue> failure =
          root_failure(root, st, [&](const char* path, struct stat* out) { return calls_.stat(path, out); })) {
    root_failure_.emplace(std::move(*failure));
    end_early();
    return;
  }
  if (!exclude_.empty() && exclude_.matches(root)) {
    root_excluded_ = true;
    end_early();
    return;
  }
  struct stat own;
  if (calls_.lstat(root.c_str(), &own) != 0) {
    errors_.record(OrderKey{event_step(0, EntryEvent::Status)}, root, errno, FailedCall::Lstat);
    end_early();
    return;
  }
  const int fd = calls_.open_root(root.c_str());
  if (fd < 0) {
    errors_.record(OrderKey{event_step(0, EntryEvent::Open)}, root, errno, FailedCall::Open);
    // Its blocks are known all the same, as du counts them.
    early_totals_.add_entry(st);
    progress_.found.store(1, std::memory_order_relaxed);
    folder_listed();
    end_early();
    return;
  }
  // Should the descriptor's status fail, the status read by path stands for it.
  (void)calls_.fstat(fd, &st);
  root_dev_ = st.st_dev;
  root_ = new FolderRecord(root, st.st_dev, st.st_ino);
  root_->retain();
  root_->want(1);  // the root stays open until the end: every reopen starts there at worst
  root_->hold(fd);
  FolderTotals own_entry;
  own_entry.add_entry(st);
  root_->add(own_entry);
  add_progress(own_entry);
  progress_.found.store(1, std::memory_order_relaxed);
  outstanding_.store(1, std::memory_order_relaxed);
  queues_.push(*self.queue, Task{root_, nullptr, 0, 0}, false);
}

template <ScanCalls Calls>
void ScanEngine<Calls>::finish() {
  if (root_ != nullptr) let_go_hold(root_);
  if (!hooks_.finished) return;
  if (root_failure_) {
    ErrorValue failure = std::move(*root_failure_);
    root_failure_.reset();
    hooks_.finished(std::move(failure));
    return;
  }
  if (abandoned()) {
    hooks_.finished(ErrorValue(Status::Cancelled, std::string(kScanAbandoned)));
    return;
  }
  links_.settle(sink_.get());
  ScanOutcome outcome;
  outcome.totals = root_ != nullptr ? root_->totals() : early_totals_;
  outcome.errors = errors_.take_in_walk_order();
  outcome.root_excluded = root_excluded_;
  outcome.directories = progress_.directories.load(std::memory_order_relaxed);
  hooks_.finished(std::move(outcome));
}

// ---------------------------------------------------------------- work sharing

template <ScanCalls Calls>
bool ScanEngine<Calls>::wait_for_work(Participant& self) {
  // Whatever comes next is likely elsewhere; and at the end, sleepers hold nothing.
  self.access.drop_kept();
  const std::uint32_t seen = queues_.epoch();
  if (over()) return false;
  queues_.add_sleeper();
  if (!queues_.any_queued() && !over()) {
    // Asleep, a participant is not counted, so the end never waits for it to wake.
    if (active_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      // The last one counted: the work ended meanwhile, or (between a push and
      // its visibility) it has not; then look again rather than sleep.
      active_.fetch_add(1, std::memory_order_seq_cst);
      queues_.remove_sleeper();
      return !over();
    }
    queues_.wait(seen);
    active_.fetch_add(1, std::memory_order_seq_cst);
  }
  queues_.remove_sleeper();
  return !over();
}

template <ScanCalls Calls>
bool ScanEngine<Calls>::task_done() {
  if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  done_.store(true, std::memory_order_release);
  return true;
}

// ---------------------------------------------------------------- folders

template <ScanCalls Calls>
void ScanEngine<Calls>::complete(FolderRecord* folder) {
  for (FolderRecord* at = folder;;) {
    if (sink_ && !abandoned()) sink_->folder_done(*at);
    FolderRecord* parent = at->parent();
    if (parent != nullptr) parent->add(at->totals());
    FolderRecord::release(at);  // its own reference: the parent's keeps the parent
    if (parent == nullptr || !parent->finish_pending()) return;
    at = parent;
  }
}

template <ScanCalls Calls>
void ScanEngine<Calls>::add_saturating(std::atomic<std::uint64_t>& counter, TotalSize bytes) noexcept {
  if (bytes == 0) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t add = bytes > kMax ? kMax : static_cast<std::uint64_t>(bytes);
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(seen, seen > kMax - add ? kMax : seen + add, std::memory_order_relaxed)) {
  }
}

}  // namespace detail
}  // namespace dirtally::scan

// The work itself, in files of their own: opening and listing a folder, then the
// status of each entry of a block of its names.
#include "scan/scan_listing.h"
#include "scan/scan_entries.h"

namespace dirtally::scan::detail {

extern template class ScanEngine<PosixScanCalls>;

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_SCAN_ENGINE_H_
