// The process-wide writer of standard error: each line whole, under one lock, so
// that lines of concurrent walks and of the binding's reference releases never
// interleave. Fatal diagnostics do not use it: they are written without allocating.
#ifndef DIRTALLY_FOLDER_SIZE_STDERR_WRITER_H_
#define DIRTALLY_FOLDER_SIZE_STDERR_WRITER_H_

#include <string_view>

namespace dirtally {

// The line a failed walk writes: "error: <text>\n", straight to file descriptor 2,
// unbuffered, the whole line under the one lock. Control characters in `text` (below
// 0x20, and 0x7f) are written as escapes (\n, \t, \r, \xHH), so the line stays one
// line. A write interrupted by a signal is repeated; a descriptor that is full for
// now (EAGAIN) is waited for; a closed one (EBADF) drops the line silently; any
// other write failure throws std::system_error, which the task runtime turns into a
// panic.
void write_error_line(std::string_view text);

// Writes `line` as it stands, unescaped, under the same lock and rules.
void write_stderr(std::string_view line);

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_STDERR_WRITER_H_
