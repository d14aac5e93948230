#include "binding/runtime_slot.h"

#include <exception>
#include <mutex>
#include <string>

#include "binding/fatal.h"

namespace dirtally::binding {

RuntimeSlot& runtime_slot() {
  static RuntimeSlot* slot = new RuntimeSlot;
  return *slot;
}

void ensure_runtime() {
  RuntimeSlot& slot = runtime_slot();
  std::unique_lock<std::shared_mutex> hold(slot.lock);
  if (slot.runtime != nullptr) return;
  try {
    slot.runtime = runtime::TaskRuntime::start_default().release();
  } catch (const std::exception& e) {
    fatal(std::string("creating the task runtime failed: ") + e.what());
  } catch (...) {
    fatal("creating the task runtime failed");
  }
}

}  // namespace dirtally::binding
