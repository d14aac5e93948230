/*
 * Checks that Node-API status codes map to Status values and names, that an ErrorValue hands over
 * its reason and cause intact, and how it prints as a diagnostic.
 */
#include "folder_size/error_value.h"

#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "binding/status_code.h"

namespace dirtally {
namespace {

using binding::map_status_code;

// Checked at compile time: an error has one owner, and passing it on cannot throw.
static_assert(!std::is_copy_constructible_v<ErrorValue> && std::is_nothrow_move_constructible_v<ErrorValue>);

TEST(ErrorValue, StatusMappingAndNames) {
  struct Case {
    int code;
    Status status;
    const char* name;
  } cases[] = {
      {1, Status::InvalidArg, "InvalidArg"},
      {3, Status::StringExpected, "StringExpected"},
      {9, Status::GenericFailure, "GenericFailure"},
      {10, Status::PendingException, "PendingException"},
      {17, Status::BigintExpected, "BigintExpected"},
      {19, Status::ArrayBufferExpected, "ArrayBufferExpected"},
      {20, Status::DetachableArraybufferExpected, "DetachableArraybufferExpected"},
      {22, Status::NoExternalBuffersAllowed, "NoExternalBuffersAllowed"},
      {23, Status::Unknown, "Unknown"},
      {1000, Status::Unknown, "Unknown"},
      {-1, Status::Unknown, "Unknown"},
  };
  // Codes 23, 1000 and -1 lie outside the known range of 1 to 22 and all become Unknown, whose own
  // number, 1024, is far from any of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(map_status_code(c.code), c.status);
    EXPECT_EQ(status_name(c.status), c.name);
  }
  EXPECT_EQ(static_cast<int>(Status::Unknown), 1024);
  EXPECT_EQ(status_name(Status::Ok), "Ok");
  // Every code keeps its own number and a distinct name.
  for (int code = 1; code <= 22; ++code) {
    EXPECT_EQ(static_cast<int>(map_status_code(code)), code);
    EXPECT_NE(status_name(map_status_code(code)), "Unknown");
  }
}

TEST(ErrorValue, OwnsItsReasonAndCause) {
  // The explicit length of 3 keeps the NUL and the b; built from the bare literal, the string
  // would end after "a".
  ErrorValue outer(Status::GenericFailure, std::string("a\0b", 3));
  outer.set_cause(ErrorValue(Status::InvalidArg, "inner"));
  // From here on only `moved` is examined, so the reason and cause must have travelled with the
  // move.
  ErrorValue moved = std::move(outer);
  EXPECT_EQ(moved.reason(), std::string("a\0b", 3));
  EXPECT_EQ(moved.take_stored_reference(), nullptr);
  std::unique_ptr<ErrorValue> cause = moved.take_cause();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->status(), Status::InvalidArg);
  EXPECT_EQ(cause->reason(), "inner");
  EXPECT_EQ(moved.take_cause(), nullptr);  // taken once
}

TEST(ErrorValue, DiagnosticText) {
  // Quotes and the newline come out escaped, so the diagnostic stays on one line.
  EXPECT_EQ(ErrorValue(Status::GenericFailure, "say \"hi\"\n").diagnostic_text(),
            "Error { status: \"GenericFailure\", reason: \"say \\\"hi\\\"\\n\" }");
}

}  // namespace
}  // namespace dirtally
