// How the scan's participants share work: a deque per participant under a mutex of
// its own (the newest task for its owner, the oldest for thieves), and one futex
// word that sleepers wait on, bumped whenever work worth sharing is pushed.
//
// The folders one block of a listing finds are one task, a batch, that everyone
// takes folders from in listing order, its owner and thieves alike: so folders are
// started, and mostly done, in the order a consumer that prints in walk order wants.
#ifndef DIRTALLY_SCAN_TASK_QUEUES_H_
#define DIRTALLY_SCAN_TASK_QUEUES_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "scan/futex_word.h"
#include "scan/folder_record.h"

namespace dirtally::scan::detail {

// The most participants one scan takes; any more return at once.
inline constexpr std::size_t kMaxParticipants = 256;

// Open and list one folder, or stat one block of a folder's names. Either is part of
// the folder's pending work, which keeps it alive.
struct Task {
  FolderRecord* folder = nullptr;
  std::unique_ptr<char[]> names;    // null: open and list `folder`; else a block of its names
  std::size_t names_len = 0;
  std::uint64_t first_index = 0;    // the entry index of the block's first name
};

// Folders to open, taken first to last.
struct QueuedTask {
  Task task;                             // when `batch` is empty
  std::vector<FolderRecord*> batch;
  std::size_t next = 0;                  // the batch's next folder
};

struct alignas(64) TaskQueue {
  std::mutex mu;
  std::deque<QueuedTask> tasks;          // [mu] newest at the back
  std::atomic<std::size_t> size{0};      // tasks.size(), for thieves to skip empty queues
};

class TaskQueues {
 public:
  // `wants_participant`: called when work is shared and nobody sleeps to take it.
  explicit TaskQueues(std::function<void()> wants_participant) : wants_participant_(std::move(wants_participant)) {}
  TaskQueues(const TaskQueues&) = delete;
  TaskQueues& operator=(const TaskQueues&) = delete;
  // Every task has run by the time the scan is over, abandoned or not: none is left.
  ~TaskQueues() {
    for (auto& queue : queues_) delete queue.load(std::memory_order_relaxed);
  }

  // A queue of its own for a new participant, numbered `id`; null past the limit.
  TaskQueue* join(std::size_t& id) {
    id = count_.fetch_add(1, std::memory_order_acq_rel);
    if (id >= kMaxParticipants) return nullptr;
    auto* queue = new TaskQueue;
    queues_[id].store(queue, std::memory_order_release);
    return queue;
  }

  // `share`: wake sleepers even for one task (its pusher is busy elsewhere).
  void push(TaskQueue& own, Task task, bool share) {
    std::size_t size;
    {
      std::lock_guard lock(own.mu);
      own.tasks.push_back(QueuedTask{std::move(task), {}, 0});
      size = own.tasks.size();
      own.size.store(size, std::memory_order_relaxed);
    }
    if (share || size >= 2) share_work();
  }

  // Folders to open, as one batch (emptied): worth sharing when it holds two or more.
  void push_batch(TaskQueue& own, std::vector<FolderRecord*>& folders) {
    const bool share = folders.size() >= 2;
    {
      std::lock_guard lock(own.mu);
      own.tasks.push_back(QueuedTask{Task{}, std::move(folders), 0});
      own.size.store(own.tasks.size(), std::memory_order_relaxed);
    }
    folders.clear();
    if (share) share_work();
  }

  // The newest of its own, else the oldest of another's, looking first where the
  // last theft succeeded.
  bool take(TaskQueue& own, std::size_t own_id, std::size_t& next_victim, Task& task) {
    if (own.size.load(std::memory_order_relaxed) != 0) {
      std::lock_guard lock(own.mu);
      if (!own.tasks.empty()) {
        take_from(own, own.tasks.size() - 1, task);
        return true;
      }
    }
    const std::size_t count = joined();
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t victim_id = (next_victim + k) % count;
      if (victim_id == own_id) continue;
      TaskQueue* victim = queues_[victim_id].load(std::memory_order_acquire);
      if (victim == nullptr || victim->size.load(std::memory_order_relaxed) == 0) continue;
      std::lock_guard lock(victim->mu);
      if (victim->tasks.empty()) continue;
      take_from(*victim, 0, task);
      next_victim = victim_id;
      return true;
    }
    return false;
  }

  // Sleeping: read the epoch, count oneself a sleeper, look once more with
  // any_queued (work pushed before the epoch was read is seen there; work pushed
  // after it changes the epoch, so the wait returns at once), then wait.
  std::uint32_t epoch() const noexcept { return epoch_.load(std::memory_order_seq_cst); }
  void add_sleeper() noexcept { sleepers_.fetch_add(1, std::memory_order_seq_cst); }
  void remove_sleeper() noexcept { sleepers_.fetch_sub(1, std::memory_order_seq_cst); }
  bool any_queued() const noexcept {
    const std::size_t count = joined();
    for (std::size_t i = 0; i < count; ++i) {
      const TaskQueue* queue = queues_[i].load(std::memory_order_acquire);
      if (queue != nullptr && queue->size.load(std::memory_order_seq_cst) != 0) return true;
    }
    return false;
  }
  void wait(std::uint32_t seen) noexcept { wait_while_equal(epoch_, seen); }

  void wake_all() noexcept {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    wake_all_waiters(epoch_);
  }

 private:
  // The task at `at` (the back or the front), or its batch's next folder. [queue.mu]
  static void take_from(TaskQueue& queue, std::size_t at, Task& task) {
    QueuedTask& queued = queue.tasks[at];
    if (queued.batch.empty()) {
      task = std::move(queued.task);
    } else {
      task = Task{queued.batch[queued.next++], nullptr, 0, 0};
      if (queued.next < queued.batch.size()) return;
    }
    if (at == 0) {
      queue.tasks.pop_front();
    } else {
      queue.tasks.pop_back();
    }
    queue.size.store(queue.tasks.size(), std::memory_order_relaxed);
  }

  std::size_t joined() const noexcept { return std::min(count_.load(std::memory_order_acquire), kMaxParticipants); }

  // One queued task is usually the pusher's own next one: waking a thief for it
  // would only move the work and cost a reopen. Two or more are worth sharing.
  void share_work() noexcept {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
      wake_all_waiters(epoch_);
    } else if (wants_participant_) {
      wants_participant_();
    }
  }

  const std::function<void()> wants_participant_;
  std::array<std::atomic<TaskQueue*>, kMaxParticipants> queues_{};  // owned; null until made
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_TASK_QUEUES_H_
