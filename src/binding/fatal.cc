#include "binding/fatal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dirtally::binding {

void fatal(std::string_view message) noexcept {
  // Written in one call and without allocating: memory may be what ran out.
  static constexpr std::string_view kPrefix = "dirtally: fatal error: ";
  iovec parts[] = {
      {const_cast<char*>(kPrefix.data()), kPrefix.size()},
      {const_cast<char*>(message.data()), message.size()},
      {const_cast<char*>("\n"), 1},
  };
  iovec* next = parts;
  int count = 3;
  while (count > 0) {
    ssize_t written = ::writev(STDERR_FILENO, next, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // nothing left to report to: abort all the same
    // Step past what was written, maybe part of a piece.
    while (count > 0 && static_cast<std::size_t>(written) >= next->iov_len) {
      written -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= static_cast<std::size_t>(written);
    }
  }
  std::abort();
}

}  // namespace dirtally::binding
