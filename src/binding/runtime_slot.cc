#include "binding/runtime_slot.h"

#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "binding/fatal.h"

namespace dirtally::binding {
namespace {

std::optional<ErrorValue> fill_locked(RuntimeSlot& slot) {
  try {
    slot.runtime = runtime::TaskRuntime::start_default().release();
  } catch (const std::system_error& e) {
    // No worker thread could start (a process limit, no address space for a
    // stack): the module cannot work here, yet the process can go on.
    return ErrorValue(Status::GenericFailure, std::string("Failed to start the task runtime: ") + e.what());
  } catch (const std::exception& e) {
    fatal(std::string("creating the task runtime failed: ") + e.what());
  } catch (...) {
    fatal("creating the task runtime failed");
  }
  slot.ever_filled = true;
  return std::nullopt;
}

}  // namespace

RuntimeSlot& runtime_slot() {
  static RuntimeSlot* slot = new RuntimeSlot;
  return *slot;
}

std::optional<ErrorValue> ensure_runtime() {
  RuntimeSlot& slot = runtime_slot();
  std::unique_lock<std::shared_mutex> hold(slot.lock);
  if (slot.runtime != nullptr) return std::nullopt;
  return fill_locked(slot);
}

std::optional<ErrorValue> ensure_runtime_made_once() {
  RuntimeSlot& slot = runtime_slot();
  {
    std::shared_lock<std::shared_mutex> hold(slot.lock);
    if (slot.ever_filled) return std::nullopt;
  }
  std::unique_lock<std::shared_mutex> hold(slot.lock);
  if (slot.ever_filled) return std::nullopt;
  return fill_locked(slot);
}

}  // namespace dirtally::binding
