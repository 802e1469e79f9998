/*
 * Gathers the authentication settings into an AuthStatusView and renders it as JSON or labelled
 * text. render_auth_status drives the rest: it builds the view, returns early if that fails, then
 * formats and writes it in one go. Both renderers work from the view alone, so whether the key may
 * be shown in full is settled once, in auth_status_view.
 */
#include "commands/auth_status.h"

#include "config/effective_settings.h"
#include "json/object_writer.h"
#include "text/mask.h"
#include "output/print_json.h"
#include "output/stream.h"
#include "output/style.h"
#include "output/terminal_text.h"
#include "text/unicode.h"

namespace quillet {
namespace {

// Only the label is styled here. The value goes in as given, so callers pass it through shown() or
// style it first.
void add_line(std::string& out, std::string_view label, std::string_view value) {
  out += styled(label, style::kLabel);
  out += ' ';
  out += value;
  out += '\n';
}

// A label with nothing to show after it but a fixed phrase.
void add_missing(std::string& out, std::string_view label, std::string_view phrase) {
  // No space is added between the two, so the phrase brings its own, as in " not saved".
  out += styled(label, style::kLabel);
  out += phrase;
  out += '\n';
}

// An empty string is still written; only an absent value drops the member.
void add_optional(json::ObjectWriter& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) out.string(name, *value);
}

// Keeps the member in the object whether or not there is a value, so that readers can rely on its
// name being there.
void add_nullable(json::ObjectWriter& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    out.string(name, *value);
  } else {
    out.null(name);
  }
}

}  // namespace

Outcome<AuthStatusView> auth_status_view(const std::filesystem::path& config_path, const StoredConfig& config,
                                         const AuthStatusExtras& extras, const Environment& env) {
  // No value comes from the command line here, hence the nullopt; the environment and the saved
  // configuration decide.
  auto server_url = resolve_server_url(std::nullopt, config, env);
  if (!server_url) return std::unexpected(std::move(server_url).error());

  AuthStatusView view;
  // JSON text has to be valid UTF-8 but a path need not be. Bytes that don't decode are replaced,
  // so the path shown can differ from the real one.
  view.config_path = to_utf8_lossy(config_path.native());
  view.saved_server_url = config.server_url;
  view.saved_server_url_configured = config.server_url.has_value();
  // Copies the converted path, so config_path must be set before this line and the one for the
  // key.
  if (config.server_url) view.saved_server_url_storage_path = view.config_path;
  view.saved_api_key_configured = config.api_key.has_value();
  if (config.api_key) view.saved_api_key_storage_path = view.config_path;
  view.effective_server_url = std::move(*server_url);
  // A missing key is a normal state, not an error: the view then keeps false and two absent
  // values, even when reveal was asked for.
  if (auto key = resolve_api_key(std::nullopt, config, env)) {
    view.effective_api_key_configured = true;
    // The preview has to be made before the next line moves the key away.
    view.effective_api_key_preview = mask_api_key(*key);
    if (extras.reveal) view.effective_api_key = std::move(*key);
  }
  view.workspace_slug = extras.workspace;
  view.next_step = extras.next_step;
  return view;
}

std::string auth_status_json(const AuthStatusView& view) {
  json::ObjectWriter out(512);
  // The order of these calls is the order of the members in the output, which the tests compare as
  // a whole string.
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
  std::string out;
  out += styled("Quillet auth", style::kHeading);
  out += "\n\n";
  add_line(out, "Server URL:", shown(view.effective_server_url));
  if (view.saved_server_url_storage_path) {
    add_line(out, "Saved server URL file:", shown(*view.saved_server_url_storage_path));
  } else {
    add_missing(out, "Saved server URL file:", " not saved");
  }
  // A revealed key comes with its preview also set, so this test must come first or the full key
  // would never be printed.
  if (view.effective_api_key) {
    add_line(out, "API key:", shown(*view.effective_api_key));
  } else if (view.effective_api_key_preview) {
    std::string value = shown(*view.effective_api_key_preview);
    value += ' ';
    value += styled("(use `quillet auth show --reveal` to print it)", style::kDim);
    add_line(out, "API key:", value);
  } else {
    add_missing(out, "API key:", " not configured");
  }
  if (view.saved_api_key_storage_path) {
    add_line(out, "Saved API key file:", shown(*view.saved_api_key_storage_path));
  } else {
    add_missing(out, "Saved API key file:", " not saved");
  }
  if (view.workspace_slug) add_line(out, "Workspace:", shown(*view.workspace_slug));
  if (view.next_step) {
    out += '\n';
    out += styled("Next", style::kHeading);
    out += "\n  ";
    out += styled(*view.next_step, style::kValue);
    out += '\n';
  }
  return out;
}

Status render_auth_status(const std::filesystem::path& config_path, const StoredConfig& config,
                          const AuthStatusExtras& extras, const Environment& env) {
  auto view = auth_status_view(config_path, config, extras, env);
  if (!view) return std::unexpected(std::move(view).error());
  if (extras.json) return print_json(auth_status_json(*view));
  return write_stdout(auth_status_text(*view));
}

}  // namespace quillet
