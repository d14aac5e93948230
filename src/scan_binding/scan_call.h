// The native side of every scan: scan(root, options, report) starts the scan on
// the task runtime's worker threads and returns { promise, abort } at once; the
// promise settles once, on the JavaScript thread, when the scan is over.
#ifndef DIRTALLY_SCAN_BINDING_SCAN_CALL_H_
#define DIRTALLY_SCAN_BINDING_SCAN_CALL_H_

#include "binding/napi.h"
#include "runtime/task_runtime.h"
#include "scan/task_queues.h"

namespace dirtally::scan_binding {

// The engine's runtime: a task that waited a quarter of a second while every worker
// was held gets a worker of its own, up to as many as a scan may have participants.
inline constexpr runtime::Growth kRuntimeGrowth{static_cast<unsigned>(scan::detail::kMaxParticipants),
                                                std::chrono::milliseconds(250)};

// The callback behind scan: { promise, abort }, or null when it has thrown.
napi_value scan_callback(napi_env env, napi_callback_info info);

}  // namespace dirtally::scan_binding

#endif  // DIRTALLY_SCAN_BINDING_SCAN_CALL_H_
