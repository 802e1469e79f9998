#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/args.h"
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

}  // namespace quillet
