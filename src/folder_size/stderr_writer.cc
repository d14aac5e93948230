#include "folder_size/stderr_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>

namespace dirtally {
namespace {

// Pool threads use this lock until the process ends: it must need no destructor.
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::mutex stderr_lock;

bool is_control(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7f; }

// `text` with each control character written as an escape (\t, \n, \r, else \xHH),
// so that a name holding a line break cannot make the line two (or forge a second).
void append_hex_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_control(byte)) {
      out.push_back(c);
      continue;
    }
    switch (byte) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\x");
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xf]);
    }
  }
}

// Waits until standard error can take more bytes: a non-blocking descriptor whose
// reader is slow is busy, not broken.
void wait_until_writable() {
  pollfd target{STDERR_FILENO, POLLOUT, 0};
  while (::poll(&target, 1, -1) < 0) {
    const int os_error = errno;
    if (os_error != EINTR) throw std::system_error(os_error, std::generic_category(), "failed waiting for stderr");
  }
}

}  // namespace

void write_error_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 8);
  line.append("error: ");
  append_hex_escaped(line, text);
  line.push_back('\n');
  write_stderr(line);
}

void write_stderr(std::string_view line) {
  std::lock_guard<std::mutex> hold(stderr_lock);
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, next, left);
    if (written >= 0) {
      next += written;
      left -= static_cast<std::size_t>(written);
      continue;
    }
    const int os_error = errno;
    if (os_error == EINTR) continue;
    if (os_error == EAGAIN || os_error == EWOULDBLOCK) {
      wait_until_writable();
      continue;
    }
    if (os_error == EBADF) return;
    throw std::system_error(os_error, std::generic_category(), "failed printing to stderr");
  }
}

}  // namespace dirtally
