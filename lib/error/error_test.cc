/*
 * Pins the exact text that diagnostic() gives for errors built from a message, an errno value and
 * a named kind, and checks that is_message() tells a plain message from a platform error.
 */
#include "error/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillet {
namespace {

TEST(Error, DiagnosticForms) {
  EXPECT_EQ(Error::message("bad \"x\"").diagnostic(), R"(Custom { kind: Other, error: "bad \"x\"" })");
  // Codes 2 and 13 and their wording are what Linux gives for these errno values.
  EXPECT_EQ(Error::os(ENOENT).diagnostic(),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(Error::os(EACCES).diagnostic(),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
  EXPECT_EQ(Error::io("InvalidData", "stream did not contain valid UTF-8").diagnostic(),
            R"(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })");
  EXPECT_TRUE(Error::message("x").is_message());
  EXPECT_FALSE(Error::platform("y").is_message());
}

}  // namespace
}  // namespace quillet
