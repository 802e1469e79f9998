#include "commands/handlers.h"

namespace quillet {

Status run_auth(const AuthCommand&, const CommandContext&) {
  return fail("the auth commands are not available in this build yet");
}

}  // namespace quillet
