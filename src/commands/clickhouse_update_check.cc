/*
 * Refuses a ClickHouse update in which none of the three changeable options was given; a zero or
 * empty value still counts as given.
 */
#include "commands/clickhouse_update_check.h"

namespace quillet {

Status check_clickhouse_update(const ClickHouseUpdateCliArgs& args) {
  if (!args.name && !args.upstream_base_url && !args.min_in_list_items) {
    return fail("clickhouse update requires at least one of --name, --upstream, or --min-in-list-items");
  }
  return {};
}

}  // namespace quillet
