/*
 * Translates ClickHouse destinations between C++ structs and JSON. The record types describe the
 * members of the service's responses, the two JSON functions write decoded records back out, and
 * the body functions turn command-line arguments into requests. The list variants build on the
 * single-record ones, so a member added to a destination has to be added to both the record type
 * and its writer.
 */
#include "commands/clickhouse_destination.h"

#include "json/object_writer.h"

namespace quillet {

const json::RecordType<ClickHouseDestination>& destination_type() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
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
    // The size is 1 while only "[" is written, so the first record gets no comma. An empty list
    // gives "[]".
    if (array.size() > 1) array += ',';
    array += destination_json(destination);
  }
  array += ']';
  // The array is already JSON, so it goes in raw; as a string member it would be quoted and
  // escaped.
  return json::ObjectWriter(array.size() + 32).raw("destinations", array).finish();
}

std::string create_request_body(const ClickHouseAddCliArgs& args) {
  json::ObjectWriter body;
  body.string("name", args.name).string("upstream_base_url", args.upstream_base_url);
  // Tests whether the option was given, not its value, so an explicit 0 is still sent.
  if (args.min_in_list_items) body.number("min_in_list_items", *args.min_in_list_items);
  return body.finish();
}

std::string update_request_body(const ClickHouseUpdateCliArgs& args) {
  json::ObjectWriter body;
  // An option left out gives no member at all, which differs from sending an empty or zero value.
  if (args.name) body.string("name", *args.name);
  if (args.upstream_base_url) body.string("upstream_base_url", *args.upstream_base_url);
  if (args.min_in_list_items) body.number("min_in_list_items", *args.min_in_list_items);
  return body.finish();
}

}  // namespace quillet
