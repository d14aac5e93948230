// The process-wide holder of the task runtime, behind a reader/writer lock: held
// exclusively to create the runtime and to take it out at exit, shared to spawn.
#ifndef DIRTALLY_BINDING_RUNTIME_SLOT_H_
#define DIRTALLY_BINDING_RUNTIME_SLOT_H_

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "folder_size/error_value.h"
#include "runtime/task_runtime.h"

namespace dirtally::binding {

class RuntimeSlot {
 public:
  RuntimeSlot() = default;
  RuntimeSlot(const RuntimeSlot&) = delete;
  RuntimeSlot& operator=(const RuntimeSlot&) = delete;

  // Growth for the runtime this slot makes (task_runtime.h): set by an addon's entry
  // before its registration makes the runtime; none by default.
  void grow_by(runtime::Growth growth) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    growth_ = growth;
  }

  // Creates the runtime if the slot is empty. When not even one worker thread can
  // start, the result is the error value to throw; any other failure is fatal.
  std::optional<ErrorValue> ensure_runtime();

  // The same for a call, but only while no runtime was ever made (its registration
  // could start no thread): a slot emptied at exit stays empty.
  std::optional<ErrorValue> ensure_runtime_made_once();

  // TaskRuntime::spawn and spawn_after, each under the shared lock. An empty slot
  // is fatal.
  template <runtime::TaskCallable F>
  runtime::JoinHandle spawn(F&& fn) {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return runtime_for_spawning().spawn(std::forward<F>(fn));
  }
  template <runtime::ContinuationCallable F>
  runtime::JoinHandle spawn_after(runtime::JoinHandle awaited, F&& fn) {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return runtime_for_spawning().spawn_after(std::move(awaited), std::forward<F>(fn));
  }

  // For a worker thread that spreads a call's work: spawns `fn`, and `watcher` after
  // it, under one hold of the shared lock. False, both callables dropped, once the slot
  // was emptied at exit.
  template <runtime::TaskCallable F, runtime::ContinuationCallable G>
  bool spawn_watched_if_running(F&& fn, G&& watcher) {
    std::shared_lock<std::shared_mutex> hold(lock_);
    if (runtime_ == nullptr) return false;
    (void)runtime_->spawn_after(runtime_->spawn(std::forward<F>(fn)), std::forward<G>(watcher));
    return true;
  }

  // The runtime's worker threads, so a call can spread its work over all of them.
  // An empty slot is fatal.
  unsigned worker_count() {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return runtime_for_spawning().worker_count();
  }

  // Empties the slot and hands over the runtime, or null when it held none. For the
  // exit handler, which shuts the runtime down after the lock is released.
  runtime::TaskRuntime* take_out();

 private:
  // [lock_ held exclusively]
  std::optional<ErrorValue> fill_locked();
  // [lock_ held]
  runtime::TaskRuntime& runtime_for_spawning();

  std::shared_mutex lock_;
  // Never deleted: worker threads may still run when the process exits, so the
  // runtime is leaked on purpose once made.
  runtime::TaskRuntime* runtime_ = nullptr;  // [lock_]
  bool ever_filled_ = false;                 // [lock_] a runtime was made at least once
  runtime::Growth growth_;                   // [lock_]
};

// Made on first use and never destroyed, so no exit-time destructor races a
// thread that still spawns.
RuntimeSlot& runtime_slot();

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_RUNTIME_SLOT_H_
