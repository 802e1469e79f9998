#include "commands/handlers.h"

namespace quillet {

// The request layer these commands need is not part of this build yet.

Status run_rewrite(const RewriteSettings&, const CommandContext&) {
  return fail("the rewrite command is not available in this build yet");
}

Status run_auth(const AuthCommand&, const CommandContext&) {
  return fail("the auth commands are not available in this build yet");
}

Status run_clickhouse(const ClickHouseCommand&, const CommandContext&) {
  return fail("the clickhouse commands are not available in this build yet");
}

}  // namespace quillet
