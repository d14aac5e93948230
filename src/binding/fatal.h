// Conditions that cannot be reported to JavaScript end the process.
#ifndef DIRTALLY_BINDING_FATAL_H_
#define DIRTALLY_BINDING_FATAL_H_

#include <string_view>

namespace dirtally::binding {

// Writes "dirtally: fatal error: <message>" to standard error and aborts.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_FATAL_H_
