#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::url {

// The system's ICU may carry an IDNA mapping table older than Unicode 15.1, which changed a
// few code points from disallowed (or mapped elsewhere) to mapped or ignored. Applies those
// changes ahead of ICU; returns nothing when `domain` (valid UTF-8) has none of them.
std::optional<std::string> apply_idna_updates(std::string_view domain);

}  // namespace quillet::url
