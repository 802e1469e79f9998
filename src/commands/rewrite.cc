#include "client/request.h"
#include "commands/handlers.h"
#include "commands/rewrite_request.h"
#include "commands/sql_input.h"
#include "config/effective_settings.h"
#include "error/quote.h"
#include "json/pretty.h"
#include "output/stream.h"

namespace quillet {

Status run_rewrite(const RewriteSettings& settings, const CommandContext& context) {
  auto sql = read_sql_input(settings.file);
  if (!sql) return std::unexpected(std::move(sql).error());
  auto server_url = resolve_server_url(settings.server_url, context.config, context.env);
  if (!server_url) return std::unexpected(std::move(server_url).error());

  std::string body = rewrite_request_body(*sql, settings);
  std::string().swap(*sql);  // the body holds its own copy; large inputs should not live twice

  std::string endpoint = "/v1/rewrite?format=";
  endpoint += query_value(settings.format);
  const std::string url_text = endpoint_url(*server_url, endpoint);
  auto client = build_http_client(context.io, context.env);
  auto url = parse_request_url(url_text);
  if (!url) return std::unexpected(std::move(url).error());

  ServiceHeader header;
  if (auto key = resolve_api_key(settings.api_key, context.config, context.env)) {
    header = {"x-api-key", std::move(*key)};
  } else {
    header = {"x-workspace", resolve_workspace(settings.workspace)};
  }
  auto response = send_request(client, "POST", *url, std::move(header), std::move(body));
  if (!response) return std::unexpected(std::move(response).error());
  auto checked = check_status(std::move(*response), "rewrite request");
  if (!checked) return std::unexpected(std::move(checked).error());

  if (settings.format == OutputFormat::SqlScript) {
    std::string text = read_text(*checked);
    text += '\n';
    return write_stdout(text);
  }
  auto printed = json::print_pretty_sorted(checked->body, write_stdout);
  if (!printed) {
    if (auto* invalid = std::get_if<json::ReadError>(&printed.error())) {
      return std::unexpected(decode_error(url_text, invalid->text()));
    }
    return std::unexpected(std::get<Error>(std::move(printed).error()));
  }
  return write_stdout("\n");
}

}  // namespace quillet
