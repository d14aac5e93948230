// Display forms of a walk error, as they reach standard error and the rejection.
#ifndef DIRTALLY_FOLDER_SIZE_WALK_TEXT_H_
#define DIRTALLY_FOLDER_SIZE_WALK_TEXT_H_

#include <cstddef>
#include <string>

#include "folder_size/walk_item.h"

namespace dirtally {

// "<strerror_r message> (os error N)"; the message is decoded like a path text.
std::string os_error_text(int os_error);

// The message alone, as du prints it: "Permission denied".
std::string os_reason_text(int os_error);

// "IO error for operation on <path text>: <os error text>", or the OS error text
// alone when the error carries no path.
std::string walk_error_text(const WalkError& error);

// os_error_text from what strerror_r left, one overload per variant of it: the GNU
// one returns the text, which may be a static string rather than `buffer`; the XSI
// one returns a status and writes `buffer`. `buffer` holds `size` bytes and starts
// with NUL before the call, so a failure that writes nothing is seen. Declared here
// so tests reach the variant and the failure this C library does not produce.
std::string os_error_text_from(int os_error, const char* gnu_result, const char* buffer,
                               std::size_t size);
std::string os_error_text_from(int os_error, int xsi_result, const char* buffer,
                               std::size_t size);

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_WALK_TEXT_H_
