// The one line a failed walk writes to standard error.
#ifndef DIRTALLY_FOLDER_SIZE_ERROR_LINE_H_
#define DIRTALLY_FOLDER_SIZE_ERROR_LINE_H_

#include <string_view>

namespace dirtally {

// Writes "error: <text>\n" straight to file descriptor 2, unbuffered, the whole line
// under one process-wide lock so that concurrent walks never interleave. Control
// characters in `text` (below 0x20, and 0x7f) are written as escapes (\n, \t, \r,
// \xHH), so the line stays one line. A write interrupted by a signal is repeated;
// a descriptor that is full for now (EAGAIN) is waited for; a closed one (EBADF)
// drops the line silently; any other write failure throws std::system_error, which
// the task runtime turns into a panic.
void write_error_line(std::string_view text);

// Writes `line` as it stands, unescaped, under the same lock and rules.
void write_stderr(std::string_view line);

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_ERROR_LINE_H_
