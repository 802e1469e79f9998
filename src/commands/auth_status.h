#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/stored_config.h"
#include "error/error.h"
#include "system/environment.h"

namespace quillet {

// What a command adds to the status block besides the config path and the saved configuration.
struct AuthStatusExtras {
  std::optional<std::string> workspace;
  std::optional<std::string> next_step;
  bool json = false;
  bool reveal = false;
};

// The status block's data. The saved key itself never appears: the key shown is the effective
// one, which QUILLET_API_KEY can override.
struct AuthStatusView {
  std::string config_path;
  std::optional<std::string> saved_server_url;
  bool saved_server_url_configured = false;
  std::optional<std::string> saved_server_url_storage_path;
  bool saved_api_key_configured = false;
  std::optional<std::string> saved_api_key_storage_path;
  std::string effective_server_url;
  bool effective_api_key_configured = false;
  std::optional<std::string> effective_api_key_preview;
  std::optional<std::string> effective_api_key;  // only when revealed
  std::optional<std::string> workspace_slug;
  std::optional<std::string> next_step;
};

// Fails only when the effective server URL does not resolve.
Outcome<AuthStatusView> auth_status_view(const std::filesystem::path& config_path, const StoredConfig& config,
                                         const AuthStatusExtras& extras, const Environment& env);

// The view as one compact JSON object; "saved_server_url" and "effective_api_key_preview" are
// null when absent, the other optional members are left out.
std::string auth_status_json(const AuthStatusView& view);

// The labelled text block, every line ending in a line feed.
std::string auth_status_text(const AuthStatusView& view);

// Prints the status block as text or JSON. Nothing is printed when it fails.
Status render_auth_status(const std::filesystem::path& config_path, const StoredConfig& config,
                          const AuthStatusExtras& extras, const Environment& env);

}  // namespace quillet
