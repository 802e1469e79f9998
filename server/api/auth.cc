#include "api/api.h"
#include "api/keys.h"
#include "json/object_writer.h"
#include "json/record.h"
#include "text/mask.h"

namespace quillet::server {
namespace {

struct BootstrapBody {
  std::optional<std::string> workspace_slug;
  std::optional<std::string> label;
};

const json::RecordType<BootstrapBody>& bootstrap_body() {
  static const auto type = json::RecordType<BootstrapBody>("BootstrapRequest")
                               .member("workspace_slug", &BootstrapBody::workspace_slug)
                               .member("label", &BootstrapBody::label);
  return type;
}

}  // namespace

Response bootstrap(Service& service, const Request& request) {
  // An empty body asks for a generated workspace, like "{}".
  BootstrapBody body;
  if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    if (!looks_like_object(request.body)) return error_response(400, "request body must be a JSON object");
    auto read = json::read_record(request.body, bootstrap_body());
    if (!read) return invalid_body(read.error().text());
    body = std::move(*read);
  }
  if (body.workspace_slug && !is_valid_slug(*body.workspace_slug)) {
    return error_response(400, "workspace_slug must be 1 to 63 lower-case letters, digits or hyphens");
  }

  auto key = generate_api_key();
  if (!key) return internal_error(key.error());
  const std::string hash = hash_api_key(*key);
  const std::string preview = mask_api_key(*key);

  std::string slug;
  if (body.workspace_slug) {
    slug = *body.workspace_slug;
    auto created = service.store.create_workspace(slug, hash, preview, body.label);
    if (!created) return internal_error(created.error());
    if (!*created) return error_response(409, "workspace already exists");
  } else {
    // A generated slug can collide only by chance; a few draws settle it.
    bool created_one = false;
    for (int attempt = 0; attempt < 5 && !created_one; ++attempt) {
      auto suffix = random_hex(6);
      if (!suffix) return internal_error(suffix.error());
      slug = "ws-";
      slug += *suffix;
      auto created = service.store.create_workspace(slug, hash, preview, body.label);
      if (!created) return internal_error(created.error());
      created_one = *created;
    }
    if (!created_one) return internal_error(Error::message("no free workspace slug found"));
  }

  return json_response(201, json::ObjectWriter()
                                .string("workspace_slug", slug)
                                .string("api_key", *key)
                                .string("api_key_preview", preview)
                                .finish());
}

}  // namespace quillet::server
