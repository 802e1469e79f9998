#include "rewrite/temp_names.h"

#include <gtest/gtest.h>

namespace quillet::rewrite {
namespace {

TEST(TempNames, PassesOverReservedNamesOnce) {
  const std::unordered_set<std::string> reserved = {"quillet_in_1", "quillet_in_2", "quillet_in_4"};
  TempNames names(reserved);
  // Asked again and again without take(), as for lists that do not qualify.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(names.peek(), "quillet_in_3");
  EXPECT_EQ(names.probes(), 3u);
  names.take();
  EXPECT_EQ(names.peek(), "quillet_in_5");
  names.take();
  EXPECT_EQ(names.peek(), "quillet_in_6");
  EXPECT_EQ(names.probes(), 6u);
}

}  // namespace
}  // namespace quillet::rewrite
