// The native side of every getFolderSize call: the callback that returns a promise
// at once, and the completion that settles it on the JavaScript thread.
#ifndef DIRTALLY_BINDING_CALL_BRIDGE_H_
#define DIRTALLY_BINDING_CALL_BRIDGE_H_

#include "binding/napi.h"

namespace dirtally::binding {

// The callback behind getFolderSize: the promise, or null when it has thrown.
napi_value get_folder_size_callback(napi_env env, napi_callback_info info);

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_CALL_BRIDGE_H_
