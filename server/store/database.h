#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"
#include "store/sql_value.h"

namespace quillet::server {

// One SQLite connection. Not thread-safe: the store serialises its use.
class Database {
 public:
  // Opens (creating when missing) the database file, in WAL mode with full syncs, foreign keys
  // on, and brings its schema to the newest version.
  static Outcome<Database> open(const std::string& path);
  // A read-only connection to a database that `open` has already set up. In WAL mode it reads
  // the last commit without waiting for a writer.
  static Outcome<Database> open_reader(const std::string& path);

  Database(Database&& other) noexcept : db_(other.db_), statements_(std::move(other.statements_)) {
    other.db_ = nullptr;
  }
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();

  // Runs one statement with `params` bound to its "?" placeholders and returns its rows.
  Outcome<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs statements without parameters or results, as one batch.
  Outcome<void> execute(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;

  int64_t schema_version();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  static Outcome<Database> connect(const std::string& path, int flags);
  Outcome<void> migrate();
  Error failure(std::string_view context) const;
  // The compiled form of `sql`, kept for the life of the connection: a request runs the same few
  // statements over and over, and compiling one costs more than running it.
  Outcome<sqlite3_stmt*> prepared(std::string_view sql);

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; any failure rolls back.
template <class F>
auto in_transaction(Database& db, F&& body) -> decltype(body()) {
  if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  auto result = body();
  if (!result) {
    (void)db.execute("ROLLBACK");
    return result;
  }
  if (auto committed = db.execute("COMMIT"); !committed) {
    (void)db.execute("ROLLBACK");
    return std::unexpected(committed.error());
  }
  return result;
}

}  // namespace quillet::server
