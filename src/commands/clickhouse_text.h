#pragma once

#include <string>
#include <string_view>

#include "commands/clickhouse_destination.h"

namespace quillet {

// Whether a proxy base URL points at the hosted proxy, whose raw HTTP requests need the API key.
bool proxy_needs_api_key(std::string_view proxy_base_url);

// The text output of add, get and update: the record under `title`, then the next steps.
std::string destination_text(std::string_view title, const ClickHouseDestination& destination);

std::string destination_list_text(const ClickHouseDestinationList& list);

// `id` is shown as the user typed it.
std::string deleted_text(std::string_view id);

}  // namespace quillet
