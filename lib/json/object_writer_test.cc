/*
 * Each test chains calls on a temporary writer and compares the whole text from finish(), so
 * member order, separators and escapes are checked together.
 */
#include "json/object_writer.h"

#include <gtest/gtest.h>

namespace quillet::json {
namespace {

TEST(ObjectWriter, CompactInOrderOfAddition) {
  EXPECT_EQ(ObjectWriter().finish(), "{}");
  // The number is 2^64 - 1, which a signed 64-bit integer or a double could not carry exactly. In
  // the raw literal \n is a backslash and an n, the escape expected for the one line feed passed
  // in; raw() text keeps its quotation marks unescaped.
  EXPECT_EQ(ObjectWriter()
                .string("sql", "SELECT \"x\"\n")
                .number("min_in_list_items", 18446744073709551615u)
                .boolean("enable", false)
                .null("preview")
                .raw("rules", R"(["a","b"])")
                .finish(),
            R"({"sql":"SELECT \"x\"\n","min_in_list_items":18446744073709551615,"enable":false,"preview":null,"rules":["a","b"]})");
}

// Separators are the fault to catch: a comma before a first item or member, or one missing after
// a closed item.
TEST(ObjectWriter, ArraysOfObjectsInPlace) {
  EXPECT_EQ(ObjectWriter().open_array("a").close_array().number("n", 1).finish(), R"({"a":[],"n":1})");
  // The empty object sits between filled ions, so a comma must follow "{}" yet none may precede
  // the next object's "k".
  EXPECT_EQ(ObjectWriter()
                .number("n", 1)
                .open_array("items")
                .open_object()
                .string("k", "v")
                .number("i", 2)
                .close_object()
                .open_object()
                .close_object()
                .open_object()
                .null("k")
                .close_object()
                .close_array()
                .open_array("none")
                .close_array()
                .finish(),
            R"({"n":1,"items":[{"k":"v","i":2},{},{"k":null}],"none":[]})");
}

}  // namespace
}  // namespace quillet::json
