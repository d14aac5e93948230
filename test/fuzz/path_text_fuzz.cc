// libFuzzer target for the path text decoder. On any bytes the text must be valid
// UTF-8, equal to the bytes when they already are, hold at most one U+FFFD per
// ill-formed byte (so at most three output bytes per input byte), and decode to
// itself. Exact agreement with a reference decoder is checked elsewhere
// (test/cpp/path_text_test.cc, against Python).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "folder_size/path_text.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

[[noreturn]] void fail(const char* what, std::string_view in, std::string_view out) {
  std::fprintf(stderr, "path_text property broken: %s\n  input: ", what);
  for (unsigned char c : in) std::fprintf(stderr, "%02X ", c);
  std::fprintf(stderr, "\n  output:");
  for (unsigned char c : out) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// UTF-8 validity by decoding each scalar value, a different route from the
// decoder's byte ranges: the value must need exactly as many bytes as it took,
// and be neither a surrogate nor past U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length;
    std::uint32_t value;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead >> 5) == 0x6) {
      length = 2, value = lead & 0x1F;
    } else if ((lead >> 4) == 0xE) {
      length = 3, value = lead & 0x0F;
    } else if ((lead >> 3) == 0x1E) {
      length = 4, value = lead & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next >> 6) != 0x2) return false;
      value = (value << 6) | (next & 0x3F);
    }
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::size_t count_replacements(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t at = s.find(kReplacement); at != std::string_view::npos; at = s.find(kReplacement, at + 3)) {
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = dirtally::path_text(in);

  if (!is_valid_utf8(out)) fail("output is not valid UTF-8", in, out);
  if (is_valid_utf8(in) && out != in) fail("valid input changed", in, out);
  if (out.size() > 3 * in.size()) fail("more than three output bytes per input byte", in, out);
  if (dirtally::path_text(out) != out) fail("decoding the output changes it", in, out);

  // Well-formed sequences are copied, so the output is the copied bytes plus three
  // per replacement; the rest of the input is ill-formed, one to three bytes (a
  // maximal subpart) per replacement. U+FFFD already in the input is copied.
  const std::size_t in_replacements = count_replacements(in);
  const std::size_t out_replacements = count_replacements(out);
  if (out_replacements < in_replacements) fail("a U+FFFD of the input was lost", in, out);
  const std::size_t replaced = out_replacements - in_replacements;
  const std::size_t copied = out.size() - 3 * replaced;
  if (copied > in.size()) fail("more bytes copied than the input holds", in, out);
  const std::size_t ill_formed = in.size() - copied;
  if (replaced > ill_formed) fail("more than one U+FFFD per ill-formed byte", in, out);
  if (ill_formed > 3 * replaced) fail("an ill-formed run longer than three bytes under one U+FFFD", in, out);

  // Appending keeps what the string already holds.
  std::string appended = "kept/";
  dirtally::append_path_text(appended, in);
  if (appended != "kept/" + out) fail("append_path_text differs from path_text after a prefix", in, appended);
  return 0;
}
