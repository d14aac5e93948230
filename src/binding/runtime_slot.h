// The process-wide holder of the task runtime, behind a reader/writer lock: held
// exclusively to create the runtime and to take it out at exit, shared to spawn.
#ifndef DIRTALLY_BINDING_RUNTIME_SLOT_H_
#define DIRTALLY_BINDING_RUNTIME_SLOT_H_

#include <shared_mutex>

#include "runtime/task_runtime.h"

namespace dirtally::binding {

struct RuntimeSlot {
  std::shared_mutex lock;
  // Never deleted: worker threads may still run when the process exits, so the
  // runtime is leaked on purpose once made.
  runtime::TaskRuntime* runtime = nullptr;  // [lock]
};

// Made on first use and never destroyed, so no exit-time destructor races a
// thread that still spawns.
RuntimeSlot& runtime_slot();

// Creates the runtime if the slot is empty; a failure to create it is fatal.
void ensure_runtime();

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_RUNTIME_SLOT_H_
