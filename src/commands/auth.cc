/*
 * Runs the auth commands: fetching a new API key, storing a given one, forgetting it, and showing
 * the current state. run_auth picks the handler. Those that change something edit a copy of the
 * stored config, save it, and only then print the status from that same copy. Printing goes
 * through one path: auth_status_view resolves the values in force, and either auth_status_json or
 * auth_status_text renders them. The full key reaches the view only when the extras ask for it.
 */
#include "commands/auth.h"

#include "client/read_json.h"
#include "client/request.h"
#include "config/effective_settings.h"
#include "json/object_writer.h"
#include "output/labelled_text.h"
#include "output/print_json.h"
#include "output/stream.h"
#include "output/style.h"
#include "output/terminal_text.h"
#include "text/mask.h"
#include "text/unicode.h"

namespace quillet {
namespace {

// The host is an example; the user replaces the whole URL with their own ClickHouse endpoint.
constexpr std::string_view kNextStep =
    "Run `quillet clickhouse add --name production --upstream https://clickhouse.example.com:8443/`.";

// Leaves the member out when there is no value, where add_nullable writes an explicit null.
// Swapping the two changes the JSON that scripts read.
void add_optional(json::ObjectWriter& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) out.string(name, *value);
}

void add_nullable(json::ObjectWriter& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    out.string(name, *value);
  } else {
    out.null(name);
  }
}

// A saved file's line: its path, or that nothing is saved.
std::string saved_in(const std::optional<std::string>& path) { return path ? shown(*path) : "not saved"; }

// Prints the status block as text or JSON. Nothing is printed when it fails.
Status print_status(const std::filesystem::path& config_path, const StoredConfig& config,
                    const AuthStatusExtras& extras, const Environment& env) {
  // The view is built from the config passed in, not from the context, so after a save the caller
  // must hand over its changed copy.
  auto view = auth_status_view(config_path, config, extras, env);
  if (!view) return std::unexpected(std::move(view).error());
  if (extras.json) return print_json(auth_status_json(*view));
  return write_stdout(auth_status_text(*view));
}

Status init(const AuthInitCliArgs& args, const CommandContext& context) {
  auto server_url = resolve_server_url(args.server_url, context.config, context.env);
  if (!server_url) return std::unexpected(std::move(server_url).error());
  auto client = build_http_client(context.io, context.env);
  // Kept as its own string because it is used twice: for the request, and in the error if the
  // answer does not decode.
  const std::string url = endpoint_url(*server_url, "/v1/auth/bootstrap");
  // Asking for a key needs no key: neither service header is sent.
  auto response = send_request(client, "POST", url, std::nullopt, bootstrap_request_body(args));
  if (!response) return std::unexpected(std::move(response).error());
  auto checked = check_status(std::move(*response), "bootstrap auth");
  if (!checked) return std::unexpected(std::move(checked).error());
  auto answer = read_json(*checked, bootstrap_response_type(), url);
  if (!answer) return std::unexpected(std::move(answer).error());

  // The config is touched only once the answer has decoded, so a failed request, a non-2xx status
  // or a malformed body leaves the saved settings as they were.
  StoredConfig config = context.config;
  config.api_key = std::move(answer->api_key);
  // The resolved URL is saved along with the key, so later commands that resolve from the config
  // find the server that issued it.
  config.server_url = std::move(*server_url);
  if (auto saved = save_stored_config(context.config_path, config); !saved) return saved;
  // The final true is `reveal`: init prints the new key in full, while login and logout pass false
  // and show only the preview.
  AuthStatusExtras extras{std::move(answer->workspace_slug), std::string(kNextStep), args.json, true};
  return print_status(context.config_path, config, extras, context.env);
}

Status login(const AuthLoginCliArgs& args, const CommandContext& context) {
  // Nothing is sent to the service here; the key is stored as resolved, and a wrong one shows up
  // only when it is used.
  auto key = resolve_api_key(args.api_key, context.config, context.env);
  if (!key) return fail("missing API key; run `quillet auth init`, pass --api-key, or set QUILLET_API_KEY");
  auto server_url = resolve_server_url(args.server_url, context.config, context.env);
  if (!server_url) return std::unexpected(std::move(server_url).error());

  // Both values are resolved before the copy is made, so a missing key or a bad URL ends the
  // command with nothing saved.
  StoredConfig config = context.config;
  config.api_key = std::move(*key);
  config.server_url = std::move(*server_url);
  if (auto saved = save_stored_config(context.config_path, config); !saved) return saved;
  return print_status(context.config_path, config, {std::nullopt, std::nullopt, args.json, false}, context.env);
}

Status logout(const AuthOutputCliArgs& args, const CommandContext& context) {
  StoredConfig config = context.config;
  // Only the key is dropped; a saved server URL survives logout. The status below resolves the key
  // afresh from this copy and the environment, so it reports what is still in force rather than
  // what was removed.
  config.api_key.reset();
  if (auto saved = save_stored_config(context.config_path, config); !saved) return saved;
  return print_status(context.config_path, config, {std::nullopt, std::nullopt, args.json, false}, context.env);
}

Status show(const AuthShowCliArgs& args, const CommandContext& context) {
  // Saves nothing, and is the only command where the user decides whether the key is revealed.
  return print_status(context.config_path, context.config, {std::nullopt, std::nullopt, args.json, args.reveal},
                      context.env);
}

}  // namespace

// With neither option given, the body is an object without members. It is still sent as JSON,
// since the caller passes a string rather than nullopt.
std::string bootstrap_request_body(const AuthInitCliArgs& args) {
  json::ObjectWriter body;
  if (args.workspace_slug) body.string("workspace_slug", *args.workspace_slug);
  if (args.label) body.string("label", *args.label);
  return body.finish();
}

const json::RecordType<AuthBootstrapResponse>& bootstrap_response_type() {
  // Built on the first call and shared afterwards, which is why a reference can be returned. The
  // member names must match the service's answer.
  static const auto type = json::RecordType<AuthBootstrapResponse>("AuthBootstrapResponse")
                               .member("workspace_slug", &AuthBootstrapResponse::workspace_slug)
                               .member("api_key", &AuthBootstrapResponse::api_key)
                               .member("api_key_preview", &AuthBootstrapResponse::api_key_preview);
  return type;
}

Outcome<AuthStatusView> auth_status_view(const std::filesystem::path& config_path, const StoredConfig& config,
                                         const AuthStatusExtras& extras, const Environment& env) {
  // No command-line value is passed, here or for the key below, so the view shows what a later
  // command without flags would use. Init and login have already put their flag values into
  // `config`.
  auto server_url = resolve_server_url(std::nullopt, config, env);
  if (!server_url) return std::unexpected(std::move(server_url).error());

  AuthStatusView view;
  // Set before the storage paths below, which copy it. Bytes that are not valid UTF-8 are
  // replaced, so this text is for display and not for opening the file.
  view.config_path = to_utf8_lossy(config_path.native());
  view.saved_server_url = config.server_url;
  view.saved_server_url_configured = config.server_url.has_value();
  if (config.server_url) view.saved_server_url_storage_path = view.config_path;
  view.saved_api_key_configured = config.api_key.has_value();
  if (config.api_key) view.saved_api_key_storage_path = view.config_path;
  view.effective_server_url = std::move(*server_url);
  // A missing key is not an error for the status: the flag keeps its default and both key fields
  // stay empty.
  if (auto key = resolve_api_key(std::nullopt, config, env)) {
    view.effective_api_key_configured = true;
    // The preview has to be made first, because the next line may move the key away.
    view.effective_api_key_preview = mask_api_key(*key);
    if (extras.reveal) view.effective_api_key = std::move(*key);
  }
  view.workspace_slug = extras.workspace;
  view.next_step = extras.next_step;
  return view;
}

// Members written as nullable are present in every answer, so a script can read them without
// checking. The storage paths, the revealed key, the workspace and the next step appear only when
// they have a value.
std::string auth_status_json(const AuthStatusView& view) {
  json::ObjectWriter out(512);
  out.string("config_path", view.config_path);
  add_nullable(out, "saved_server_url", view.saved_server_url);
  out.boolean("saved_server_url_configured", view.saved_server_url_configured);
  add_optional(out, "saved_server_url_storage_path", view.saved_server_url_storage_path);
  out.boolean("saved_api_key_configured", view.saved_api_key_configured);
  add_optional(out, "saved_api_key_storage_path", view.saved_api_key_storage_path);
  out.string("effective_server_url", view.effective_server_url);
  out.boolean("effective_api_key_configured", view.effective_api_key_configured);
  add_nullable(out, "effective_api_key_preview", view.effective_api_key_preview);
  add_optional(out, "effective_api_key", view.effective_api_key);
  add_optional(out, "workspace_slug", view.workspace_slug);
  add_optional(out, "next_step", view.next_step);
  return out.finish();
}

std::string auth_status_text(const AuthStatusView& view) {
  std::string key = "not configured";
  // The full key takes precedence over the preview. The view holds both after a reveal, and the
  // hint about --reveal would then be pointless.
  if (view.effective_api_key) {
    key = shown(*view.effective_api_key);
  } else if (view.effective_api_key_preview) {
    key = shown(*view.effective_api_key_preview);
    key += ' ';
    key += styled("(use `quillet auth show --reveal` to print it)", style::kDim);
  }
  LabelledText out;
  out.heading("Quillet auth")
      .line("Server URL:", shown(view.effective_server_url))
      .line("Saved server URL file:", saved_in(view.saved_server_url_storage_path))
      .line("API key:", key)
      .line("Saved API key file:", saved_in(view.saved_api_key_storage_path));
  // Of the commands here only init supplies a workspace and a next step, so the other status
  // blocks end after the saved key line.
  if (view.workspace_slug) out.line("Workspace:", shown(*view.workspace_slug));
  if (view.next_step) out.next().step(styled(*view.next_step, style::kValue));
  return std::move(out).finish();
}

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
          // The last branch takes whatever is left, which must convert to AuthShowCliArgs. A new
          // kind of command needs its own branch above, or it will fail to compile or be run as
          // show.
          return show(args, context);
        }
      },
      command.command);
}

}  // namespace quillet
