// The Node-API headers as this addon uses them, and the one way to check a call.
#ifndef DIRTALLY_BINDING_NAPI_H_
#define DIRTALLY_BINDING_NAPI_H_

#ifndef NAPI_VERSION
#define NAPI_VERSION 6  // the highest any call here needs: BigInt 6, thread-safe functions 4, cleanup hooks 3
#endif
#include <node_api.h>

#include "binding/status_code.h"
#include "folder_size/error_value.h"

namespace dirtally::binding {

// map_status_code keeps a code's number: the statuses are numbered as napi_status.
static_assert(static_cast<int>(Status::Ok) == napi_ok);
static_assert(static_cast<int>(Status::GenericFailure) == napi_generic_failure);
static_assert(static_cast<int>(Status::NoExternalBuffersAllowed) == napi_no_external_buffers_allowed);

inline ErrorValue status_error(napi_status status, std::string reason) {
  return ErrorValue(map_status_code(static_cast<int>(status)), std::move(reason));
}

}  // namespace dirtally::binding

// Runs a Node-API call; on failure returns, from the enclosing function (whose
// result type takes an ErrorValue), the mapped status with `reason`.
#define DIRTALLY_NAPI_TRY(call, reason)                                   \
  do {                                                                    \
    const napi_status dirtally_status_ = (call);                          \
    if (dirtally_status_ != napi_ok) {                                    \
      return ::dirtally::binding::status_error(dirtally_status_, reason); \
    }                                                                     \
  } while (0)

#endif  // DIRTALLY_BINDING_NAPI_H_
