// The process-wide holder of the task runtime, behind a reader/writer lock: held
// exclusively to create the runtime and to take it out at exit, shared to spawn.
#ifndef DIRTALLY_BINDING_RUNTIME_SLOT_H_
#define DIRTALLY_BINDING_RUNTIME_SLOT_H_

#include <optional>
#include <shared_mutex>

#include "folder_size/error_value.h"
#include "runtime/task_runtime.h"

namespace dirtally::binding {

struct RuntimeSlot {
  std::shared_mutex lock;
  // Never deleted: worker threads may still run when the process exits, so the
  // runtime is leaked on purpose once made.
  runtime::TaskRuntime* runtime = nullptr;  // [lock]
  bool ever_filled = false;                 // [lock] a runtime was made at least once
};

// Made on first use and never destroyed, so no exit-time destructor races a
// thread that still spawns.
RuntimeSlot& runtime_slot();

// Creates the runtime if the slot is empty. When not even one worker thread can
// start, the result is the error value to throw; any other failure is fatal.
std::optional<ErrorValue> ensure_runtime();

// The same for a call, but only while no runtime was ever made (its registration
// could start no thread): a slot emptied at exit stays empty.
std::optional<ErrorValue> ensure_runtime_made_once();

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_RUNTIME_SLOT_H_
