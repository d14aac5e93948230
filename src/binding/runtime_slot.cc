/*
 * Fills, empties and lends out the process's one task runtime. Both ensure calls end in
 * fill_locked under the exclusive lock, so two threads can't each start a runtime. take_out nulls
 * the pointer but leaves ever_filled_ set; after that ensure_runtime would make a new runtime,
 * while ensure_runtime_made_once would not.
 */
#include "binding/runtime_slot.h"

#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "binding/binding_text.h"
#include "binding/fatal.h"

namespace dirtally::binding {

RuntimeSlot& runtime_slot() {
  static RuntimeSlot* slot = new RuntimeSlot;
  return *slot;
}

std::optional<ErrorValue> RuntimeSlot::ensure_runtime() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (runtime_ != nullptr) return std::nullopt;
  return fill_locked();
}

std::optional<ErrorValue> RuntimeSlot::ensure_runtime_made_once() {
  {
    std::shared_lock<std::shared_mutex> hold(lock_);
    if (ever_filled_) return std::nullopt;
  }
  std::unique_lock<std::shared_mutex> hold(lock_);
  // Checked again because another thread may have filled the slot between the release of the
  // shared lock and this exclusive one.
  if (ever_filled_) return std::nullopt;
  return fill_locked();
}

runtime::TaskRuntime* RuntimeSlot::take_out() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  return std::exchange(runtime_, nullptr);
}

std::optional<ErrorValue> RuntimeSlot::fill_locked() {
  try {
    runtime_ = runtime::TaskRuntime::start_default(growth_).release();
  } catch (const std::system_error& e) {
    // No worker thread could start (a process limit, no address space for a
    // stack): the module cannot work here, yet the process can go on.
    return ErrorValue(Status::GenericFailure, std::string(kStartRuntimeFailed) + e.what());
  } catch (const std::exception& e) {
    fatal(std::string(kCreateRuntimeFailed) + ": " + e.what());
  } catch (...) {
    fatal(kCreateRuntimeFailed);
  }
  // Reached only on success, so after a failed thread start a later call tries again.
  ever_filled_ = true;
  return std::nullopt;
}

runtime::TaskRuntime& RuntimeSlot::runtime_for_spawning() {
  if (runtime_ == nullptr) fatal(kRuntimeUnreachable);
  return *runtime_;
}

}  // namespace dirtally::binding
