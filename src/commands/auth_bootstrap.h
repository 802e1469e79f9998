#pragma once

#include <string>

#include "cli/args.h"
#include "json/record.h"

namespace quillet {

// The compact JSON body of the bootstrap request: "workspace_slug" then "label", each only when
// its option was given, values as typed ("{}" with neither).
std::string bootstrap_request_body(const AuthInitCliArgs& args);

// A successful bootstrap answer. All three members are required strings.
struct AuthBootstrapResponse {
  std::string workspace_slug;
  std::string api_key;
  std::string api_key_preview;  // checked, but the status block computes its own preview
};

const json::RecordType<AuthBootstrapResponse>& bootstrap_response_type();

}  // namespace quillet
