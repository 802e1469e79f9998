#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/literal_list.h"
#include "rewrite/profile.h"
#include "rewrite/result.h"

namespace quillet::rewrite {

// What a rule that writes a literal IN list in another form where it stands is given: the list,
// its items, the left side when it is a plain column, whether it is NOT IN, and the target.
struct ListFormInput {
  const ListSummary& list;
  std::span<const ListItem> items;
  std::optional<std::string_view> column;
  bool negated;
  const Profile& profile;
  const Options& options;
};

// The text that replaces the comparison, from the left side to the list's end, or why the list
// stays.
using ListForm = std::expected<std::string, std::string> (*)(const ListFormInput& in);

// Both forms name the left side once more than the list did, or wrap the whole comparison.
inline constexpr const char* kNotAPlainColumn =
    "the left side is not a plain column, which the rewritten comparison must name on its own";

}  // namespace quillet::rewrite
