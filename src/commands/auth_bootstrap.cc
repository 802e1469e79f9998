/*
 * Builds the JSON body sent to ask the service for a key, and describes the JSON answer so that
 * json::read_record can fill an AuthBootstrapResponse from it.
 */
#include "commands/auth_bootstrap.h"

#include "json/object_writer.h"

namespace quillet {

std::string bootstrap_request_body(const AuthInitCliArgs& args) {
  json::ObjectWriter body;
  if (args.workspace_slug) body.string("workspace_slug", *args.workspace_slug);
  if (args.label) body.string("label", *args.label);
  return body.finish();
}

const json::RecordType<AuthBootstrapResponse>& bootstrap_response_type() {
  // Built once, on the first call; every later call returns a reference to the same object.
  static const auto type = json::RecordType<AuthBootstrapResponse>("AuthBootstrapResponse")
                               .member("workspace_slug", &AuthBootstrapResponse::workspace_slug)
                               .member("api_key", &AuthBootstrapResponse::api_key)
                               .member("api_key_preview", &AuthBootstrapResponse::api_key_preview);
  return type;
}

}  // namespace quillet
