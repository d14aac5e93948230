#include "runtime/task_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/allocator_arenas.h"
#include "runtime/usable_cpus.h"

namespace dirtally::runtime {

using detail::ContinuationState;
using detail::TaskState;

namespace {

// Exhausted memory is no panic: nothing could be relied on to report it, so the
// process ends. The line is a literal, written without allocating, and once: other
// workers that run out meanwhile wait for the abort.
[[noreturn]] void out_of_memory() noexcept {
  static std::atomic_flag reported = ATOMIC_FLAG_INIT;
  if (reported.test_and_set()) {
    for (;;) ::pause();
  }
  static constexpr char kLine[] = "dirtally: fatal error: out of memory on a task runtime worker\n";
  const char* next = kLine;
  std::size_t left = sizeof kLine - 1;
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  std::abort();
}

}  // namespace

void JoinHandle::reset() noexcept {
  if (state_ != nullptr) std::exchange(state_, nullptr)->release();
}

TaskRuntime::TaskRuntime(unsigned workers, Growth growth) : growth_(growth) {
  const unsigned wanted = std::max(workers, 1u);
  share_arenas_under_address_limit();
  try {
    for (unsigned i = 0; i < wanted; ++i) {
      try {
        std::thread([this] { work(false); }).detach();
      } catch (const std::system_error&) {
        // The system lets no more threads start (a process limit, no address space
        // for a stack): run with the ones that did, if any did.
        if (i == 0) throw;
        break;
      }
      // Counted after it starts: a worker cannot leave before stopping_ is set,
      // and only shutdown_nowait sets it.
      std::lock_guard<std::mutex> lock(mu_);
      workers_ = ++live_workers_;
    }
    if (growth_.most_workers > workers_) {
      std::thread([this] { watch(); }).detach();
      std::lock_guard<std::mutex> lock(mu_);
      ++live_workers_;
    }
  } catch (...) {
    // The started workers hold `this`; they must be gone before it is.
    stop_and_wait();
    throw;
  }
}

std::unique_ptr<TaskRuntime> TaskRuntime::start_default(Growth growth) {
  return std::make_unique<TaskRuntime>(default_workers(), growth);
}

unsigned TaskRuntime::default_workers() noexcept { return usable_cpus(); }

TaskRuntime::~TaskRuntime() { stop_and_wait(); }

void TaskRuntime::stop_and_wait() noexcept {
  shutdown_nowait();
  std::unique_lock<std::mutex> lock(mu_);
  all_left_.wait(lock, [this] { return live_workers_ == 0; });
}

void TaskRuntime::shutdown_nowait() noexcept {
  TaskState* queued = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    queued = std::exchange(head_, nullptr);
    tail_ = nullptr;
  }
  ready_.notify_all();
  watching_.notify_all();
  // The detached queue is ours alone now: nothing else links to these tasks.
  while (queued != nullptr) {
    TaskState* next = std::exchange(queued->next_, nullptr);
    cancel(queued);
    queued = next;
  }
}

void TaskRuntime::work(bool added) noexcept {
  // Touches this thread's exception state now, while memory is there: where libstdc++
  // is linked into the addon, that state is TLS that glibc allocates on first use.
  // (The store is volatile because the function is pure, and the call would go.)
  [[maybe_unused]] volatile int uncaught = std::uncaught_exceptions();
  for (;;) {
    TaskState* task = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_workers_;
      const auto ready = [this] { return stopping_ || head_ != nullptr; };
      const bool woken = added ? ready_.wait_until(lock, patience_from_now(), ready) : (ready_.wait(lock, ready), true);
      --idle_workers_;
      if (!woken) {
        // Idle for as long as a task may wait: not needed any more.
        if (--live_workers_ == 0) all_left_.notify_all();
        return;
      }
      // Once stopping, the queue is empty and stays so; nothing is left behind.
      if (stopping_) {
        // Notified under the lock: once it is released, the destructor may free
        // the condition variable, and this thread touches the runtime no more.
        if (--live_workers_ == 0) all_left_.notify_all();
        return;
      }
      task = head_;
      head_ = std::exchange(task->next_, nullptr);
      if (head_ == nullptr) tail_ = nullptr;
      // Tasks left waiting and no one idle: the watcher of growth looks.
      if (head_ != nullptr && idle_workers_ == 0 && growth_.most_workers > workers_) watching_.notify_one();
    }
    // A continuation freed by the task runs next, here: no other worker is woken.
    while (task != nullptr) task = run(task);
  }
}

// Timed waits count on the system clock: libstdc++ waits for a steady one through
// pthread_cond_clockwait, which glibc has only from 2.30, newer than the prebuilt
// objects may ask for. A clock set forward or back only makes one patience shorter
// or longer.
std::chrono::system_clock::time_point TaskRuntime::patience_from_now() const noexcept {
  return std::chrono::system_clock::now() + growth_.patience;
}

void TaskRuntime::watch() noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Asleep while there is a worker for every task; woken when a task is queued
    // with none idle.
    watching_.wait(lock, [this] { return stopping_ || (head_ != nullptr && idle_workers_ == 0); });
    const TaskState* head_seen = head_;
    if (!stopping_) watching_.wait_until(lock, patience_from_now(), [this] { return stopping_; });
    if (stopping_) {
      if (--live_workers_ == 0) all_left_.notify_all();
      return;
    }
    // The same task at the head of the queue as a patience ago, and nobody idle to
    // take it: every worker is held. One more for each task waiting, within the bound.
    unsigned wanted = 0;
    if (head_ != nullptr && head_ == head_seen && idle_workers_ == 0) {
      for (const TaskState* t = head_; t != nullptr && wanted + live_workers_ - 1 < growth_.most_workers; t = t->next_) {
        ++wanted;
      }
    }
    if (wanted == 0) continue;
    lock.unlock();
    add_workers(wanted);
    lock.lock();
  }
}

void TaskRuntime::add_workers(unsigned count) noexcept {
  for (unsigned i = 0; i < count; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      // Counted first: the worker may leave before this thread runs again.
      ++live_workers_;
    }
    try {
      std::thread([this] { work(true); }).detach();
    } catch (...) {
      // No thread can start now: the next look tries again.
      std::lock_guard<std::mutex> lock(mu_);
      if (--live_workers_ == 0) all_left_.notify_all();
      return;
    }
  }
}

TaskState* TaskRuntime::run(TaskState* task) noexcept {
  TaskEnd end = TaskEnd::finished();
  try {
    task->invoke();
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const char* text) {
    end = TaskEnd::panicked(PanicPayload(text));
  } catch (...) {
    end = TaskEnd::panicked(PanicPayload());
  }
  task->drop();
  return finish(task, std::move(end));
}

void TaskRuntime::submit(TaskState* task) noexcept {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued = enqueue_locked(task);
  }
  if (queued) {
    ready_.notify_one();
  } else {
    cancel(task);
  }
}

void TaskRuntime::await(TaskState* awaited, ContinuationState* continuation) noexcept {
  assert(awaited != nullptr && "spawn_after needs a handle that was not moved from");
  bool queued = false;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!awaited->ended_) {
      // Only one handle exists per task and spawn_after consumes it, so the slot is free.
      assert(awaited->waiter_ == nullptr);
      awaited->waiter_ = continuation;  // finish() or cancel() queues or cancels it
    } else {
      continuation->awaited_end_ = std::move(awaited->end_);
      queued = enqueue_locked(continuation);
      refused = !queued;
    }
  }
  if (queued) ready_.notify_one();
  if (refused) cancel(continuation);
}

ContinuationState* TaskRuntime::finish(TaskState* task, TaskEnd end) noexcept {
  ContinuationState* refused = nullptr;
  ContinuationState* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task->ended_ = true;
    ContinuationState* waiter = std::exchange(task->waiter_, nullptr);
    if (waiter == nullptr || stopping_) {
      // Kept for a continuation yet to come; after shutdown none starts, and the
      // waiter, if any, is cancelled below.
      task->end_ = std::move(end);
      refused = waiter;
    } else {
      // Taken under the lock, as a worker takes a queued task: from here it has
      // started, and shutdown no longer cancels it.
      waiter->awaited_end_ = std::move(end);
      next = waiter;
    }
  }
  if (refused != nullptr) cancel(refused);
  task->release();
  return next;
}

void TaskRuntime::cancel(TaskState* task) noexcept {
  // A loop, not recursion: a chain of continuations may be long.
  while (task != nullptr) {
    // Outside the lock: the callable's destructor may itself call into the runtime.
    task->drop();
    ContinuationState* waiter = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      task->ended_ = true;
      task->end_ = TaskEnd::cancelled();
      waiter = std::exchange(task->waiter_, nullptr);
    }
    task->release();
    task = waiter;
  }
}

bool TaskRuntime::enqueue_locked(TaskState* task) noexcept {
  if (stopping_) return false;
  if (tail_ == nullptr) {
    head_ = task;
  } else {
    tail_->next_ = task;
  }
  tail_ = task;
  // With no worker idle, the watcher of growth starts counting its patience.
  if (idle_workers_ == 0 && growth_.most_workers > workers_) watching_.notify_one();
  return true;
}

}  // namespace dirtally::runtime
