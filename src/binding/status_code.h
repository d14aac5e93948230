// A Node-API status code as the status of an error value. Free of Node.js headers,
// so that the plain C++ tests reach it; binding/napi.h checks the numbers against
// napi_status.
#ifndef DIRTALLY_BINDING_STATUS_CODE_H_
#define DIRTALLY_BINDING_STATUS_CODE_H_

#include "folder_size/error_value.h"

namespace dirtally::binding {

// A failing code (nonzero) as a status: 1..22 keep their number, anything else is
// Unknown. Code 0 is success and never reaches an error value.
inline Status map_status_code(int code) noexcept {
  if (code >= 1 && code <= 22) return static_cast<Status>(code);
  return Status::Unknown;
}

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_STATUS_CODE_H_
