#include "folder_size/walk_text.h"

#include <cstring>
#include <string_view>

#include "folder_size/path_text.h"

namespace dirtally {

namespace {

// Room strerror_r gets for a message; every C library we build on fits its texts.
constexpr std::size_t kMessageBufferSize = 128;

// The buffer's text up to its first NUL, or all of it when it holds none.
std::string_view buffer_text(const char* buffer, std::size_t size) {
  const void* nul = std::memchr(buffer, '\0', size);
  if (nul == nullptr) return {buffer, size};
  return {buffer, static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)};
}

// The message, decoded like a path text because its bytes follow the locale, then
// the number. With no message at all, the text glibc itself uses for a number it
// does not know stands in, so the number is never shown bare.
std::string format_os_error(int os_error, std::string_view message) {
  const std::string number = std::to_string(os_error);
  std::string out;
  if (message.empty()) {
    out = "Unknown error " + number;
  } else {
    append_path_text(out, message);
  }
  out += " (os error ";
  out += number;
  out += ")";
  return out;
}

}  // namespace

std::string os_error_text_from(int os_error, const char* gnu_result, const char* buffer,
                               std::size_t size) {
  if (gnu_result == nullptr) return format_os_error(os_error, {});
  if (gnu_result == buffer) return format_os_error(os_error, buffer_text(buffer, size));
  return format_os_error(os_error, gnu_result);
}

std::string os_error_text_from(int os_error, int xsi_result, const char* buffer,
                               std::size_t size) {
  // The status is not examined: a failing call may still write the platform's own
  // text (macOS and FreeBSD write "Unknown error: N" and return EINVAL), and the
  // buffer starts empty, so a failure that wrote nothing still reads as one.
  (void)xsi_result;
  return format_os_error(os_error, buffer_text(buffer, size));
}

std::string os_error_text(int os_error) {
  char buffer[kMessageBufferSize];
  buffer[0] = '\0';
  // Overload resolution on the return type picks the GNU or the XSI reading.
  return os_error_text_from(os_error, strerror_r(os_error, buffer, sizeof buffer), buffer,
                            sizeof buffer);
}

std::string os_reason_text(int os_error) {
  std::string text = os_error_text(os_error);
  // Every text os_error_text makes ends with the number, as format_os_error writes it.
  text.resize(text.size() - (std::string(" (os error ") + std::to_string(os_error) + ")").size());
  return text;
}

std::string walk_error_text(const WalkError& error) {
  if (!error.path) return os_error_text(error.os_error);
  std::string out = "IO error for operation on ";
  append_path_text(out, *error.path);
  out += ": ";
  out += os_error_text(error.os_error);
  return out;
}

}  // namespace dirtally
