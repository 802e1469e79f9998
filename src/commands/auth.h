#pragma once

// `quillet auth`: asks the service for a key, saves or forgets it, and shows the status block
// (where the settings come from, the key masked unless revealed) as text or JSON.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/args.h"
#include "commands/context.h"
#include "config/stored_config.h"
#include "error/error.h"
#include "json/record.h"
#include "system/environment.h"

namespace quillet {

// The compact JSON body of the bootstrap request: "workspace_slug" then "label", each only when
// its option was given, values as typed ("{}" with neither).
std::string bootstrap_request_body(const AuthInitCliArgs& args);

// A successful bootstrap answer. All three members are required strings.
struct AuthBootstrapResponse {
  std::string workspace_slug;
  std::string api_key;
  std::string api_key_preview;  // checked, but the status block computes its own preview
};

const json::RecordType<AuthBootstrapResponse>& bootstrap_response_type();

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

Status run_auth(const AuthCommand& command, const CommandContext& context);

}  // namespace quillet
