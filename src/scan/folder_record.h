// One folder of a scan, with everything the scan keeps of it in one record: where it
// is (its name and parent; paths are made from the chain only when asked for), its
// open descriptor while work below it needs one, its summed counts, and how much of
// its work is still pending. When that reaches zero its counts fold into its parent
// and it goes to the sink. Records are freed as they finish, so what stays is the
// chain above pending work.
#ifndef DIRTALLY_SCAN_FOLDER_RECORD_H_
#define DIRTALLY_SCAN_FOLDER_RECORD_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scan/folder_totals.h"
#include "scan/order_key.h"

namespace dirtally::scan {

// A lock for a few instructions' worth of work: a byte, where a mutex takes forty.
class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

class FolderRecord {
 public:
  // The root: `name` is its path as given.
  FolderRecord(std::string name, dev_t dev, ino_t ino) noexcept : name_(std::move(name)), dev_(dev), ino_(ino) {}
  // A folder found in `parent`'s listing as its entry `index`; holds a reference to it.
  FolderRecord(FolderRecord* parent, std::uint64_t id, std::uint64_t index, std::string name, dev_t dev,
               ino_t ino) noexcept
      : parent_(parent), id_(id), depth_(parent->depth_ + 1), index_(index), name_(std::move(name)), dev_(dev),
        ino_(ino) {
    parent->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  FolderRecord(const FolderRecord&) = delete;
  FolderRecord& operator=(const FolderRecord&) = delete;

  FolderRecord* parent() const noexcept { return parent_; }
  std::uint64_t id() const noexcept { return id_; }        // numbered as found; the root's is 0
  std::uint32_t depth() const noexcept { return depth_; }  // the root's is 0
  std::uint64_t index() const noexcept { return index_; }  // the entry index in its parent's listing
  const std::string& name() const noexcept { return name_; }
  dev_t dev() const noexcept { return dev_; }
  ino_t ino() const noexcept { return ino_; }

  // Lifetime: the record itself (until it is done), each record below it, and each
  // hard-link name kept in the scan's set hold a reference.
  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference, freeing the record and, in turn, the parents that had no
  // other holder (a loop, not recursion: chains may be thousands deep).
  static void release(FolderRecord* record) noexcept {
    while (record != nullptr && record->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      FolderRecord* parent = record->parent_;
      delete record;
      record = parent;
    }
  }

  // Pending work: its own listing and each block of its names handed out, and each
  // folder below it not yet done. True when this was the last.
  void add_pending(std::uint32_t count) noexcept { pending_.fetch_add(count, std::memory_order_relaxed); }
  bool finish_pending() noexcept { return pending_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

  // The descriptor, shared: its users are the hold, which keeps it open for the work
  // below, and each participant reading it at the moment (try_use). The last to let
  // go closes it, so a user never meets a descriptor closed or reused under it.
  void hold(int fd) noexcept {
    fd_ = fd;
    held_.store(true, std::memory_order_relaxed);
    fd_users_.store(1, std::memory_order_release);
  }
  // Takes the hold away, once: true for the one call that does, which then ends its use.
  bool take_hold() noexcept { return held_.exchange(false, std::memory_order_acq_rel); }
  // The descriptor, counted as used, or -1 when it is not open.
  int try_use() noexcept {
    std::uint32_t users = fd_users_.load(std::memory_order_acquire);
    while (users != 0) {
      if (fd_users_.compare_exchange_weak(users, users + 1, std::memory_order_acq_rel)) return fd_;
    }
    return -1;
  }
  // A use ends (or the holder lets go): the descriptor to close when it was the last, else -1.
  int end_use() noexcept { return fd_users_.fetch_sub(1, std::memory_order_acq_rel) == 1 ? fd_ : -1; }

  // The work that wants the descriptor: the listing, each block of names handed out
  // and each folder found in it, until it has been opened. True for the last.
  void want(std::uint32_t count) noexcept { wanted_.fetch_add(count, std::memory_order_relaxed); }
  bool unwant() noexcept { return wanted_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

  // The counts, added to from any thread.
  void add(const FolderTotals& totals) noexcept {
    lock_.lock();
    totals_.add(totals);
    lock_.unlock();
  }
  // Read once the record is done, when nothing adds to it any more.
  const FolderTotals& totals() const noexcept { return totals_; }

  // The key of an event of this folder's entry `entry_index`, in walk order.
  OrderKey key(std::uint64_t entry_index, EntryEvent event) const {
    OrderKey key(depth_ + 2);
    std::size_t at = depth_ + 1;
    key[at] = event_step(entry_index, event);
    for (const FolderRecord* node = this; node != nullptr; node = node->parent_) {
      key[--at] = event_step(node->index_, EntryEvent::Inside);
    }
    return key;
  }

  // The path as the walk spells it: the root as given, then "/name" per level
  // (one separator after a root that ends in '/').
  std::string path() const {
    std::vector<const FolderRecord*> chain;
    std::size_t length = 0;
    for (const FolderRecord* node = this; node != nullptr; node = node->parent_) {
      chain.push_back(node);
      length += node->name_.size() + 1;
    }
    std::string out;
    out.reserve(length);
    out = chain.back()->name_;
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) append_component(out, (*it)->name_);
    return out;
  }

  static void append_component(std::string& dir, std::string_view name) {
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    dir.append(name);
  }

 private:
  ~FolderRecord() = default;  // through release() only

  FolderRecord* const parent_ = nullptr;  // holds a reference; null for the root
  const std::uint64_t id_ = 0;
  const std::uint32_t depth_ = 0;
  const std::uint64_t index_ = 0;
  const std::string name_;  // the last component; for the root, its path as given
  const dev_t dev_;         // as the listing's status read saw it, to tell it when reopened
  const ino_t ino_;
  std::atomic<std::uint32_t> refs_{1};
  std::atomic<std::uint32_t> pending_{1};
  std::atomic<std::uint32_t> wanted_{1};
  std::atomic<std::uint32_t> fd_users_{0};
  std::atomic<bool> held_{false};
  int fd_ = -1;  // valid while fd_users_ is not zero
  SpinLock lock_;
  FolderTotals totals_;  // [lock_]
};

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_FOLDER_RECORD_H_
