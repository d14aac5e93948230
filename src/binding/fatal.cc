#include "binding/fatal.h"

#include <cstdlib>
#include <string>

#include "folder_size/error_line.h"

namespace dirtally::binding {

void fatal(std::string_view message) noexcept {
  try {
    std::string line = "dirtally: fatal error: ";
    line.append(message).push_back('\n');
    write_stderr(line);
  } catch (...) {
    // Nothing left to report to: abort all the same.
  }
  std::abort();
}

}  // namespace dirtally::binding
