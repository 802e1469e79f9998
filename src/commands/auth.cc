#include "client/read_json.h"
#include "client/request.h"
#include "commands/auth_bootstrap.h"
#include "commands/auth_status.h"
#include "commands/handlers.h"
#include "config/effective_settings.h"

namespace quillet {
namespace {

// The host is an example; the user replaces the whole URL with their own ClickHouse endpoint.
constexpr std::string_view kNextStep =
    "Run `quillet clickhouse add --name production --upstream https://clickhouse.example.com:8443/`.";

Status init(const AuthInitCliArgs& args, const CommandContext& context) {
  auto server_url = resolve_server_url(args.server_url, context.config, context.env);
  if (!server_url) return std::unexpected(std::move(server_url).error());
  auto client = build_http_client(context.io, context.env);
  const std::string url = endpoint_url(*server_url, "/v1/auth/bootstrap");
  // Asking for a key needs no key: neither service header is sent.
  auto response = send_request(client, "POST", url, std::nullopt, bootstrap_request_body(args));
  if (!response) return std::unexpected(std::move(response).error());
  auto checked = check_status(std::move(*response), "bootstrap auth");
  if (!checked) return std::unexpected(std::move(checked).error());
  auto answer = read_json(*checked, bootstrap_response_type(), url);
  if (!answer) return std::unexpected(std::move(answer).error());

  StoredConfig config = context.config;
  config.api_key = std::move(answer->api_key);
  config.server_url = std::move(*server_url);
  if (auto saved = save_stored_config(context.config_path, config); !saved) return saved;
  AuthStatusExtras extras{std::move(answer->workspace_slug), std::string(kNextStep), args.json, true};
  return render_auth_status(context.config_path, config, extras, context.env);
}

Status login(const AuthLoginCliArgs& args, const CommandContext& context) {
  auto key = resolve_api_key(args.api_key, context.config, context.env);
  if (!key) return fail("missing API key; run `quillet auth init`, pass --api-key, or set QUILLET_API_KEY");
  auto server_url = resolve_server_url(args.server_url, context.config, context.env);
  if (!server_url) return std::unexpected(std::move(server_url).error());

  StoredConfig config = context.config;
  config.api_key = std::move(*key);
  config.server_url = std::move(*server_url);
  if (auto saved = save_stored_config(context.config_path, config); !saved) return saved;
  return render_auth_status(context.config_path, config, {std::nullopt, std::nullopt, args.json, false},
                            context.env);
}

Status logout(const AuthOutputCliArgs& args, const CommandContext& context) {
  StoredConfig config = context.config;
  config.api_key.reset();
  if (auto saved = save_stored_config(context.config_path, config); !saved) return saved;
  return render_auth_status(context.config_path, config, {std::nullopt, std::nullopt, args.json, false},
                            context.env);
}

Status show(const AuthShowCliArgs& args, const CommandContext& context) {
  return render_auth_status(context.config_path, context.config,
                            {std::nullopt, std::nullopt, args.json, args.reveal}, context.env);
}

}  // namespace

Status run_auth(const AuthCommand& command, const CommandContext& context) {
  return std::visit(
      [&](const auto& args) -> Status {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, AuthInitCliArgs>) {
          return init(args, context);
        } else if constexpr (std::is_same_v<Args, AuthLoginCliArgs>) {
          return login(args, context);
        } else if constexpr (std::is_same_v<Args, AuthOutputCliArgs>) {
          return logout(args, context);
        } else {
          return show(args, context);
        }
      },
      command.command);
}

}  // namespace quillet
