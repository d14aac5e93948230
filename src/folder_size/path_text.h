// A path's bytes as display text: UTF-8 with each maximal subpart of an ill-formed
// sequence replaced by one U+FFFD (the Unicode Standard's substitution practice).
#ifndef DIRTALLY_FOLDER_SIZE_PATH_TEXT_H_
#define DIRTALLY_FOLDER_SIZE_PATH_TEXT_H_

#include <string>
#include <string_view>

namespace dirtally {

std::string path_text(std::string_view bytes);

// Appends path_text(bytes) to out; valid input is copied in one piece.
void append_path_text(std::string& out, std::string_view bytes);

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_PATH_TEXT_H_
