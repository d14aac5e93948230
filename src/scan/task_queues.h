// How the scan's participants share work: a deque per participant under a mutex of
// its own (the newest task for its owner, the oldest for thieves), and one futex
// word that sleepers wait on, bumped whenever work worth sharing is pushed.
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
#include "scan/scan_tree.h"

namespace dirtally::scan::detail {

// The most participants one scan takes; any more return at once.
inline constexpr std::size_t kMaxParticipants = 256;

struct Task {
  DirNode* node = nullptr;          // holds a reference
  std::unique_ptr<char[]> names;    // null: open and list `node`; else a block of its names
  std::size_t names_len = 0;
  std::uint64_t first_index = 0;    // the entry index of the block's first name
};

struct alignas(64) TaskQueue {
  std::mutex mu;
  std::deque<Task> tasks;                // [mu] newest at the back
  std::atomic<std::size_t> size{0};      // tasks.size(), for thieves to skip empty queues
};

class TaskQueues {
 public:
  // `wants_participant`: called when work is shared and nobody sleeps to take it.
  explicit TaskQueues(std::function<void()> wants_participant) : wants_participant_(std::move(wants_participant)) {}
  TaskQueues(const TaskQueues&) = delete;
  TaskQueues& operator=(const TaskQueues&) = delete;
  ~TaskQueues() {
    drop_all();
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
      own.tasks.push_back(std::move(task));
      size = own.tasks.size();
      own.size.store(size, std::memory_order_relaxed);
    }
    if (share || size >= 2) share_work();
  }

  // Directories to open, the first on top: their pusher goes on in walk order.
  void push_dirs(TaskQueue& own, const std::vector<DirNode*>& dirs) {
    std::size_t size;
    {
      std::lock_guard lock(own.mu);
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) own.tasks.push_back(Task{*it, nullptr, 0, 0});
      size = own.tasks.size();
      own.size.store(size, std::memory_order_relaxed);
    }
    if (size >= 2) share_work();
  }

  // The newest of its own, else the oldest of another's, looking first where the
  // last theft succeeded.
  bool take(TaskQueue& own, std::size_t own_id, std::size_t& next_victim, Task& task) {
    if (own.size.load(std::memory_order_relaxed) != 0) {
      std::lock_guard lock(own.mu);
      if (!own.tasks.empty()) {
        task = std::move(own.tasks.back());
        own.tasks.pop_back();
        own.size.store(own.tasks.size(), std::memory_order_relaxed);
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
      task = std::move(victim->tasks.front());
      victim->tasks.pop_front();
      victim->size.store(victim->tasks.size(), std::memory_order_relaxed);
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

  // Releases every queued task's directory.
  void drop_all() noexcept {
    const std::size_t count = joined();
    for (std::size_t i = 0; i < count; ++i) {
      TaskQueue* queue = queues_[i].load(std::memory_order_acquire);
      if (queue == nullptr) continue;
      std::lock_guard lock(queue->mu);
      for (Task& task : queue->tasks) release(task.node);
      queue->tasks.clear();
      queue->size.store(0, std::memory_order_relaxed);
    }
  }

 private:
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
