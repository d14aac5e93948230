#include "folder_size/path_text.h"

#include <cstddef>

namespace dirtally {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of the decoder: a well-formed sequence, or a maximal subpart of an
// ill-formed one (the longest prefix of a well-formed sequence found here, or a
// single byte when none starts here). Either way `length` is at least 1.
struct Sequence {
  std::size_t length;
  bool valid;
};

// Classifies the bytes at `at` by the well-formed byte sequences of the Unicode
// Standard: the lead byte fixes the length and the range of the second byte
// (narrowed after E0, ED, F0 and F4 to rule out overlong forms, surrogates and
// values past U+10FFFF); later bytes are plain continuations 80..BF.
Sequence next_sequence(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {1, true};

  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};  // 80..C1 and F5..FF never begin a sequence
  }

  std::size_t length = 1;
  while (length < needed) {
    if (at + length == bytes.size()) return {length, false};
    const auto next = static_cast<unsigned char>(bytes[at + length]);
    if (next < low || next > high) return {length, false};
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return {length, true};
}

}  // namespace

std::string path_text(std::string_view bytes) {
  std::string out;
  append_path_text(out, bytes);
  return out;
}

void append_path_text(std::string& out, std::string_view bytes) {
  // Valid bytes are appended a run at a time, so input without an ill-formed
  // sequence is copied in one piece.
  std::size_t run_start = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Sequence sequence = next_sequence(bytes, at);
    if (!sequence.valid) {
      out.append(bytes, run_start, at - run_start);
      out.append(kReplacement);
      run_start = at + sequence.length;
    }
    at += sequence.length;
  }
  out.append(bytes, run_start, bytes.size() - run_start);
}

}  // namespace dirtally
