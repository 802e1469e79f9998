#pragma once

#include "cli/args.h"
#include "error/error.h"

namespace quillet {

// An update must change something; checked before the configuration is even located.
Status check_clickhouse_update(const ClickHouseUpdateCliArgs& args);

}  // namespace quillet
