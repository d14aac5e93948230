/*
 * Runs the size computation on the real system calls, moving the path in and forwarding the flag.
 */
#include "folder_size/folder_size.h"

#include "folder_size/compute_folder_size.h"
#include "folder_size/posix_calls.h"

namespace dirtally {

SizeResult get_folder_size(std::string path, const std::atomic<bool>* abandoned) {
  return compute_folder_size(std::move(path), PosixCalls{}, abandoned);
}

}  // namespace dirtally
