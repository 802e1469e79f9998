/*
 * Builds an error answer as a JSON object, leaving `allow` and `retry_after` empty for the caller.
 */
#include "http/message.h"

#include "json/object_writer.h"

namespace quillet::server::http {

Response error_response(unsigned status, std::string_view message) {
  return Response{status, "application/json", json::ObjectWriter().string("error", message).finish(), {}};
}

}  // namespace quillet::server::http
