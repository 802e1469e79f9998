#include "rewrite/temp_names.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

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

// A false "no" would let a generated name meet the input's own: any case, anywhere in the text,
// up to its last byte.
TEST(TempNames, TellsWhetherTheInputMayHoldTheirNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"SELECT quillet FROM quillet.t", false},
      {"SELECT 1 FROM t WHERE x = 'QuilLet_in_1'", true},
      {"SELECT q, Q FROM quillet_", true},
      {"SELECT 1 -- quillet", false},
      {"qquillet_", true},
  };
  for (const auto& [sql, may] : cases) EXPECT_EQ(may_hold_generated_names(sql), may) << sql;
}

}  // namespace
}  // namespace quillet::rewrite
