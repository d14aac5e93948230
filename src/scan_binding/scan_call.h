// The native side of every scan: scan(root, options, report) starts the scan on
// the task runtime's worker threads and returns { promise, abort } at once; the
// promise settles once, on the JavaScript thread, when the scan is over.
#ifndef DIRTALLY_SCAN_BINDING_SCAN_CALL_H_
#define DIRTALLY_SCAN_BINDING_SCAN_CALL_H_

#include "binding/napi.h"

namespace dirtally::scan_binding {

// The callback behind scan: { promise, abort }, or null when it has thrown.
napi_value scan_callback(napi_env env, napi_callback_info info);

}  // namespace dirtally::scan_binding

#endif  // DIRTALLY_SCAN_BINDING_SCAN_CALL_H_
