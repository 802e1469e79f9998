#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/stored_config.h"
#include "error/error.h"
#include "system/environment.h"

namespace quillet {

inline constexpr std::string_view kDefaultServerUrl = "http://127.0.0.1:8080";

// The server URL to talk to: option, QUILLET_BASE_URL, QUILLET_SERVER_URL, saved value, default.
// The result is the trimmed text as written (not re-serialised), without trailing slashes.
Outcome<std::string> resolve_server_url(const std::optional<std::string>& option, const StoredConfig& config,
                                        const Environment& env);

// The API key: a non-blank option, else QUILLET_API_KEY (only without an option), else the saved key.
std::optional<std::string> resolve_api_key(const std::optional<std::string>& option, const StoredConfig& config,
                                           const Environment& env);

// resolve_api_key, or the error that tells the user how to get a key.
Outcome<std::string> require_api_key(const std::optional<std::string>& option, const StoredConfig& config,
                                     const Environment& env);

// The workspace sent by an unauthenticated rewrite.
std::string resolve_workspace(const std::optional<std::string>& option);

}  // namespace quillet
