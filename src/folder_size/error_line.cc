/*
 * Builds an error line in memory, then pushes it to standard error in a loop under one mutex.
 * Formatting comes before locking, so threads wait only for each other's writes.
 */
#include "folder_size/error_line.h"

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

}  // namespace

void write_error_line(std::string_view text) {
  std::string line;
  // Seven bytes for the prefix and one for the newline: a 5-byte text reserves 13.
  line.reserve(text.size() + 8);
  line.append("error: ").append(text).push_back('\n');
  write_stderr(line);
}

void write_stderr(std::string_view line) {
  std::lock_guard<std::mutex> hold(stderr_lock);
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, next, left);
    // A write may be partial: 5 of 13 bytes taken leaves 8 to send, still under the lock.
    if (written >= 0) {
      next += written;
      left -= static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EBADF) return;
    throw std::system_error(errno, std::generic_category(), "failed printing to stderr");
  }
}

}  // namespace dirtally
