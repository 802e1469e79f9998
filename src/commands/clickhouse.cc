#include "commands/handlers.h"

namespace quillet {

Status run_clickhouse(const ClickHouseCommand&, const CommandContext&) {
  return fail("the clickhouse commands are not available in this build yet");
}

}  // namespace quillet
