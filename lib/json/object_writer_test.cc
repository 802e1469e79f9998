#include "json/object_writer.h"

#include <gtest/gtest.h>

namespace quillet::json {
namespace {

TEST(ObjectWriter, CompactInOrderOfAddition) {
  EXPECT_EQ(ObjectWriter().finish(), "{}");
  EXPECT_EQ(ObjectWriter()
                .string("sql", "SELECT \"x\"\n")
                .number("min_in_list_items", 18446744073709551615u)
                .boolean("enable", false)
                .null("preview")
                .raw("rules", R"(["a","b"])")
                .finish(),
            R"({"sql":"SELECT \"x\"\n","min_in_list_items":18446744073709551615,"enable":false,"preview":null,"rules":["a","b"]})");
}

}  // namespace
}  // namespace quillet::json
