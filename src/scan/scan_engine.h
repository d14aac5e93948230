// The scan over any seam of system calls, for scan.cc and the tests: participants
// and termination, and the work itself (open and list a folder, stat a block of its
// names).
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

// ---------------------------------------------------------------- the work

template <ScanCalls Calls>
void ScanEngine<Calls>::run(Participant& self, Task& task) {
  if (task.names == nullptr) {
    open_and_list(self, task.folder);
  } else {
    stat_handed_block(self, task);
  }
}

template <ScanCalls Calls>
void ScanEngine<Calls>::open_and_list(Participant& self, FolderRecord* folder) {
  FolderRecord* parent = folder->parent();
  if (parent == nullptr) {
    if (!abandoned()) list(self, folder, folder->try_use());
    if (const int fd = folder->end_use(); fd >= 0) calls_.close(fd);
  } else {
    int fd = -1;
    if (!abandoned() && !errors_.after_known_error([&] { return parent->key(folder->index(), EntryEvent::Open); })) {
      fd = open_child(self, folder);
      // Gone, or swapped for a link or a file, since its status was read: the tree
      // changed, and there is nothing more to count.
      if (const int os_error = errno; fd < 0 && !went_away(os_error) && os_error != ELOOP) {
        errors_.record(parent->key(folder->index(), EntryEvent::Open), folder->path(), os_error,
                       FailedCall::Openat);
      }
    }
    unwant(parent);
    if (fd >= 0) {
      folder->hold(fd);
      held_.fetch_add(1, std::memory_order_relaxed);
      list(self, folder, fd);
      // Past the budget, the work below reopens it when it needs it.
      if (held_.load(std::memory_order_relaxed) > budget_.load(std::memory_order_relaxed)) let_go_hold(folder);
    }
  }
  if (!abandoned()) folder_listed();
  unwant(folder);
  work_done(folder);
}

template <ScanCalls Calls>
int ScanEngine<Calls>::open_child(Participant& self, FolderRecord* folder) {
  for (int attempt = 0;; ++attempt) {
    int fd = self.access.begin(folder->parent());
    if (fd >= 0) fd = calls_.open_at(fd, folder->name().c_str());
    const int os_error = errno;
    self.access.end();
    if (fd >= 0) return fd;
    if (!out_of_descriptors(os_error) || !wait_for_descriptors(self, attempt)) {
      errno = os_error;
      return -1;
    }
  }
}

template <ScanCalls Calls>
int ScanEngine<Calls>::begin_use(Participant& self, FolderRecord* folder) {
  for (int attempt = 0;; ++attempt) {
    const int fd = self.access.begin(folder);
    if (fd >= 0) return fd;
    const int os_error = errno;
    if (!out_of_descriptors(os_error) || !wait_for_descriptors(self, attempt)) {
      errno = os_error;
      return -1;
    }
  }
}

// Out of descriptors: no folder holds one past its listing any more, this participant
// lets its own go, and waits for others to close theirs. False once it has waited long enough.
template <ScanCalls Calls>
bool ScanEngine<Calls>::wait_for_descriptors(Participant& self, int attempt) {
  if (attempt >= kDescriptorWaits || abandoned()) return false;
  budget_.store(0, std::memory_order_relaxed);
  self.access.drop_kept();
  std::this_thread::sleep_for(kDescriptorWait);
  return true;
}

template <ScanCalls Calls>
void ScanEngine<Calls>::list(Participant& self, FolderRecord* folder, int fd) {
  if (self.buffers[0] == nullptr) {
    self.buffers[0] = std::make_unique<char[]>(tuning_.block_bytes);
    self.buffers[1] = std::make_unique<char[]>(tuning_.block_bytes);
  }
  std::uint64_t names_read = 0;
  int pending = -1;  // which buffer holds the block read last, not yet handed out
  std::size_t pending_len = 0;
  std::uint64_t pending_first = 0;
  for (;;) {
    if (abandoned()) return;
    const int target = pending == 0 ? 1 : 0;
    const long got = calls_.read_names(fd, self.buffers[target].get(), tuning_.block_bytes);
    if (got < 0) {
      // Removed while it was read (ENOENT): it ends there, as a readdir ends. Any
      // other failure ends it too, and the names read so far still count.
      if (const int os_error = errno; os_error != ENOENT) {
        errors_.record(folder->key(names_read, EntryEvent::Status), folder->path(), os_error, FailedCall::Getdents);
      }
      break;
    }
    if (got == 0) break;
    const auto len = static_cast<std::size_t>(got);
    const std::uint64_t names = count_names(self.buffers[target].get(), len);
    if (names == 0) continue;
    if (pending >= 0) {
      // A block before the last: shared, since the owner is busy reading.
      auto copy = std::make_unique<char[]>(pending_len);
      std::memcpy(copy.get(), self.buffers[pending].get(), pending_len);
      folder->add_pending(1);
      folder->want(1);
      outstanding_.fetch_add(1, std::memory_order_relaxed);
      queues_.push(*self.queue, Task{folder, std::move(copy), pending_len, pending_first}, true);
    }
    pending = target;
    pending_len = len;
    pending_first = names_read;
    names_read += names;
  }
  if (pending >= 0) stat_block(self, folder, fd, self.buffers[pending].get(), pending_len, pending_first);
}

template <ScanCalls Calls>
void ScanEngine<Calls>::stat_handed_block(Participant& self, Task& task) {
  FolderRecord* folder = task.folder;
  if (!abandoned() && !errors_.after_known_error([&] { return folder->key(task.first_index, EntryEvent::Status); })) {
    const int fd = begin_use(self, folder);
    if (fd >= 0) {
      stat_block(self, folder, fd, task.names.get(), task.names_len, task.first_index);
    } else if (const int os_error = errno; went_away(os_error) || os_error == ELOOP) {
      block_listed(self, folder, task.first_index, task.names.get(), task.names_len);
    } else {
      // Listed, then gone or swapped before this block was reached: its entries went
      // away as far as the walk can tell. Any other failure leaves them unread.
      std::uint64_t index = task.first_index;
      const std::string folder_path = folder->path();
      for_each_name(task.names.get(), task.names_len, [&](const char* name) {
        std::string path = folder_path;
        FolderRecord::append_component(path, name);
        errors_.record(folder->key(index++, EntryEvent::Status), std::move(path), os_error, FailedCall::Fstatat);
        return true;
      });
      block_listed(self, folder, task.first_index, task.names.get(), task.names_len);
    }
    self.access.end();
  }
  unwant(folder);
  work_done(folder);
  if (!abandoned() && hooks_.progressed) hooks_.progressed();
}

template <ScanCalls Calls>
void ScanEngine<Calls>::stat_block(Participant& self, FolderRecord* folder, int fd, const char* block,
                                   std::size_t len, std::uint64_t first_index) {
  const bool excluding = !exclude_.empty();
  const bool once = options_.hard_links == HardLinks::Once;
  const bool throwing = options_.errors == ErrorMode::Throw;
  const bool listing_wanted = sink_ && sink_->wants_listings(folder->depth());
  std::size_t folder_len = 0;
  if (excluding) {
    self.path = folder->path();
    if (self.path.empty() || self.path.back() != '/') self.path.push_back('/');
    folder_len = self.path.size();
  }
  FolderTotals counted;
  std::uint64_t index = first_index;
  for_each_name(block, len, [&](const char* name) {
    const std::uint64_t at = index++;
    if (abandoned()) return false;
    if (throwing && errors_.any() &&
        errors_.after_known_error([&] { return folder->key(at, EntryEvent::Status); })) {
      return false;
    }
    if (excluding) {
      self.path.resize(folder_len);
      self.path.append(name);
      if (exclude_.matches(self.path)) return true;
    }
    struct stat st;
    if (calls_.stat_at(fd, name, &st) != 0) {
      // Removed, or a folder on its way replaced by a file, after it was listed.
      if (const int os_error = errno; !went_away(os_error)) {
        std::string path = excluding ? self.path : folder->path();
        if (!excluding) FolderRecord::append_component(path, name);
        errors_.record(folder->key(at, EntryEvent::Status), std::move(path), os_error, FailedCall::Fstatat);
      }
      return true;
    }
    if (options_.one_file_system && st.st_dev != root_dev_) return true;
    if (S_ISDIR(st.st_mode)) {
      auto* child = new FolderRecord(folder, next_id_.fetch_add(1, std::memory_order_relaxed), at, name, st.st_dev,
                                     st.st_ino);
      FolderTotals own;
      own.add_entry(st);
      child->add(own);
      add_progress(own);
      self.found.push_back(child);
      if (listing_wanted) self.found_indices.push_back(at);
      return true;
    }
    if (once && st.st_nlink > 1 && !links_.first_met(st, folder, at)) return true;
    counted.add_entry(st);
    return true;
  });
  folder->add(counted);
  add_progress(counted);
  if (listing_wanted) block_listed(self, folder, first_index, block, len);
  if (!self.found.empty()) {
    const auto count = static_cast<std::uint32_t>(self.found.size());
    folder->add_pending(count);
    folder->want(count);
    progress_.found.fetch_add(count, std::memory_order_relaxed);
    outstanding_.fetch_add(count, std::memory_order_relaxed);
    queues_.push_batch(*self.queue, self.found);
  }
}

extern template class ScanEngine<PosixScanCalls>;

}  // namespace detail

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_SCAN_ENGINE_H_
