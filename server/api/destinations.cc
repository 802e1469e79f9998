/*
 * Handles creating, listing, reading, changing and deleting a workspace's ClickHouse destinations.
 * Create and update follow one path: the body is parsed into a record, its fields are checked, the
 * upstream URL is normalised, and then the store is called, so a refused request changes nothing.
 * Store answers come in two layers, a failed call outside and a refusal or missing destination
 * inside, and each handler must test the outer one first. Successful answers that show a
 * destination go through destination_json, so they share one shape.
 */
#include <algorithm>
#include <expected>
#include <string>

#include "api/api.h"
#include "api/keys.h"
#include "api/routes.h"
#include "json/object_writer.h"
#include "json/record.h"
#include "proxy/forwarding.h"
#include "text/unicode.h"
#include "url/url.h"

namespace quillet::server {
namespace {

// An absent min_in_list_items is replaced by the default on creation, so the stored destination
// holds a concrete number.
struct CreateBody {
  std::string name;
  std::string upstream_base_url;
  std::optional<uint64_t> min_in_list_items;
};

// Here absence has a meaning of its own: a field left out stays empty all the way into
// DestinationChange, while one that is present is checked as on creation.
struct UpdateBody {
  std::optional<std::string> name;
  std::optional<std::string> upstream_base_url;
  std::optional<uint64_t> min_in_list_items;
};

const json::RecordType<CreateBody>& create_body() {
  // A function-local static is built once, on the first call, and that is thread-safe in C++; the
  // returned reference stays valid for later requests.
  static const auto type = json::RecordType<CreateBody>("ClickHouseDestinationCreateRequest")
                               .member("name", &CreateBody::name)
                               .member("upstream_base_url", &CreateBody::upstream_base_url)
                               .member("min_in_list_items", &CreateBody::min_in_list_items);
  return type;
}

const json::RecordType<UpdateBody>& update_body() {
  static const auto type = json::RecordType<UpdateBody>("ClickHouseDestinationUpdateRequest")
                               .member("name", &UpdateBody::name)
                               .member("upstream_base_url", &UpdateBody::upstream_base_url)
                               .member("min_in_list_items", &UpdateBody::min_in_list_items);
  return type;
}

// The reason a field is unacceptable, or empty.
std::string check_name(const std::string& name) {
  return is_blank(name) ? "name must not be blank" : "";
}

// The upstream in the form it is stored and shown: the parser's serialisation, so what is kept is
// what was checked. Text the parser would silently repair (controls, surrounding spaces) and
// credentials, which every listing would show, are refused instead. So is a host whose address
// upstreams may not have, or the service's own address and port; the proxy judges the addresses
// again each time it connects, since a name can resolve elsewhere later (or resolve only then).
std::expected<std::string, std::string> normalize_upstream(const Service& service, const std::string& upstream) {
  // The lambda takes unsigned char on purpose: where char is signed, the bytes of a UTF-8 letter
  // would be negative, compare below 0x20 and be refused as controls.
  const bool has_control =
      std::ranges::any_of(upstream, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // This has to come before the parse, whose result no longer shows what was repaired. Comparing
  // sizes is enough, since trimming can only shorten the text.
  if (has_control || trim_white_space(upstream).size() != upstream.size()) {
    return std::unexpected("upstream_base_url must not contain control characters or surrounding spaces");
  }
  auto parsed = url::parse(upstream);
  if (!parsed) {
    std::string reason = "upstream_base_url is not a valid URL: ";
    reason += parsed.error();
    return std::unexpected(reason);
  }
  // An allow-list, so any other scheme the parser accepts is refused. The host check further down
  // can therefore count on an http or https URL.
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected("upstream_base_url must use http or https");
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return std::unexpected("upstream_base_url must not contain credentials");
  }
  // ClickHouse reads them from the query as well; the client sends its own with each request.
  const std::string query = parsed->query.value_or("");
  if (proxy::query_parameter(query, "user") || proxy::query_parameter(query, "password")) {
    return std::unexpected("upstream_base_url must not contain credentials (user or password parameters)");
  }
  // The result is a reason for refusal, so an empty one means the host is accepted. It uses the
  // parsed host and port rather than the raw text, judging the same reading of the URL that is
  // stored.
  if (auto reason = service.upstream_addresses.refuse_host(parsed->hostname(), parsed->effective_port())) {
    std::string message = "upstream_base_url is not allowed: ";
    message += *reason;
    return std::unexpected(message);
  }
  return parsed->href();
}

// The proxy path and base URL are worked out from the id and the service's public URL for each
// answer, so a changed public URL shows up for existing destinations without touching the store.
std::string destination_json(const Service& service, const Destination& d) {
  const std::string path = proxy_path(d.id);
  std::string proxy_base_url = service.public_url;
  proxy_base_url += path;
  return json::ObjectWriter()
      .string("id", d.id)
      .string("name", d.name)
      .string("upstream_base_url", d.upstream_base_url)
      .number("min_in_list_items", d.min_in_list_items)
      .string("proxy_path", path)
      .string("proxy_base_url", proxy_base_url)
      .finish();
}

Response not_found() { return error_response(404, "destination not found"); }

}  // namespace

// Checks run from cheap to costly: shape, parse, lengths, name, then URL. The id is drawn after
// they pass, and the store is called last. The first failing check decides the answer, so a client
// sees one problem at a time.
Response create_destination(Service& service, const Request& request, int64_t workspace) {
  if (!looks_like_object(request.body)) return error_response(400, "request body must be a JSON object");
  auto body = json::read_record(request.body, create_body());
  if (!body) return invalid_body(body.error().text());
  if (auto too_long = check_field_length(service, "name", body->name)) return *too_long;
  if (auto too_long = check_field_length(service, "upstream_base_url", body->upstream_base_url)) return *too_long;
  if (auto reason = check_name(body->name); !reason.empty()) return error_response(400, reason);
  auto upstream = normalize_upstream(service, body->upstream_base_url);
  if (!upstream) return error_response(400, upstream.error());
  // 12 random bytes give an id of 24 hex characters. It is drawn here rather than taken from the
  // client, and a failed draw is an internal error, not a store error.
  auto id = random_hex(12);
  if (!id) return internal_error(id.error());
  Destination d{*id, body->name, *upstream,
                body->min_in_list_items.value_or(rewrite_defaults::kMinInListItems)};
  // The limit travels with the call instead of being checked by a separate count here, which could
  // be out of date by the time of the insert. A false inside a successful result means the
  // workspace is full, answered with 409.
  auto added = service.store.add_destination(workspace, d, service.max_destinations);
  if (!added) return store_error(added.error());
  if (!*added) {
    return error_response(409, "workspace already has " + std::to_string(service.max_destinations) +
                                   " destinations, the most allowed; delete one to add another");
  }
  return json_response(201, destination_json(service, d));
}

Response list_destinations(Service& service, int64_t workspace) {
  auto list = service.store.list_destinations(workspace);
  if (!list) return store_error(list.error());
  std::string items = "[";
  // The comma goes before each item but the first, so no items give "[]" and two give "[a,b]". The
  // finished array is then added with raw, because string would quote it as text.
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) items += ',';
    items += destination_json(service, (*list)[i]);
  }
  items += ']';
  return json_response(200, json::ObjectWriter().raw("destinations", items).finish());
}

Response get_destination(Service& service, int64_t workspace, const std::string& id) {
  auto found = service.store.get_destination(workspace, id);
  if (!found) return store_error(found.error());
  if (!*found) return not_found();
  return json_response(200, destination_json(service, **found));
}

// Fields that are absent skip their checks. With none present the store is still called, with an
// empty change, and its result decides between 404 and 200.
Response update_destination(Service& service, const Request& request, int64_t workspace,
                            const std::string& id) {
  if (!looks_like_object(request.body)) return error_response(400, "request body must be a JSON object");
  auto body = json::read_record(request.body, update_body());
  if (!body) return invalid_body(body.error().text());
  if (body->name) {
    if (auto too_long = check_field_length(service, "name", *body->name)) return *too_long;
    if (auto reason = check_name(*body->name); !reason.empty()) return error_response(400, reason);
  }
  if (body->upstream_base_url) {
    if (auto too_long = check_field_length(service, "upstream_base_url", *body->upstream_base_url)) return *too_long;
    auto upstream = normalize_upstream(service, *body->upstream_base_url);
    if (!upstream) return error_response(400, upstream.error());
    // The normalised form replaces the client's text before the change is built, so an update
    // stores the same form a creation would.
    body->upstream_base_url = std::move(*upstream);
  }
  auto updated = service.store.update_destination(
      workspace, id, DestinationChange{body->name, body->upstream_base_url, body->min_in_list_items});
  if (!updated) return store_error(updated.error());
  if (!*updated) return not_found();
  // Built from the destination the store hands back, not from the body, so fields the client left
  // out appear in the answer too.
  return json_response(200, destination_json(service, **updated));
}

Response delete_destination(Service& service, int64_t workspace, const std::string& id) {
  auto deleted = service.store.delete_destination(workspace, id);
  if (!deleted) return store_error(deleted.error());
  // A delete that removed nothing answers 404, so the client can tell it from one that did.
  if (!*deleted) return not_found();
  return json_response(200, json::ObjectWriter().boolean("deleted", true).string("id", id).finish());
}

}  // namespace quillet::server
