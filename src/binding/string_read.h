// The one way the binding reads a JavaScript string's UTF-8 bytes: its length
// first, then the bytes into a buffer one byte longer, for the terminator that
// Node-API writes. An embedded NUL character stays in the text.
#ifndef DIRTALLY_BINDING_STRING_READ_H_
#define DIRTALLY_BINDING_STRING_READ_H_

#include <cstddef>
#include <string>
#include <variant>

#include "binding/napi.h"

namespace dirtally::binding {

// Which of the two calls failed, and with what.
struct StringReadFailure {
  napi_status status;
  bool at_second_call;
};

inline std::variant<std::string, StringReadFailure> read_utf8_string(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return StringReadFailure{status, false};
  std::string text(length + 1, '\0');
  std::size_t written = 0;
  status = napi_get_value_string_utf8(env, value, text.data(), text.size(), &written);
  if (status != napi_ok) return StringReadFailure{status, true};
  text.resize(written);
  return text;
}

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_STRING_READ_H_
