#include "proxy/rewrite_hook.h"

namespace quillet::server::proxy {

// Moves nothing yet: every request goes as it came.
std::optional<UpstreamRewrite> rewrite_for_upstream(
    std::string_view, std::string_view, uint64_t,
    const std::function<std::optional<TableColumns>(std::string_view table)>&) {
  return std::nullopt;
}

std::optional<TableColumns> parse_describe(std::string_view) { return std::nullopt; }

}  // namespace quillet::server::proxy
