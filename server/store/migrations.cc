/*
 * Builds the refusal text for a store whose schema version exceeds the number of migrations, which
 * is the newest version known.
 */
#include "store/migrations.h"

#include <string>

namespace quillet::server {

std::string newer_schema_message(long long found) {
  std::string message = "the store's schema version ";
  message += std::to_string(found);
  message += " is newer than this server knows (";
  message += std::to_string(kMigrations.size());
  message += "): a newer quillet-server has used it; run that version";
  return message;
}

}  // namespace quillet::server
