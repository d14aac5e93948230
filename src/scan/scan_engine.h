// The scan over any seam of system calls, for scan.cc and the tests.
//
// Work is tasks: open and list a directory, or stat a block of names one getdents64
// call returned (a big directory's blocks are handed out as they are read, so one
// folder of many files spreads over the participants). Each participant keeps its
// tasks in a deque of its own, takes the newest itself and steals the oldest from
// others; one with nothing to do sleeps on a futex until work is pushed.
//
// Descriptors: a participant holds at most two directories open (the one it works
// in and one it opened it from); the root stays open for the whole scan. A task on
// a directory it does not hold is reached from the nearest ancestor it holds, or
// the root, by openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (or component by
// component with O_NOFOLLOW where the kernel refuses openat2).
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
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "folder_size/compute_folder_size.h"
#include "folder_size/dir_walk.h"
#include "folder_size/error_value.h"
#include "folder_size/folder_size.h"
#include "folder_size/path_text.h"
#include "folder_size/total_size.h"
#include "scan/exclude_match.h"
#include "scan/order_key.h"
#include "scan/scan.h"
#include "scan/scan_calls.h"
#include "scan/scan_tree.h"

namespace dirtally::scan {

inline constexpr std::string_view kScanAbandoned = "The scan was abandoned";

namespace detail {

// Choices the tests reach; production takes the defaults.
struct ScanTuning {
  bool use_openat2 = true;           // false: reopen component by component from the start
  std::size_t block_bytes = 32768;   // one getdents64 call's buffer: one task's names at most
};

// The most participants one scan takes; any more return at once.
inline constexpr std::size_t kMaxParticipants = 256;
// Directories a participant holds open, whatever the tree's depth or width.
inline constexpr std::size_t kHeldDirs = 2;

// The fixed part of a linux_dirent64 record, which no glibc header declares.
struct DirentHead {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
};
inline constexpr std::size_t kDirentNameOffset = offsetof(DirentHead, type) + 1;

// Calls `fn(name)` for each name of a getdents64 block but "." and "..".
template <typename Fn>
void for_each_name(const char* block, std::size_t len, Fn&& fn) {
  for (std::size_t at = 0; at < len;) {
    DirentHead head;
    std::memcpy(&head, block + at, sizeof head);
    const char* name = block + at + kDirentNameOffset;
    at += head.reclen;
    if (!dirtally::is_dot_or_dot_dot(name)) {
      if (!fn(name)) return;
    }
  }
}

struct Task {
  DirNode* node = nullptr;          // holds a reference
  std::unique_ptr<char[]> names;    // null: open and list `node`; else a block of its names
  std::size_t names_len = 0;
  std::uint64_t first_index = 0;    // the entry index of the block's first name
};

struct alignas(64) Slot {
  std::mutex mu;
  std::deque<Task> tasks;                // [mu] newest at the back
  std::atomic<std::size_t> size{0};      // tasks.size(), for thieves to skip empty slots
};

struct KeyedError {
  OrderKey key;
  ScanError error;
};

// A multiply-linked file met under Once: counted at the end, for its first name.
struct LinkRecord {
  OrderKey key;
  Account* account = nullptr;
  TotalSize bytes = 0;
  bool regular = false;
};

struct LinkShard {
  struct Hash {
    std::size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.second) * 0x9E3779B97F4A7C15ull ^
                                        static_cast<std::uint64_t>(id.first));
    }
  };
  std::mutex mu;
  std::unordered_map<std::pair<dev_t, ino_t>, LinkRecord, Hash> files;  // [mu]
};
inline constexpr std::size_t kLinkShards = 64;

template <ScanCalls Calls>
class ScanEngine final : public Scan {
 public:
  ScanEngine(ScanOptions options, ScanHooks hooks, Calls calls, ScanTuning tuning)
      : options_(std::move(options)), hooks_(std::move(hooks)), calls_(calls), tuning_(tuning),
        exclude_(options_.exclude), openat2_usable_(tuning.use_openat2) {}

  ~ScanEngine() override {
    drop_queued_tasks();
    if (root_fd_ >= 0) calls_.close(root_fd_);
    for (auto& slot : slots_) delete slot.load(std::memory_order_relaxed);
  }

  void work() override;
  void abandon() noexcept override {
    abandoned_.store(true, std::memory_order_relaxed);
    wake_all();
  }
  const ScanProgress& progress() const noexcept override { return progress_; }

 private:
  struct Held {
    DirNode* node = nullptr;  // holds a reference
    int fd = -1;
    std::uint64_t used = 0;
  };

  // What one participant keeps between tasks.
  struct Participant {
    std::size_t id = 0;
    Slot* slot = nullptr;
    std::array<Held, kHeldDirs> held;
    std::uint64_t clock = 0;
    std::array<std::unique_ptr<char[]>, 2> buffers;
    std::vector<DirNode*> children;  // found by the current block, pushed at its end
    std::string path;                // the current entry's full path, for exclusion
    std::size_t next_victim = 0;
  };

  // Entering and leaving, without a lock: the first to enter sets the scan up, the
  // last to leave once the work is over calls `finished`.
  bool enter(Participant& self);
  void leave();
  void set_up(Participant& self);
  void finish();

  // Work sharing.
  void push(Participant& self, Task task, bool share);
  void push_children(Participant& self);
  bool take(Participant& self, Task& task);
  bool wait_for_work(Participant& self);
  // True for the task that ends the work.
  bool task_done();
  // Set up found nothing to do: participants that came meanwhile may be asleep.
  void end_early() noexcept {
    done_.store(true, std::memory_order_release);
    wake_all();
  }
  void wake_all() noexcept;
  void share_work() noexcept;
  bool over() const noexcept {
    return done_.load(std::memory_order_acquire) || abandoned_.load(std::memory_order_relaxed);
  }
  void drop_queued_tasks() noexcept;

  // The work itself.
  void run(Participant& self, Task& task);
  void list_directory(Participant& self, DirNode* dir, int fd);
  void stat_block(Participant& self, DirNode* dir, int fd, const char* block, std::size_t len,
                  std::uint64_t first_index);
  void count_link(const struct stat& st, DirNode* dir, std::uint64_t index, Account* account,
                  TotalSize bytes);
  Account* new_account(Account* parent, std::uint64_t index, std::string path);

  // Descriptors.
  int dir_fd(Participant& self, DirNode* dir);
  int open_below(Participant& self, Held* base, int base_fd, DirNode* base_node, DirNode* dir);
  void hold(Participant& self, DirNode* dir, int fd);
  void drop(Held& held) noexcept;
  void drop_all(Participant& self) noexcept;

  // Errors in walk order.
  void record_error(OrderKey key, std::string path, int os_error, FailedCall call);
  bool after_known_error(const DirNode* dir, std::uint64_t entry_index, EntryEvent event);

  TotalSize entry_bytes(const struct stat& st) const noexcept {
    if (options_.size == SizeMode::Disk) return static_cast<TotalSize>(st.st_blocks) * 512;
    return S_ISREG(st.st_mode) ? static_cast<TotalSize>(st.st_size) : 0;
  }
  void add_progress_bytes(TotalSize bytes) noexcept;
  // The directory's own names are all counted: its path is no longer needed.
  static void own_work_done(DirNode* dir) noexcept {
    if (dir->own_work.fetch_sub(1, std::memory_order_acq_rel) == 1) std::string().swap(dir->path);
  }

  const ScanOptions options_;
  const ScanHooks hooks_;
  [[no_unique_address]] Calls calls_;
  const ScanTuning tuning_;
  const ExcludeSet exclude_;
  ScanProgress progress_;

  std::atomic<bool> set_up_{false};    // taken by the participant that sets up
  std::atomic<bool> finished_{false};  // the hook has been called or is being called
  std::atomic<unsigned> active_{0};
  std::optional<ErrorValue> root_failure_;  // written in set_up, read in finish

  std::array<std::atomic<Slot*>, kMaxParticipants> slots_{};  // owned; null until made
  std::atomic<std::size_t> slot_count_{0};
  std::atomic<std::int64_t> outstanding_{0};  // tasks queued or running
  std::atomic<bool> done_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<std::uint32_t> epoch_{0};  // bumped when work is pushed or the scan ends
  std::atomic<std::uint32_t> sleepers_{0};

  int root_fd_ = -1;
  dev_t root_dev_ = 0;
  std::atomic<bool> openat2_usable_;

  std::mutex accounts_mu_;
  std::vector<std::unique_ptr<Account>> accounts_;  // [accounts_mu_] parents before children

  std::mutex errors_mu_;
  std::vector<KeyedError> errors_;  // [errors_mu_] throw mode: at most the first
  std::atomic<bool> has_error_{false};

  std::array<LinkShard, kLinkShards> links_;
};

// ---------------------------------------------------------------- participants

template <ScanCalls Calls>
void ScanEngine<Calls>::work() {
  Participant self;
  if (!enter(self)) return;
  bool ended_it = false;
  while (!over()) {
    Task task;
    if (!take(self, task)) {
      if (!wait_for_work(self)) break;
      continue;
    }
    run(self, task);
    if (task_done()) {
      ended_it = true;
      break;
    }
  }
  drop_all(self);
  leave();
  // The sleepers are woken after the outcome is out: they have nothing to add.
  if (ended_it) wake_all();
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
  const std::size_t id = slot_count_.fetch_add(1, std::memory_order_acq_rel);
  if (id >= kMaxParticipants) {
    leave();
    return false;
  }
  self.id = id;
  self.slot = new Slot;
  slots_[id].store(self.slot, std::memory_order_release);
  self.next_victim = id + 1;
  // Abandoned before anyone came: nothing to look at, not even the root.
  if (!set_up_.exchange(true, std::memory_order_acq_rel) && !abandoned_.load(std::memory_order_relaxed)) {
    set_up(self);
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
  // A NUL byte would cut the path short inside the system call: such a read fails.
  if (root.find('\0') != std::string::npos || calls_.stat(root.c_str(), &st) != 0) {
    root_failure_.emplace(Status::GenericFailure, std::string(kPathDoesNotExist) + path_text(root));
  } else if (!S_ISDIR(st.st_mode)) {
    root_failure_.emplace(Status::GenericFailure, std::string(kPathIsNotADirectory) + path_text(root));
  }
  if (root_failure_) {
    end_early();
    return;
  }
  Account* account = new_account(nullptr, 0, root);
  if (!exclude_.empty() && exclude_.matches(root)) {
    end_early();
    return;
  }
  struct stat own;
  if (calls_.lstat(root.c_str(), &own) != 0) {
    record_error(OrderKey{event_step(0, EntryEvent::Status)}, root, errno, FailedCall::Stat);
    end_early();
    return;
  }
  root_fd_ = calls_.open_root(root.c_str());
  if (root_fd_ < 0) {
    record_error(OrderKey{event_step(0, EntryEvent::Open)}, root, errno, FailedCall::OpenDir);
    // Its blocks are known all the same, as du counts them.
    account->add(entry_bytes(st), 0);
    end_early();
    return;
  }
  if (calls_.fstat(root_fd_, &st) == 0) {
    root_dev_ = st.st_dev;
    account->add(entry_bytes(st), 0);
  }
  auto* node = new DirNode;
  progress_.found.fetch_add(1, std::memory_order_relaxed);
  node->account = account;
  node->name = root;
  if (!exclude_.empty()) node->path = root;
  outstanding_.store(1, std::memory_order_relaxed);
  push(self, Task{node, nullptr, 0, 0}, false);
}

template <ScanCalls Calls>
void ScanEngine<Calls>::finish() {
  drop_queued_tasks();
  if (root_fd_ >= 0) {
    calls_.close(root_fd_);
    root_fd_ = -1;
  }
  if (root_failure_) {
    ErrorValue failure = std::move(*root_failure_);
    root_failure_.reset();
    hooks_.finished(std::move(failure));
    return;
  }
  if (abandoned_.load(std::memory_order_relaxed)) {
    hooks_.finished(ErrorValue(Status::Cancelled, std::string(kScanAbandoned)));
    return;
  }
  for (LinkShard& shard : links_) {
    for (auto& [id, link] : shard.files) link.account->add(link.bytes, link.regular ? 1 : 0);
    shard.files.clear();
  }
  ScanOutcome outcome;
  // Children come after their parents in accounts_: from the back, every node's
  // children are complete when it is reached.
  std::vector<ScanNode> nodes(accounts_.size());
  std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> children(accounts_.size());
  std::unordered_map<const Account*, std::size_t> position;
  position.reserve(accounts_.size());
  for (std::size_t i = 0; i < accounts_.size(); ++i) position.emplace(accounts_[i].get(), i);
  for (std::size_t i = accounts_.size(); i-- > 0;) {
    Account& account = *accounts_[i];
    ScanNode& node = nodes[i];
    node.path = std::move(account.path);
    node.size += account.total();
    node.files += account.files.load(std::memory_order_relaxed);
    std::sort(children[i].begin(), children[i].end());
    node.children.reserve(children[i].size());
    for (auto& [index, child] : children[i]) {
      node.size += nodes[child].size;
      node.files += nodes[child].files;
      node.children.push_back(std::move(nodes[child]));
    }
    if (account.parent != nullptr) children[position.at(account.parent)].emplace_back(account.index, i);
  }
  outcome.root = std::move(nodes[0]);
  std::sort(errors_.begin(), errors_.end(),
            [](const KeyedError& a, const KeyedError& b) { return a.key < b.key; });
  outcome.errors.reserve(errors_.size());
  for (KeyedError& error : errors_) outcome.errors.push_back(std::move(error.error));
  errors_.clear();
  hooks_.finished(std::move(outcome));
}

// ---------------------------------------------------------------- work sharing

template <ScanCalls Calls>
void ScanEngine<Calls>::push(Participant& self, Task task, bool share) {
  std::size_t size;
  {
    std::lock_guard lock(self.slot->mu);
    self.slot->tasks.push_back(std::move(task));
    size = self.slot->tasks.size();
    self.slot->size.store(size, std::memory_order_relaxed);
  }
  if (share || size >= 2) share_work();
}

// One queued task is usually the pusher's own next one: waking a thief for it
// would only move the work and cost a reopen. Two or more are worth sharing.
template <ScanCalls Calls>
void ScanEngine<Calls>::share_work() noexcept {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) epoch_.notify_all();
}

template <ScanCalls Calls>
void ScanEngine<Calls>::push_children(Participant& self) {
  if (self.children.empty()) return;
  outstanding_.fetch_add(static_cast<std::int64_t>(self.children.size()), std::memory_order_relaxed);
  std::size_t size;
  {
    std::lock_guard lock(self.slot->mu);
    // The first child on top: the owner goes on in walk order.
    for (auto it = self.children.rbegin(); it != self.children.rend(); ++it) {
      self.slot->tasks.push_back(Task{*it, nullptr, 0, 0});
    }
    size = self.slot->tasks.size();
    self.slot->size.store(size, std::memory_order_relaxed);
  }
  self.children.clear();
  if (size >= 2) share_work();
}

template <ScanCalls Calls>
bool ScanEngine<Calls>::take(Participant& self, Task& task) {
  if (self.slot->size.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lock(self.slot->mu);
    if (!self.slot->tasks.empty()) {
      task = std::move(self.slot->tasks.back());
      self.slot->tasks.pop_back();
      self.slot->size.store(self.slot->tasks.size(), std::memory_order_relaxed);
      return true;
    }
  }
  const std::size_t count = std::min(slot_count_.load(std::memory_order_acquire), kMaxParticipants);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t victim_id = (self.next_victim + k) % count;
    if (victim_id == self.id) continue;
    Slot* slot = slots_[victim_id].load(std::memory_order_acquire);
    if (slot == nullptr || slot->size.load(std::memory_order_relaxed) == 0) continue;
    Slot& victim = *slot;
    std::lock_guard lock(victim.mu);
    if (victim.tasks.empty()) continue;
    task = std::move(victim.tasks.front());
    victim.tasks.pop_front();
    victim.size.store(victim.tasks.size(), std::memory_order_relaxed);
    self.next_victim = victim_id;
    return true;
  }
  return false;
}

template <ScanCalls Calls>
bool ScanEngine<Calls>::wait_for_work(Participant& self) {
  // Whatever comes next is likely elsewhere; and at the end, sleepers hold nothing.
  drop_all(self);
  const std::uint32_t seen = epoch_.load(std::memory_order_seq_cst);
  if (over()) return false;
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // Work pushed before the epoch was read is visible now; work pushed after it
  // bumps the epoch, so the wait below returns at once.
  bool visible = false;
  const std::size_t count = std::min(slot_count_.load(std::memory_order_acquire), kMaxParticipants);
  for (std::size_t i = 0; i < count && !visible; ++i) {
    const Slot* slot = slots_[i].load(std::memory_order_acquire);
    visible = slot != nullptr && slot->size.load(std::memory_order_seq_cst) != 0;
  }
  if (!visible && !over()) {
    // Asleep, a participant is not counted, so the end never waits for it to wake.
    if (active_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      // The last one counted: the work ended meanwhile, or (between a push and
      // its visibility) it has not; then look again rather than sleep.
      active_.fetch_add(1, std::memory_order_seq_cst);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      return !over();
    }
    epoch_.wait(seen, std::memory_order_seq_cst);
    active_.fetch_add(1, std::memory_order_seq_cst);
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  return !over();
}

template <ScanCalls Calls>
bool ScanEngine<Calls>::task_done() {
  if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  done_.store(true, std::memory_order_release);
  return true;
}

template <ScanCalls Calls>
void ScanEngine<Calls>::wake_all() noexcept {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  epoch_.notify_all();
}

template <ScanCalls Calls>
void ScanEngine<Calls>::drop_queued_tasks() noexcept {
  const std::size_t count = std::min(slot_count_.load(std::memory_order_acquire), kMaxParticipants);
  for (std::size_t i = 0; i < count; ++i) {
    Slot* slot = slots_[i].load(std::memory_order_acquire);
    if (slot == nullptr) continue;
    std::lock_guard lock(slot->mu);
    for (Task& task : slot->tasks) release(task.node);
    slot->tasks.clear();
    slot->size.store(0, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------- the work

template <ScanCalls Calls>
void ScanEngine<Calls>::run(Participant& self, Task& task) {
  DirNode* dir = task.node;
  if (task.names == nullptr) {
    if (dir->parent == nullptr) {
      list_directory(self, dir, root_fd_);
    } else if (!after_known_error(dir->parent, dir->index, EntryEvent::Open)) {
      const int fd = dir_fd(self, dir);
      if (fd >= 0) {
        list_directory(self, dir, fd);
      } else if (const int os_error = errno; os_error != ELOOP && os_error != ENOTDIR) {
        // ELOOP or ENOTDIR: swapped for a link or a file since its status was read;
        // no longer a directory, so nothing more to count.
        record_error(dir->parent->key(dir->index, EntryEvent::Open), dir->full_path(), os_error,
                     FailedCall::OpenDir);
      }
    }
  } else if (!after_known_error(dir, task.first_index, EntryEvent::Status)) {
    const int fd = dir_fd(self, dir);
    if (fd >= 0) {
      stat_block(self, dir, fd, task.names.get(), task.names_len, task.first_index);
      own_work_done(dir);
    } else if (const int os_error = errno; !dirtally::detail::entry_went_away(os_error) && os_error != ELOOP) {
      // Listed, then gone or swapped before this block was reached: its entries went
      // away as far as the walk can tell. Any other failure leaves them unread.
      std::uint64_t index = task.first_index;
      const std::string dir_path = dir->full_path();
      for_each_name(task.names.get(), task.names_len, [&](const char* name) {
        std::string path = dir_path;
        DirNode::append_component(path, name);
        record_error(dir->key(index++, EntryEvent::Status), std::move(path), os_error, FailedCall::Stat);
        return true;
      });
    }
  }
  release(dir);
}

template <ScanCalls Calls>
void ScanEngine<Calls>::list_directory(Participant& self, DirNode* dir, int fd) {
  if (self.buffers[0] == nullptr) {
    self.buffers[0] = std::make_unique<char[]>(tuning_.block_bytes);
    self.buffers[1] = std::make_unique<char[]>(tuning_.block_bytes);
  }
  std::uint64_t names_read = 0;
  int pending = -1;  // which buffer holds the block read last, not yet handed out
  std::size_t pending_len = 0;
  std::uint64_t pending_first = 0;
  for (;;) {
    if (abandoned_.load(std::memory_order_relaxed)) return;
    const int target = pending == 0 ? 1 : 0;
    const long got = calls_.read_names(fd, self.buffers[target].get(), tuning_.block_bytes);
    if (got < 0) {
      // The directory ends here; the names read so far still count.
      record_error(dir->key(names_read, EntryEvent::Status), dir->full_path(), errno, FailedCall::ReadDir);
      break;
    }
    if (got == 0) break;
    const auto len = static_cast<std::size_t>(got);
    std::uint64_t names = 0;
    for_each_name(self.buffers[target].get(), len, [&](const char*) { return ++names, true; });
    if (names == 0) continue;
    if (pending >= 0) {
      // A block before the last: shared, since the owner is busy reading.
      auto copy = std::make_unique<char[]>(pending_len);
      std::memcpy(copy.get(), self.buffers[pending].get(), pending_len);
      retain(dir);
      dir->own_work.fetch_add(1, std::memory_order_relaxed);
      outstanding_.fetch_add(1, std::memory_order_relaxed);
      push(self, Task{dir, std::move(copy), pending_len, pending_first}, true);
    }
    pending = target;
    pending_len = len;
    pending_first = names_read;
    names_read += names;
  }
  if (pending >= 0) stat_block(self, dir, fd, self.buffers[pending].get(), pending_len, pending_first);
  own_work_done(dir);
  progress_.directories.fetch_add(1, std::memory_order_relaxed);
  if (hooks_.progressed) hooks_.progressed();
}

template <ScanCalls Calls>
void ScanEngine<Calls>::stat_block(Participant& self, DirNode* dir, int fd, const char* block,
                                   std::size_t len, std::uint64_t first_index) {
  const bool excluding = !exclude_.empty();
  const bool once = options_.hard_links == HardLinks::Once;
  const bool throwing = options_.errors == ErrorMode::Throw;
  const bool breakdown_below = dir->depth < options_.depth;
  std::size_t dir_len = 0;
  if (excluding) {
    self.path = dir->path;
    if (self.path.empty() || self.path.back() != '/') self.path.push_back('/');
    dir_len = self.path.size();
  }
  TotalSize bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t index = first_index;
  for_each_name(block, len, [&](const char* name) {
    const std::uint64_t at = index++;
    if (abandoned_.load(std::memory_order_relaxed)) return false;
    if (throwing && has_error_.load(std::memory_order_relaxed) &&
        after_known_error(dir, at, EntryEvent::Status)) {
      return false;
    }
    if (excluding) {
      self.path.resize(dir_len);
      self.path.append(name);
      if (exclude_.matches(self.path)) return true;
    }
    struct stat st;
    if (calls_.stat_at(fd, name, &st) != 0) {
      // Removed, or a folder on its way replaced by a file, after it was listed.
      if (const int os_error = errno; !dirtally::detail::entry_went_away(os_error)) {
        std::string path = dir->full_path();
        DirNode::append_component(path, name);
        record_error(dir->key(at, EntryEvent::Status), std::move(path), os_error, FailedCall::Stat);
      }
      return true;
    }
    if (options_.one_file_system && st.st_dev != root_dev_) return true;
    const TotalSize own = entry_bytes(st);
    if (S_ISDIR(st.st_mode)) {
      auto* child = new DirNode;
      progress_.found.fetch_add(1, std::memory_order_relaxed);
      retain(dir);
      child->parent = dir;
      child->depth = dir->depth + 1;
      child->index = at;
      child->name = name;
      if (excluding) child->path = self.path;
      if (breakdown_below) {
        std::string path;
        if (excluding) {
          path = self.path;
        } else {
          path = dir->account->path;
          DirNode::append_component(path, name);
        }
        child->account = new_account(dir->account, at, std::move(path));
        if (own != 0) child->account->add(own, 0);
      } else {
        child->account = dir->account;
        bytes += own;
      }
      self.children.push_back(child);
      return true;
    }
    if (once && st.st_nlink > 1) {
      count_link(st, dir, at, dir->account, own);
      return true;
    }
    bytes += own;
    files += S_ISREG(st.st_mode) ? 1 : 0;
    return true;
  });
  dir->account->add(bytes, files);
  add_progress_bytes(bytes);
  push_children(self);
}

template <ScanCalls Calls>
void ScanEngine<Calls>::count_link(const struct stat& st, DirNode* dir, std::uint64_t index,
                                   Account* account, TotalSize bytes) {
  OrderKey key = dir->key(index, EntryEvent::Status);
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  LinkShard& shard = links_[LinkShard::Hash{}(id) % kLinkShards];
  std::lock_guard lock(shard.mu);
  auto [it, inserted] = shard.files.try_emplace(id);
  LinkRecord& link = it->second;
  if (inserted) {
    link = LinkRecord{std::move(key), account, bytes, S_ISREG(st.st_mode)};
    add_progress_bytes(bytes);
  } else if (key < link.key) {
    link.key = std::move(key);
    link.account = account;
  }
}

template <ScanCalls Calls>
Account* ScanEngine<Calls>::new_account(Account* parent, std::uint64_t index, std::string path) {
  auto account = std::make_unique<Account>();
  account->parent = parent;
  account->index = index;
  account->path = std::move(path);
  Account* made = account.get();
  std::lock_guard lock(accounts_mu_);
  accounts_.push_back(std::move(account));
  return made;
}

template <ScanCalls Calls>
void ScanEngine<Calls>::add_progress_bytes(TotalSize bytes) noexcept {
  if (bytes == 0) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t add = bytes > kMax ? kMax : static_cast<std::uint64_t>(bytes);
  std::uint64_t seen = progress_.bytes.load(std::memory_order_relaxed);
  while (!progress_.bytes.compare_exchange_weak(seen, seen > kMax - add ? kMax : seen + add,
                                                 std::memory_order_relaxed)) {
  }
}

// ---------------------------------------------------------------- descriptors

template <ScanCalls Calls>
int ScanEngine<Calls>::dir_fd(Participant& self, DirNode* dir) {
  if (dir->parent == nullptr) return root_fd_;
  for (Held& held : self.held) {
    if (held.node == dir) {
      held.used = ++self.clock;
      return held.fd;
    }
  }
  // The nearest ancestor held, else the root.
  for (DirNode* up = dir->parent; up != nullptr; up = up->parent) {
    if (up->parent == nullptr) return open_below(self, nullptr, root_fd_, up, dir);
    for (Held& held : self.held) {
      if (held.node == up) return open_below(self, &held, held.fd, up, dir);
    }
  }
  return -1;  // not reached: every chain ends at the root
}

// Opens `dir` below `base_node` (open as `base_fd`, held in `base` unless it is the
// root), keeping at most two of this participant's descriptors open at any moment.
template <ScanCalls Calls>
int ScanEngine<Calls>::open_below(Participant& self, Held* base, int base_fd, DirNode* base_node,
                                  DirNode* dir) {
  if (base != nullptr) base->used = ++self.clock;
  // Room for the new descriptor: the least recently used one that is not the base.
  Held* room = nullptr;
  for (Held& held : self.held) {
    if (&held == base) continue;
    if (room == nullptr || held.node == nullptr || (room->node != nullptr && held.used < room->used)) {
      room = &held;
    }
  }
  drop(*room);
  if (dir->parent == base_node) {
    const int fd = calls_.open_at(base_fd, dir->name.c_str());
    if (fd >= 0) hold(self, dir, fd);
    return fd;
  }
  std::vector<const std::string*> names;
  for (DirNode* node = dir; node != base_node; node = node->parent) names.push_back(&node->name);
  std::reverse(names.begin(), names.end());

  // Whole pieces of the path through openat2, each shorter than PATH_MAX; or one
  // component at a time where the kernel has no openat2 or a filter refuses it.
  for (;;) {
    const bool beneath = openat2_usable_.load(std::memory_order_relaxed);
    int cur = base_fd;
    bool cur_owned = false;
    std::string piece;
    std::size_t next = 0;
    int fd = -1;
    bool fell_back = false;
    while (next < names.size()) {
      piece.clear();
      if (beneath) {
        while (next < names.size() && piece.size() + names[next]->size() + 1 < PATH_MAX) {
          if (!piece.empty()) piece.push_back('/');
          piece.append(*names[next++]);
        }
      } else {
        piece = *names[next++];
      }
      fd = beneath ? calls_.open_beneath(cur, piece.c_str()) : calls_.open_at(cur, piece.c_str());
      const int os_error = errno;
      if (fd < 0 && beneath && !cur_owned && (os_error == ENOSYS || os_error == EPERM || os_error == E2BIG)) {
        openat2_usable_.store(false, std::memory_order_relaxed);
        fell_back = true;
        break;
      }
      if (cur_owned) calls_.close(cur);
      if (fd < 0) {
        errno = os_error;
        return -1;
      }
      // Deeper than one piece: the base is no longer needed, and keeping it would
      // make three descriptors for a moment.
      if (next < names.size() && base != nullptr) {
        drop(*base);
        base = nullptr;
      }
      cur = fd;
      cur_owned = true;
    }
    if (fell_back) continue;
    hold(self, dir, fd);
    return fd;
  }
}

template <ScanCalls Calls>
void ScanEngine<Calls>::hold(Participant& self, DirNode* dir, int fd) {
  for (Held& held : self.held) {
    if (held.node == nullptr) {
      retain(dir);
      held = Held{dir, fd, ++self.clock};
      return;
    }
  }
}

template <ScanCalls Calls>
void ScanEngine<Calls>::drop(Held& held) noexcept {
  if (held.node == nullptr) return;
  calls_.close(held.fd);
  release(held.node);
  held = Held{};
}

template <ScanCalls Calls>
void ScanEngine<Calls>::drop_all(Participant& self) noexcept {
  for (Held& held : self.held) drop(held);
}

// ---------------------------------------------------------------- errors

template <ScanCalls Calls>
void ScanEngine<Calls>::record_error(OrderKey key, std::string path, int os_error, FailedCall call) {
  std::lock_guard lock(errors_mu_);
  if (options_.errors == ErrorMode::Throw) {
    if (!errors_.empty() && !(key < errors_.front().key)) return;
    errors_.clear();
  }
  errors_.push_back(KeyedError{std::move(key), ScanError{std::move(path), os_error, call}});
  has_error_.store(true, std::memory_order_relaxed);
}

template <ScanCalls Calls>
bool ScanEngine<Calls>::after_known_error(const DirNode* dir, std::uint64_t entry_index, EntryEvent event) {
  if (options_.errors != ErrorMode::Throw || !has_error_.load(std::memory_order_relaxed)) return false;
  OrderKey key = dir->key(entry_index, event);
  std::lock_guard lock(errors_mu_);
  return !errors_.empty() && errors_.front().key < key;
}

extern template class ScanEngine<PosixScanCalls>;

}  // namespace detail

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_SCAN_ENGINE_H_
