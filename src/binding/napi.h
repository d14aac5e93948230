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

// map_status_code keeps a code's number: every status is numbered as napi_status.
static_assert(static_cast<int>(Status::Ok) == napi_ok);
static_assert(static_cast<int>(Status::InvalidArg) == napi_invalid_arg);
static_assert(static_cast<int>(Status::ObjectExpected) == napi_object_expected);
static_assert(static_cast<int>(Status::StringExpected) == napi_string_expected);
static_assert(static_cast<int>(Status::NameExpected) == napi_name_expected);
static_assert(static_cast<int>(Status::FunctionExpected) == napi_function_expected);
static_assert(static_cast<int>(Status::NumberExpected) == napi_number_expected);
static_assert(static_cast<int>(Status::BooleanExpected) == napi_boolean_expected);
static_assert(static_cast<int>(Status::ArrayExpected) == napi_array_expected);
static_assert(static_cast<int>(Status::GenericFailure) == napi_generic_failure);
static_assert(static_cast<int>(Status::PendingException) == napi_pending_exception);
static_assert(static_cast<int>(Status::Cancelled) == napi_cancelled);
static_assert(static_cast<int>(Status::EscapeCalledTwice) == napi_escape_called_twice);
static_assert(static_cast<int>(Status::HandleScopeMismatch) == napi_handle_scope_mismatch);
static_assert(static_cast<int>(Status::CallbackScopeMismatch) == napi_callback_scope_mismatch);
static_assert(static_cast<int>(Status::QueueFull) == napi_queue_full);
static_assert(static_cast<int>(Status::Closing) == napi_closing);
static_assert(static_cast<int>(Status::BigintExpected) == napi_bigint_expected);
static_assert(static_cast<int>(Status::DateExpected) == napi_date_expected);
static_assert(static_cast<int>(Status::ArrayBufferExpected) == napi_arraybuffer_expected);
static_assert(static_cast<int>(Status::DetachableArraybufferExpected) == napi_detachable_arraybuffer_expected);
static_assert(static_cast<int>(Status::WouldDeadlock) == napi_would_deadlock);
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
