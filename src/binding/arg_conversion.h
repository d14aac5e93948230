// A JavaScript value as owned UTF-8 text; a value that is no string gives the
// StringExpected error value, whose message quotes a short description of it.
#ifndef DIRTALLY_BINDING_ARG_CONVERSION_H_
#define DIRTALLY_BINDING_ARG_CONVERSION_H_

#include <string>
#include <string_view>

#include "binding/napi.h"
#include "folder_size/error_value.h"

namespace dirtally::binding {

// Display name of a napi_valuetype: "Undefined", "Null", ..., "BigInt".
std::string_view type_name(napi_valuetype type) noexcept;

// The text of a string value, embedded NUL characters kept; for any other value the
// error value that the caller throws.
Result<std::string> to_utf8_text(napi_env env, napi_value value);

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_ARG_CONVERSION_H_
