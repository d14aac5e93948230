// One task's shared state, which its join handle points at. The callable lives
// inside the state, so a task costs one allocation; the runtime threads states on its
// queue and on each other's waiter slot through links in the state, with no node of
// its own.
#ifndef DIRTALLY_RUNTIME_TASK_STATE_H_
#define DIRTALLY_RUNTIME_TASK_STATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "runtime/join_handle.h"

namespace dirtally::runtime {
namespace detail {

class ContinuationState;

// Owned by reference count: one reference for the join handle, one for the runtime
// until the task has ended. Fields marked [mu] are guarded by the runtime's mutex;
// the callable is touched only by whoever holds the runtime's reference.
class TaskState {
 public:
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;

  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  TaskState() noexcept = default;
  virtual ~TaskState() = default;

 private:
  friend class dirtally::runtime::TaskRuntime;

  // Calls the callable once; may throw, which the runtime catches as a panic.
  virtual void invoke() = 0;
  // Destroys the callable, run or not, so what it holds is freed when the task ends
  // rather than when the last handle goes.
  virtual void drop() noexcept = 0;

  std::atomic<std::uint32_t> refs_{2};
  bool ended_ = false;                    // [mu]
  TaskEnd end_;                           // [mu] how it ended, until a continuation takes it
  ContinuationState* waiter_ = nullptr;   // [mu] holds the waiter's runtime reference
  TaskState* next_ = nullptr;             // [mu] the next task in the runtime's queue
};

// A task that starts only once another has ended, and receives how it ended.
class ContinuationState : public TaskState {
 protected:
  TaskEnd take_awaited_end() noexcept { return std::move(awaited_end_); }

 private:
  friend class dirtally::runtime::TaskRuntime;
  TaskEnd awaited_end_;  // set under [mu] before the continuation is queued
};

template <typename F>
class TaskBody final : public TaskState {
 public:
  template <typename G>
  explicit TaskBody(G&& fn) : fn_(std::in_place, std::forward<G>(fn)) {}

 private:
  void invoke() override { std::invoke(*fn_); }
  void drop() noexcept override { fn_.reset(); }

  std::optional<F> fn_;
};

template <typename F>
class ContinuationBody final : public ContinuationState {
 public:
  template <typename G>
  explicit ContinuationBody(G&& fn) : fn_(std::in_place, std::forward<G>(fn)) {}

 private:
  void invoke() override { std::invoke(*fn_, take_awaited_end()); }
  void drop() noexcept override { fn_.reset(); }

  std::optional<F> fn_;
};

}  // namespace detail
}  // namespace dirtally::runtime

#endif  // DIRTALLY_RUNTIME_TASK_STATE_H_
