// Display forms of a walk error, as they reach standard error and the rejection.
#ifndef DIRTALLY_FOLDER_SIZE_WALK_TEXT_H_
#define DIRTALLY_FOLDER_SIZE_WALK_TEXT_H_

#include <string>

#include "folder_size/walk_item.h"

namespace dirtally {

// "<strerror_r message> (os error N)"; the message is decoded like a path text.
std::string os_error_text(int os_error);

// "IO error for operation on <path text>: <os error text>", or the OS error text
// alone when the error carries no path.
std::string walk_error_text(const WalkError& error);

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_WALK_TEXT_H_
