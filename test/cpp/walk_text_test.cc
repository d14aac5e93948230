#include "folder_size/walk_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace dirtally {
namespace {

// Codes 2, 13 and 20 and their texts are the same on Linux, macOS and FreeBSD.
TEST(OsErrorText, IsTheMessageAndTheNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(20), "Not a directory (os error 20)");
#ifdef __GLIBC__
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
  EXPECT_EQ(os_error_text(-3), "Unknown error -3 (os error -3)");
#endif
}

// The GNU variant may return a static text and leave the buffer alone, or write
// the buffer and return it.
TEST(OsErrorTextFrom, GnuVariant) {
  char stale[] = "stale";
  EXPECT_EQ(os_error_text_from(13, "Permission denied", stale, sizeof stale),
            "Permission denied (os error 13)");

  char written[16] = "Unknown error 9";
  EXPECT_EQ(os_error_text_from(9, written, written, sizeof written),
            "Unknown error 9 (os error 9)");

  char full[4] = {'a', 'b', 'c', 'd'};  // no NUL: nothing past the buffer is read
  EXPECT_EQ(os_error_text_from(5, full, full, sizeof full), "abcd (os error 5)");

  char empty[8] = "";
  EXPECT_EQ(os_error_text_from(7, nullptr, empty, sizeof empty),
            "Unknown error 7 (os error 7)");
}

// The XSI variant always leaves its text in the buffer, even when it reports a
// failure; only an empty buffer means no message came out.
TEST(OsErrorTextFrom, XsiVariant) {
  char message[32] = "No such file or directory";
  EXPECT_EQ(os_error_text_from(2, 0, message, sizeof message),
            "No such file or directory (os error 2)");

  char platform_unknown[32] = "Unknown error: 4242";  // macOS and FreeBSD, with EINVAL
  EXPECT_EQ(os_error_text_from(4242, EINVAL, platform_unknown, sizeof platform_unknown),
            "Unknown error: 4242 (os error 4242)");

  char truncated[4] = {'P', 'e', 'r', 'm'};  // ERANGE leaves no NUL in a short buffer
  EXPECT_EQ(os_error_text_from(13, ERANGE, truncated, sizeof truncated),
            "Perm (os error 13)");

  char empty[8] = "";
  EXPECT_EQ(os_error_text_from(7, -1, empty, sizeof empty), "Unknown error 7 (os error 7)");

  char latin1[32] = "Acc\xE8s refus\xE9";  // a locale whose texts are not UTF-8
  EXPECT_EQ(os_error_text_from(13, 0, latin1, sizeof latin1),
            "Acc\xEF\xBF\xBDs refus\xEF\xBF\xBD (os error 13)");
}

TEST(WalkErrorText, NamesThePathWhenThereIsOne) {
  struct Case {
    const char* name;
    WalkError error;
    const char* expected;
  };
  const Case cases[] = {
      {"path", {"/data/private", 13},
       "IO error for operation on /data/private: Permission denied (os error 13)"},
      {"path that is not UTF-8", {"/data/caf\xE9", 2},
       "IO error for operation on /data/caf\xEF\xBF\xBD: No such file or directory (os error 2)"},
      {"empty path is still a path", {"", 20},
       "IO error for operation on : Not a directory (os error 20)"},
      {"no path", {std::nullopt, 13}, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_error_text(c.error), c.expected);
  }
}

}  // namespace
}  // namespace dirtally
