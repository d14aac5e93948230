// The task runtime: a fixed pool of worker threads fed by one FIFO queue. Tasks are
// coarse (a whole directory walk each), so one mutex guarding everything is enough.
// Every public operation may be called from any thread at any time.
//
// A continuation runs on the worker that ended the task it awaits, right after it:
// handing it to another worker would cost a wake-up and a context switch for what is
// usually a few instructions (a panic watcher that finds no panic).
//
// Shutdown: after shutdown_nowait no task starts. A task that was queued, is spawned
// later, or is a continuation whose awaited task ends later, ends Cancelled instead:
// its callable is destroyed without being called, on the thread that cancels it,
// and every continuation awaiting it is cancelled the same way, down the whole
// chain. So a continuation never runs with TaskEnd::Kind::Cancelled from this
// runtime; the destruction of its callable is how its owner hears of the cancellation.
// Tasks already running, and a continuation its worker has taken on, are not waited
// for; when one ends, its continuation is cancelled on that worker.
//
// Callables are destroyed on whichever thread ends the task: a worker, a spawner
// after shutdown, or the thread calling shutdown_nowait, an atexit handler included.
//
// Growth, when asked for: a task that waits in the queue for `patience` while every
// worker is busy gets a worker of its own, up to `most_workers` in all; such a worker
// leaves once it has been idle for as long. So workers held by calls into the kernel
// that never return (a stuck network mount) do not hold up the tasks after them.
#ifndef DIRTALLY_RUNTIME_TASK_RUNTIME_H_
#define DIRTALLY_RUNTIME_TASK_RUNTIME_H_

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>

#include "runtime/join_handle.h"
#include "runtime/task_state.h"

namespace dirtally::runtime {

// A move-only callable `void()` is enough; it is moved into the task's state.
template <typename F>
concept TaskCallable = std::constructible_from<std::decay_t<F>, F> &&
                       std::invocable<std::decay_t<F>&>;

// A move-only callable `void(TaskEnd)`.
template <typename F>
concept ContinuationCallable = std::constructible_from<std::decay_t<F>, F> &&
                               std::invocable<std::decay_t<F>&, TaskEnd>;

struct Growth {
  unsigned most_workers = 0;  // 0, or no more than the workers: no growth
  std::chrono::milliseconds patience{250};
};

class TaskRuntime {
 public:
  // Starts `workers` threads (0 counts as 1), or as many of them as the system lets
  // start: a thread that cannot start (std::system_error) ends the starting, and the
  // runtime runs with the ones before it. If not even one starts, std::system_error
  // propagates; so does std::bad_alloc, after the started ones have been stopped
  // and waited for. With `growth`, a watcher thread starts too.
  explicit TaskRuntime(unsigned workers, Growth growth = {});

  // One worker per CPU the process may use (usable_cpus.h: its affinity mask,
  // capped by its cgroup CPU limit), or as many as can start. Lets std::system_error
  // (no thread at all) or std::bad_alloc propagate for the caller to report;
  // production heap-allocates it this way and leaks it on purpose, so that workers
  // outlive every static destructor.
  static std::unique_ptr<TaskRuntime> start_default(Growth growth = {});
  static unsigned default_workers() noexcept;

  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Shuts down, then waits until every worker has left, so it waits for running
  // tasks to return. Must not be called from a worker thread, which would wait for
  // itself.
  ~TaskRuntime();

  // The workers that started, however many were asked for.
  unsigned worker_count() const noexcept { return workers_; }
  // The most workers there may be at once, those added by growth included.
  unsigned most_workers() const noexcept { return std::max(workers_, growth_.most_workers); }

  // Queues `fn` to run on a worker. An exception leaving it is a panic: the task
  // ends Panicked, with the text as payload when it threw a C string, and the
  // exception itself is destroyed there; but std::bad_alloc, there or in a
  // continuation, ends the process after a line on standard error. Throws only
  // std::bad_alloc, before anything is queued.
  template <TaskCallable F>
  JoinHandle spawn(F&& fn) {
    auto* task = new detail::TaskBody<std::decay_t<F>>(std::forward<F>(fn));
    JoinHandle handle(task);
    submit(task);
    return handle;
  }

  // Runs `fn` as a task of its own once the awaited task has ended, handing it how
  // that task ended (its panic payload moved in). Waiting holds no worker: the
  // continuation sits on the awaited task's state until then, and the worker that
  // ends that task runs it next, itself, before taking anything from the queue; if
  // that task has already ended, the continuation is queued at once. `awaited` must
  // come from this runtime and must not be empty. The result is the continuation's
  // own handle, usually dropped.
  // Throws only std::bad_alloc, in which case `awaited` is dropped (detached).
  template <ContinuationCallable F>
  JoinHandle spawn_after(JoinHandle awaited, F&& fn) {
    auto* continuation = new detail::ContinuationBody<std::decay_t<F>>(std::forward<F>(fn));
    JoinHandle handle(continuation);
    await(awaited.state_, continuation);
    return handle;
  }

  // Stops taking tasks, cancels the queued ones and tells the workers to stop,
  // without waiting for running tasks. Safe from any thread, more than once, and
  // from an atexit handler: it touches only the runtime and the tasks it cancels.
  void shutdown_nowait() noexcept;

 private:
  // `added`: a worker started by growth, which leaves once idle for the patience.
  void work(bool added) noexcept;
  // The watcher of growth: looks at the queue every `patience`.
  void watch() noexcept;
  std::chrono::system_clock::time_point patience_from_now() const noexcept;
  // Starts up to `count` added workers. [mu not held]
  void add_workers(unsigned count) noexcept;
  // Runs a task taken from the queue or handed on by finish(); returns the
  // continuation to run next on this worker, or null.
  detail::TaskState* run(detail::TaskState* task) noexcept;
  void stop_and_wait() noexcept;
  void submit(detail::TaskState* task) noexcept;
  void await(detail::TaskState* awaited, detail::ContinuationState* continuation) noexcept;
  // Ends a task that ran, and hands back its continuation when it may start now.
  detail::ContinuationState* finish(detail::TaskState* task, TaskEnd end) noexcept;
  void cancel(detail::TaskState* task) noexcept;
  // Queues a task unless the runtime is stopping; false means the caller cancels it.
  bool enqueue_locked(detail::TaskState* task) noexcept;

  // Workers are detached and counted rather than joined: a leaked runtime's workers
  // then leave no unjoined thread behind, and the destructor needs no thread objects.
  unsigned workers_ = 0;                 // the workers started; final once constructed
  const Growth growth_;
  std::mutex mu_;
  std::condition_variable ready_;        // a task was queued, or the runtime is stopping
  std::condition_variable all_left_;     // the last worker has left
  bool stopping_ = false;                // [mu]
  unsigned live_workers_ = 0;            // [mu] the watcher included
  unsigned idle_workers_ = 0;            // [mu] workers waiting for a task
  std::condition_variable watching_;     // the runtime is stopping (the watcher's wait)
  detail::TaskState* head_ = nullptr;    // [mu] the queue, linked through TaskState::next_
  detail::TaskState* tail_ = nullptr;    // [mu]
};

}  // namespace dirtally::runtime

#endif  // DIRTALLY_RUNTIME_TASK_RUNTIME_H_
