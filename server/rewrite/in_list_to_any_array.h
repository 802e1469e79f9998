#pragma once

#include "rewrite/list_form.h"

namespace quillet::rewrite {

// in_list_to_any_array: `column = ANY('{…}')` for IN and `column <> ALL('{…}')` for NOT IN,
// where the engine has arrays; or why not.
std::expected<std::string, std::string> any_array_list(const ListFormInput& in);

}  // namespace quillet::rewrite
