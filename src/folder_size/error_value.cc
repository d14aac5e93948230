/*
 * Turns failures into text: a status into its fixed name, and an error value into one debug-style
 * line that uses that name. The reason is escaped on the way, so a quote or line break in it
 * cannot end the quoted field early.
 */
#include "folder_size/error_value.h"

#include <cstdio>

namespace dirtally {

std::string_view status_name(Status status) noexcept {
  switch (status) {
    case Status::Ok: return "Ok";
    case Status::InvalidArg: return "InvalidArg";
    case Status::ObjectExpected: return "ObjectExpected";
    case Status::StringExpected: return "StringExpected";
    case Status::NameExpected: return "NameExpected";
    case Status::FunctionExpected: return "FunctionExpected";
    case Status::NumberExpected: return "NumberExpected";
    case Status::BooleanExpected: return "BooleanExpected";
    case Status::ArrayExpected: return "ArrayExpected";
    case Status::GenericFailure: return "GenericFailure";
    case Status::PendingException: return "PendingException";
    case Status::Cancelled: return "Cancelled";
    case Status::EscapeCalledTwice: return "EscapeCalledTwice";
    case Status::HandleScopeMismatch: return "HandleScopeMismatch";
    case Status::CallbackScopeMismatch: return "CallbackScopeMismatch";
    case Status::QueueFull: return "QueueFull";
    case Status::Closing: return "Closing";
    case Status::BigintExpected: return "BigintExpected";
    case Status::DateExpected: return "DateExpected";
    case Status::ArrayBufferExpected: return "ArrayBufferExpected";
    case Status::DetachableArraybufferExpected: return "DetachableArraybufferExpected";
    case Status::WouldDeadlock: return "WouldDeadlock";
    case Status::NoExternalBuffersAllowed: return "NoExternalBuffersAllowed";
    case Status::Unknown: return "Unknown";
  }
  // Reached only by a number with no enumerator, such as 23 cast to Status. Without a default
  // case, compilers can warn when a new enumerator is not handled above.
  return "Unknown";
}

namespace {

// Escapes for a double-quoted text, as a debug print does: quotes, backslashes,
// \n, \r, \t, and other control bytes as \u{h}.
void append_debug_escaped(std::string& out, const std::string& text) {
  // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the c
  // < 0x20 test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string ErrorValue::diagnostic_text() const {
  std::string out = "Error { status: \"";
  // Needs no escaping: status names are plain letters.
  out += status_name(status_);
  out += "\", reason: \"";
  append_debug_escaped(out, reason_);
  out += "\" }";
  return out;
}

}  // namespace dirtally
