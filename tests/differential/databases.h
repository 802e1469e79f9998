#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quillet::differential {

// What one statement did. Values are written with their type so that a rewrite that changes a
// result's type shows: on SQLite each value carries its storage class, on PostgreSQL the
// result carries its column types. NULL is written apart from every string.
struct StatementOutput {
  std::string error;  // empty on success
  std::string columns;
  std::vector<std::string> rows;
  uint64_t changes = 0;  // rows an INSERT, UPDATE or DELETE touched
};

class Database {
 public:
  virtual ~Database() = default;
  // Back to an empty state, then `setup` in order. Returns "" or the first error.
  virtual std::string reset(const std::vector<std::string>& setup) = 0;
  virtual StatementOutput run(const std::string& sql) = 0;
  // Temporary tables that exist now.
  virtual int64_t temp_tables() = 0;
};

// A fresh in-memory database for each reset.
std::unique_ptr<Database> open_sqlite();
// One session; each reset drops and recreates the schema it works in.
std::expected<std::unique_ptr<Database>, std::string> open_postgres(const std::string& conninfo);

}  // namespace quillet::differential
