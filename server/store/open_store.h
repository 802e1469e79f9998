#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"
#include "store/postgres_store.h"
#include "store/store.h"

namespace quillet::server {

// Where a store lives, as --store names it: "sqlite:PATH", or a libpq URI
// "postgresql://..." (also "postgres://...").
struct StoreUrl {
  enum class Kind { kSqlite, kPostgres };
  Kind kind;
  std::string target;  // the SQLite file, or the URI handed to libpq
};

Outcome<StoreUrl> parse_store_url(std::string_view url);

// The URL with any password taken out (from the user part and from a password= parameter), for
// logs and messages.
std::string redacted_store_url(std::string_view url);

// `url` empty: the SQLite store under `data_dir`, as without --store.
Outcome<std::unique_ptr<Store>> open_store(const std::string& url, const std::string& data_dir,
                                           const PostgresSettings& settings);

// What the start-up line says the store is: the URL without its password.
std::string store_description(const std::string& url, const std::string& data_dir);

}  // namespace quillet::server
