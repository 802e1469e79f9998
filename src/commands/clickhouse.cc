/*
 * Runs the commands that list, create, read, change and delete ClickHouse destinations on the
 * service. run_clickhouse picks the handler from the type of the parsed arguments; the handler
 * describes its request as a Call and passes it to send, which resolves the settings, makes the
 * request and checks the status. Except for delete, the body is then read into a record, and the
 * last step prints it as JSON or text. Failures are handed back as error values at each step, so a
 * handler prints nothing of its own after one.
 */
#include "commands/clickhouse.h"

#include <optional>

#include "client/read_json.h"
#include "client/request.h"
#include "config/effective_settings.h"
#include "json/object_writer.h"
#include "output/labelled_text.h"
#include "output/print_json.h"
#include "output/stream.h"
#include "output/style.h"
#include "output/terminal_text.h"
#include "url/percent_encode.h"
#include "url/url.h"

namespace quillet {
namespace {

// The closing slash matters: without it a path such as "/v1/proxy/clickhouse-old" would match too.
constexpr std::string_view kProxyPathPrefix = "/v1/proxy/clickhouse/";

// These would change which resource the URL names. A slash starts a new segment, URL parsers treat
// a backslash in http addresses as a slash, and a bare percent sign could make part of the id read
// as an escape: "a%2Fb" has to travel as "a%252Fb".
bool ends_segment_or_escapes(char c) { return c == '/' || c == '\\' || c == '%'; }

// One request of this family and how its answer is judged.
struct Call {
  std::string_view method;
  std::optional<std::string> destination_id;  // absent for the collection
  std::optional<std::string> body;
  std::string_view label;
};

// A response that has passed check_status, with the URL it came from, which read_json is given
// along with the body.
struct Answer {
  http::Response response;
  std::string url;
};

// The server URL, the key and the destination path are all settled before the request goes out, so
// a bad id or a missing key costs no traffic. The first failure is the one returned. The call is
// taken by value so that its body can be moved into the request.
Outcome<Answer> send(const ClickHouseApiCliArgs& api, Call call, const CommandContext& context) {
  auto client = build_http_client(context.io, context.env);
  auto server_url = resolve_server_url(api.server_url, context.config, context.env);
  if (!server_url) return std::unexpected(std::move(server_url).error());
  auto key = require_api_key(api.api_key, context.config, context.env);
  if (!key) return std::unexpected(std::move(key).error());

  std::string path(kDestinationsPath);
  // Without an id the path stays that of the collection, as for list and add.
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
  // The body is read into a record even for JSON output, so what is printed is rebuilt from the
  // known members and not echoed from the service.
  auto destination = read_json(answer->response, destination_type(), answer->url);
  if (!destination) return std::unexpected(std::move(destination).error());
  if (api.json) return print_json(destination_json(*destination));
  return write_stdout(destination_text(title, *destination));
}

Status run_list(const ClickHouseApiCliArgs& api, const CommandContext& context) {
  // Call is filled by position: method, destination id, body, label. The two nullopt values mean
  // the collection and no body.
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
    // The id is the one the user typed, as there is no answer to take it from.
    return print_json(json::ObjectWriter().boolean("deleted", true).string("id", args.destination_id).finish());
  }
  return write_stdout(deleted_text(args.destination_id));
}

}  // namespace

const json::RecordType<ClickHouseDestination>& destination_type() {
  static const auto type = json::RecordType<ClickHouseDestination>("ClickHouseDestinationResponse")
                               .member("id", &ClickHouseDestination::id)
                               .member("name", &ClickHouseDestination::name)
                               .member("upstream_base_url", &ClickHouseDestination::upstream_base_url)
                               .member("min_in_list_items", &ClickHouseDestination::min_in_list_items)
                               .member("proxy_path", &ClickHouseDestination::proxy_path)
                               .member("proxy_base_url", &ClickHouseDestination::proxy_base_url);
  return type;
}

const json::RecordType<ClickHouseDestinationList>& destination_list_type() {
  // Each element of the array is read with destination_type(), so a destination has the same
  // required shape in a list as on its own.
  static const auto type = json::RecordType<ClickHouseDestinationList>("ClickHouseDestinationListResponse")
                               .member("destinations", &ClickHouseDestinationList::destinations, destination_type());
  return type;
}

std::string destination_json(const ClickHouseDestination& destination) {
  return json::ObjectWriter(128 + destination.name.size() + destination.upstream_base_url.size() +
                            destination.proxy_base_url.size())
      .string("id", destination.id)
      .string("name", destination.name)
      .string("upstream_base_url", destination.upstream_base_url)
      .number("min_in_list_items", destination.min_in_list_items)
      .string("proxy_path", destination.proxy_path)
      .string("proxy_base_url", destination.proxy_base_url)
      .finish();
}

std::string destination_list_json(const ClickHouseDestinationList& list) {
  std::string array = "[";
  for (const auto& destination : list.destinations) {
    // The array starts as "[", one character, so a greater size means that an element is already
    // there. Two destinations give "[{...},{...}]" and none gives "[]".
    if (array.size() > 1) array += ',';
    array += destination_json(destination);
  }
  array += ']';
  // The array is already JSON text and goes in raw; written as a string it would be quoted and
  // escaped.
  return json::ObjectWriter(array.size() + 32).raw("destinations", array).finish();
}

std::string create_request_body(const ClickHouseAddCliArgs& args) {
  json::ObjectWriter body;
  body.string("name", args.name).string("upstream_base_url", args.upstream_base_url);
  if (args.min_in_list_items) body.number("min_in_list_items", *args.min_in_list_items);
  return body.finish();
}

// Sends only what the user gave, so a new name alone yields {"name":"..."} and says nothing about
// the other settings. With no option given the body is "{}".
std::string update_request_body(const ClickHouseUpdateCliArgs& args) {
  json::ObjectWriter body;
  if (args.name) body.string("name", *args.name);
  if (args.upstream_base_url) body.string("upstream_base_url", *args.upstream_base_url);
  if (args.min_in_list_items) body.number("min_in_list_items", *args.min_in_list_items);
  return body.finish();
}

// Turns an id into exactly one segment below the collection path. Bytes that would end or alter
// the segment become a percent sign and two hexadecimal digits: "a b/c" gives "a%20b%2Fc", the
// slash being byte 2F, so the digits at index 2 and 15.
Outcome<std::string> destination_path(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string segment;
  segment.reserve(id.size());
  for (const char c : id) {
    // Where char is signed, a byte such as C3 is negative, and shifting it would index kHex before
    // its start.
    const auto byte = static_cast<unsigned char>(c);
    // The path set holds the controls (tab and line breaks included), space, "?" and "#".
    if (url::in_encode_set(byte, url::EncodeSet::kPath) || ends_segment_or_escapes(c)) {
      segment += '%';
      segment += kHex[byte >> 4];
      segment += kHex[byte & 0xf];
    } else {
      segment += c;
    }
  }
  // Dots are not escaped, and URL handling resolves "." and ".." away, while an empty id would
  // leave just the collection path with a slash. A request for one destination would then reach
  // another path, so these ids fail. An id of "%2e%2e" is no way around this, since its percent
  // signs are escaped.
  if (segment.empty() || segment == "." || segment == "..") {
    return fail("destination id must not be empty, \".\" or \"..\"");
  }
  std::string path(kDestinationsPath);
  path += '/';
  path += segment;
  return path;
}

// Looks at the parsed path, so the prefix appearing in a query or host name does not count. A URL
// that does not parse, or whose path is opaque, gives false.
bool proxy_needs_api_key(std::string_view proxy_base_url) {
  auto parsed = url::parse(proxy_base_url);
  return parsed && !parsed->opaque_path && parsed->path.starts_with(kProxyPathPrefix);
}

std::string destination_text(std::string_view title, const ClickHouseDestination& destination) {
  // Built once because it appears twice, in the address line and in the first step.
  const std::string proxy = styled(shown(destination.proxy_base_url), style::kValue);
  LabelledText out;
  out.heading(title)
      .line("Name:", shown(destination.name))
      .line("ID:", styled(shown(destination.id), style::kDim))
      .line("Upstream:", shown(destination.upstream_base_url))
      .line("Proxy base URL:", proxy)
      .line("Proxy path:", shown(destination.proxy_path))
      .line("Min IN-list items:", std::to_string(destination.min_in_list_items))
      .next()
      .step("Point your ClickHouse HTTP client at " + proxy);
  // The hint about the key is shown only when the address goes through the proxy path.
  if (proxy_needs_api_key(destination.proxy_base_url)) {
    out.step("Raw HTTP requests to that proxy also need your Quillet API key in " +
             styled("X-API-Key", style::kLabel));
  }
  return std::move(out).finish();
}

std::string destination_list_text(const ClickHouseDestinationList& list) {
  LabelledText out;
  // An empty list gets this one sentence in place of the heading.
  if (list.destinations.empty()) return std::move(out.text(styled("No ClickHouse destinations.", style::kDim))).finish();
  out.heading("ClickHouse destinations");
  for (const auto& destination : list.destinations) {
    out.text(styled(shown(destination.name), style::kValue) + "  " + styled(shown(destination.id), style::kDim))
        .line("Proxy:", shown(destination.proxy_base_url), "  ")
        .line("Upstream:", shown(destination.upstream_base_url), "  ")
        .line("Min IN-list items:", std::to_string(destination.min_in_list_items), "  ")
        .blank();
  }
  return std::move(out).finish();
}

std::string deleted_text(std::string_view id) {
  return std::move(LabelledText().text(styled("Deleted ClickHouse destination", style::kHeading) + " " +
                                       styled(shown(id), style::kDim)))
      .finish();
}

Status run_clickhouse(const ClickHouseCommand& command, const CommandContext& context) {
  return std::visit(
      [&](const auto& args) -> Status {
        using Args = std::decay_t<decltype(args)>;
        // The arguments' types have different members, so the choice is made at compile time and
        // the branches not taken are dropped for each type. A plain if would have to compile all
        // of them for every type.
        if constexpr (std::is_same_v<Args, ClickHouseAddCliArgs>) {
          return show_destination(args.api,
                                  {"POST", std::nullopt, create_request_body(args), "create clickhouse destination"},
                                  "Created ClickHouse destination", context);
        } else if constexpr (std::is_same_v<Args, ClickHouseApiCliArgs>) {
          // Listing takes no options beyond the shared ones, so the shared type itself stands for
          // this command.
          return run_list(args, context);
        } else if constexpr (std::is_same_v<Args, ClickHouseGetCliArgs>) {
          return show_destination(args.api, {"GET", args.destination_id, std::nullopt, "get clickhouse destination"},
                                  "ClickHouse destination", context);
        } else if constexpr (std::is_same_v<Args, ClickHouseUpdateCliArgs>) {
          return show_destination(
              args.api, {"PATCH", args.destination_id, update_request_body(args), "update clickhouse destination"},
              "Updated ClickHouse destination", context);
        } else {
          // Whatever remains must be accepted by run_delete. A new kind of command added without
          // its own branch would land here and fail to compile unless it converts to the delete
          // arguments.
          return run_delete(args, context);
        }
      },
      command.command);
}

}  // namespace quillet
