#pragma once

// `quillet clickhouse`: adds, lists, shows, updates and deletes the ClickHouse destinations of
// the hosted proxy, printing the service's records as text or JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "commands/context.h"
#include "error/error.h"
#include "json/record.h"

namespace quillet {

// One destination of the hosted proxy as the service describes it.
struct ClickHouseDestination {
  std::string id;
  std::string name;
  std::string upstream_base_url;
  uint64_t min_in_list_items = 0;
  std::string proxy_path;
  std::string proxy_base_url;
};

struct ClickHouseDestinationList {
  std::vector<ClickHouseDestination> destinations;
};

// Every member is required; unknown members are skipped.
const json::RecordType<ClickHouseDestination>& destination_type();
const json::RecordType<ClickHouseDestinationList>& destination_list_type();

// Compact JSON of the decoded records, for print_json.
std::string destination_json(const ClickHouseDestination& destination);
std::string destination_list_json(const ClickHouseDestinationList& list);

// Request bodies: only what the user gave, text exactly as typed.
std::string create_request_body(const ClickHouseAddCliArgs& args);
std::string update_request_body(const ClickHouseUpdateCliArgs& args);

inline constexpr std::string_view kDestinationsPath = "/v1/clickhouse/destinations";

// The path of one destination. The id becomes exactly one path segment: what the URL parser would
// percent-encode anyway is encoded up front, and so is everything that would end the segment, start
// a query or fragment, be read as an escape, or be dropped by the parser ("/", "\", "?", "#", "%",
// tabs, line breaks, surrounding spaces). An id that is still empty, "." or ".." would address the
// collection or a parent instead, and is refused.
Outcome<std::string> destination_path(std::string_view id);

// Whether a proxy base URL points at the hosted proxy, whose raw HTTP requests need the API key.
bool proxy_needs_api_key(std::string_view proxy_base_url);

// The text output of add, get and update: the record under `title`, then the next steps.
std::string destination_text(std::string_view title, const ClickHouseDestination& destination);

std::string destination_list_text(const ClickHouseDestinationList& list);

// `id` is shown as the user typed it.
std::string deleted_text(std::string_view id);

Status run_clickhouse(const ClickHouseCommand& command, const CommandContext& context);

}  // namespace quillet
