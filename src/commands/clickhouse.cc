#include <optional>
#include <string>
#include <string_view>

#include "client/read_json.h"
#include "client/request.h"
#include "commands/clickhouse_destination.h"
#include "commands/clickhouse_path.h"
#include "commands/clickhouse_text.h"
#include "commands/handlers.h"
#include "config/effective_settings.h"
#include "json/object_writer.h"
#include "output/print_json.h"
#include "output/stream.h"

namespace quillet {
namespace {

// One request of this family and how its answer is judged.
struct Call {
  std::string_view method;
  std::optional<std::string> destination_id;  // absent for the collection
  std::optional<std::string> body;
  std::string_view label;
};

struct Answer {
  http::Response response;
  std::string url;
};

Outcome<Answer> send(const ClickHouseApiCliArgs& api, Call call, const CommandContext& context) {
  auto client = build_http_client(context.io, context.env);
  auto server_url = resolve_server_url(api.server_url, context.config, context.env);
  if (!server_url) return std::unexpected(std::move(server_url).error());
  auto key = require_api_key(api.api_key, context.config, context.env);
  if (!key) return std::unexpected(std::move(key).error());

  std::string path(kDestinationsPath);
  if (call.destination_id) {
    auto one = destination_path(*call.destination_id);
    if (!one) return std::unexpected(std::move(one).error());
    path = std::move(*one);
  }
  std::string url = endpoint_url(*server_url, path);
  auto response =
      send_request(client, call.method, url, ServiceHeader{"x-api-key", std::move(*key)}, std::move(call.body));
  if (!response) return std::unexpected(std::move(response).error());
  auto checked = check_status(std::move(*response), call.label);
  if (!checked) return std::unexpected(std::move(checked).error());
  return Answer{std::move(*checked), std::move(url)};
}

// add, get and update answer with the destination they touched.
Status show_destination(const ClickHouseApiCliArgs& api, Call call, std::string_view title,
                        const CommandContext& context) {
  auto answer = send(api, std::move(call), context);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto destination = read_json(answer->response, destination_type(), answer->url);
  if (!destination) return std::unexpected(std::move(destination).error());
  if (api.json) return print_json(destination_json(*destination));
  return write_stdout(destination_text(title, *destination));
}

Status run_list(const ClickHouseApiCliArgs& api, const CommandContext& context) {
  auto answer = send(api, {"GET", std::nullopt, std::nullopt, "list clickhouse destinations"}, context);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto list = read_json(answer->response, destination_list_type(), answer->url);
  if (!list) return std::unexpected(std::move(list).error());
  if (api.json) return print_json(destination_list_json(*list));
  return write_stdout(destination_list_text(*list));
}

Status run_delete(const ClickHouseDeleteCliArgs& args, const CommandContext& context) {
  // Any 2xx is enough; the body is never read.
  auto answer =
      send(args.api, {"DELETE", args.destination_id, std::nullopt, "delete clickhouse destination"}, context);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (args.api.json) {
    return print_json(json::ObjectWriter().boolean("deleted", true).string("id", args.destination_id).finish());
  }
  return write_stdout(deleted_text(args.destination_id));
}

}  // namespace

Status run_clickhouse(const ClickHouseCommand& command, const CommandContext& context) {
  return std::visit(
      [&](const auto& args) -> Status {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, ClickHouseAddCliArgs>) {
          return show_destination(args.api,
                                  {"POST", std::nullopt, create_request_body(args), "create clickhouse destination"},
                                  "Created ClickHouse destination", context);
        } else if constexpr (std::is_same_v<Args, ClickHouseApiCliArgs>) {
          return run_list(args, context);
        } else if constexpr (std::is_same_v<Args, ClickHouseGetCliArgs>) {
          return show_destination(args.api, {"GET", args.destination_id, std::nullopt, "get clickhouse destination"},
                                  "ClickHouse destination", context);
        } else if constexpr (std::is_same_v<Args, ClickHouseUpdateCliArgs>) {
          return show_destination(
              args.api, {"PATCH", args.destination_id, update_request_body(args), "update clickhouse destination"},
              "Updated ClickHouse destination", context);
        } else {
          return run_delete(args, context);
        }
      },
      command.command);
}

}  // namespace quillet
