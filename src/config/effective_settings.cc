/*
 * Settles the values a request runs with by ranking command-line option, environment and saved
 * configuration. The server URL is also checked and trimmed, while keys and the workspace are
 * passed on as written.
 */
#include "config/effective_settings.h"

#include "text/unicode.h"
#include "url/url.h"

namespace quillet {

Outcome<std::string> resolve_server_url(const std::optional<std::string>& option, const StoredConfig& config,
                                        const Environment& env) {
  std::string raw;
  // Any given option ends the search, even an empty one, which then fails below instead of falling
  // back to the environment.
  if (option) {
    raw = *option;
  } else if (auto base = usable_variable(env, "QUILLET_BASE_URL")) {
    raw = std::move(*base);
  } else if (auto server = usable_variable(env, "QUILLET_SERVER_URL")) {
    raw = std::move(*server);
  } else if (config.server_url) {
    raw = *config.server_url;
  } else {
    raw = kDefaultServerUrl;
  }

  const std::string_view trimmed = trim_white_space(raw);
  if (trimmed.empty()) return fail("server URL must not be empty");
  const auto parsed = url::parse(trimmed);
  if (!parsed) return fail("invalid server URL '" + std::string(trimmed) + "': " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") return fail("server URL must use http or https");

  std::string_view result = trimmed;
  while (result.ends_with('/')) result.remove_suffix(1);
  return std::string(result);
}

std::optional<std::string> resolve_api_key(const std::optional<std::string>& option, const StoredConfig& config,
                                           const Environment& env) {
  if (option) {
    if (!is_blank(*option)) return *option;
    // A blank option still shuts out the environment; only the saved key is left.
  } else if (auto from_env = usable_variable(env, "QUILLET_API_KEY")) {
    return from_env;
  }
  // The saved key is returned without a blank check, so a saved " " counts as a key.
  return config.api_key;
}

Outcome<std::string> require_api_key(const std::optional<std::string>& option, const StoredConfig& config,
                                     const Environment& env) {
  auto key = resolve_api_key(option, config, env);
  if (!key) {
    return fail("missing API key; run `quillet auth init` or `quillet auth login --api-key ...`, or pass --api-key");
  }
  return std::move(*key);
}

// Only a missing option gives "default"; an empty one stays empty.
std::string resolve_workspace(const std::optional<std::string>& option) { return option.value_or("default"); }

}  // namespace quillet
