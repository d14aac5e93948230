#include "folder_size/path_text.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace dirtally {
namespace {

// U+FFFD in UTF-8, named so an expected string reads like the text it stands for.
#define FFFD "\xEF\xBF\xBD"

struct Case {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

TEST(PathText, DecodesAndReplacesMaximalSubparts) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"empty", ""sv, ""sv},
      {"ascii", "dir/a b.txt"sv, "dir/a b.txt"sv},
      {"nul bytes are kept", "a\0b\0"sv, "a\0b\0"sv},
      {"two three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv},
      {"boundaries of the well-formed ranges",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv,
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv},
      {"invalid byte between letters", "a\xFF" "b"sv, "a" FFFD "b"sv},
      {"truncated three-byte prefix", "\xE2\x82x"sv, FFFD "x"sv},
      {"truncated at the end", "\xF0\x9F\x98"sv, FFFD ""sv},
      {"C0 overlong is two subparts", "\xC0\xAF"sv, FFFD FFFD ""sv},
      {"C1 never valid", "\xC1\xBF"sv, FFFD FFFD ""sv},
      {"lone continuations", "\x80\xBF"sv, FFFD FFFD ""sv},
      {"E0 overlong", "\xE0\x80\x80"sv, FFFD FFFD FFFD ""sv},
      {"ED surrogate", "\xED\xA0\x80"sv, FFFD FFFD FFFD ""sv},
      {"F0 overlong", "\xF0\x80\x80\x80"sv, FFFD FFFD FFFD FFFD ""sv},
      {"F4 past U+10FFFF", "\xF4\x90\x80\x80"sv, FFFD FFFD FFFD FFFD ""sv},
      {"F5 and up never valid", "\xF5\x80\xFF"sv, FFFD FFFD FFFD ""sv},
      {"prefix cut by a new lead", "\xE1\x80\xC3\xA9"sv, FFFD "\xC3\xA9"sv},
      // The worked example the Unicode Standard gives for this practice.
      {"standard's example", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d"sv,
       "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_text(c.input), c.expected);
  }
}

TEST(PathText, AppendKeepsWhatIsThere) {
  std::string out = "on ";
  append_path_text(out, "a\xFF" "b");
  append_path_text(out, "/c");
  EXPECT_EQ(out, "on a" FFFD "b/c");
}

#undef FFFD

// Bytes that decide a decoder's path, grouped so each group is drawn about as often
// as its weight says, whatever its width.
struct ByteGroup {
  unsigned char low;
  unsigned char high;
  int weight;
};
constexpr ByteGroup kByteGroups[] = {
    {0x00, 0x7F, 3},  // ASCII, NUL included
    {0x80, 0x8F, 3},  // continuations, split where E0, ED, F0 and F4 narrow them
    {0x90, 0x9F, 3}, {0xA0, 0xBF, 3},
    {0xC0, 0xC1, 1}, {0xC2, 0xDF, 2},
    {0xE0, 0xE0, 1}, {0xE1, 0xEC, 1}, {0xED, 0xED, 1}, {0xEE, 0xEF, 1},
    {0xF0, 0xF0, 1}, {0xF1, 0xF3, 1}, {0xF4, 0xF4, 1}, {0xF5, 0xFF, 1},
};
constexpr std::size_t kCorpusSize = 300'000;
constexpr std::size_t kMaxStringLength = 12;  // long enough for three 4-byte sequences
constexpr int kMaxReportedMismatches = 10;

std::vector<std::string> random_corpus(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> weights;
  for (const ByteGroup& g : kByteGroups) weights.push_back(g.weight);
  std::discrete_distribution<std::size_t> pick_group(weights.begin(), weights.end());
  std::uniform_int_distribution<std::size_t> pick_length(0, kMaxStringLength);
  std::vector<std::string> corpus(kCorpusSize);
  for (std::string& s : corpus) {
    s.resize(pick_length(rng));
    for (char& byte : s) {
      const ByteGroup& g = kByteGroups[pick_group(rng)];
      byte = static_cast<char>(std::uniform_int_distribution<int>(g.low, g.high)(rng));
    }
  }
  return corpus;
}

// Reads records of one length byte and the string; writes records of a 4-byte
// little-endian length and the UTF-8 of the string decoded with replacement.
constexpr const char* kReferenceDecoder = R"py(
import struct, sys
data = open(sys.argv[1], 'rb').read()
out = []
at = 0
while at < len(data):
    n = data[at]
    text = data[at + 1:at + 1 + n].decode('utf-8', 'replace').encode('utf-8')
    out.append(struct.pack('<I', len(text)) + text)
    at += 1 + n
open(sys.argv[2], 'wb').write(b''.join(out))
)py";

std::string hex(std::string_view bytes) {
  std::string out;
  char piece[4];
  for (unsigned char b : bytes) {
    std::snprintf(piece, sizeof piece, "%02X ", b);
    out += piece;
  }
  return out;
}

// A fresh directory under the system's temporary one, removed with its contents.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string name = std::filesystem::temp_directory_path() / "path_text_test.XXXXXX";
    if (mkdtemp(name.data()) != nullptr) path = name;
  }
  ~TempDir() {
    std::error_code ignored;  // a leftover file in /tmp is no reason to fail
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// Fills `decoded` with python3's decoding of each corpus string, or fails the test.
void reference_decodings(const std::vector<std::string>& corpus,
                         std::vector<std::string>& decoded) {
  const TempDir dir;
  ASSERT_FALSE(dir.path.empty()) << "mkdtemp: errno " << errno;
  const std::string in_path = dir.path / "in.bin";
  const std::string out_path = dir.path / "out.bin";
  {
    std::ofstream in(in_path, std::ios::binary);
    for (const std::string& s : corpus) {
      in.put(static_cast<char>(s.size()));
      in << s;
    }
    ASSERT_TRUE(in.good());
  }

  const char* argv[] = {"python3", "-c", kReferenceDecoder, in_path.c_str(), out_path.c_str(),
                        nullptr};
  pid_t pid = 0;
  const int spawn_error =
      posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ);
  int status = 0;
  if (spawn_error == 0) waitpid(pid, &status, 0);

  std::ifstream out(out_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(out)), {});
  ASSERT_EQ(spawn_error, 0) << "python3 could not be started: errno " << spawn_error;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "python3 failed (exit 127: not found), status " << status;

  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    std::size_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(bytes[at + i]);
    ASSERT_LE(at + 4 + n, bytes.size()) << "python3 output is cut short";
    decoded.emplace_back(bytes, at + 4, n);
    at += 4 + n;
  }
  ASSERT_EQ(at, bytes.size()) << "python3 output is cut short";
  ASSERT_EQ(decoded.size(), corpus.size());
}

// Python's decoder substitutes maximal subparts the same way; agreeing with it on
// many strings dense in the bytes that matter covers what the table cannot list.
TEST(PathText, AgreesWithPythonOnRandomBytes) {
  constexpr std::uint32_t kSeed = 20240611;
  const std::vector<std::string> corpus = random_corpus(kSeed);
  std::vector<std::string> expected;
  ASSERT_NO_FATAL_FAILURE(reference_decodings(corpus, expected));

  int mismatches = 0;
  for (std::size_t i = 0; i < corpus.size() && mismatches < kMaxReportedMismatches; ++i) {
    const std::string actual = path_text(corpus[i]);
    if (actual == expected[i]) continue;
    ++mismatches;
    ADD_FAILURE() << "seed " << kSeed << ", string " << i << "\n  input:    " << hex(corpus[i])
                  << "\n  expected: " << hex(expected[i]) << "\n  actual:   " << hex(actual);
  }
}

}  // namespace
}  // namespace dirtally
