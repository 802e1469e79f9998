/*
 * Sorts URL schemes by exact, case-sensitive comparison, so a scheme must arrive in lower case and
 * without its ":".
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillet::url {

inline bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

inline std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // "file" also ends here: it is special but has no default port.
  return std::nullopt;
}

}  // namespace quillet::url
