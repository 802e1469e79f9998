#pragma once

namespace quillet::rewrite {

// Generic is standard SQL, for when the client names no target.
enum class Dialect { Generic, Sqlite, Postgres, ClickHouse };

}  // namespace quillet::rewrite
