#include "store/database.h"

#include "store/migrations.h"

namespace quillet::server {
namespace {

// Leaves a cached statement ready for its next use, however the use ends: a statement left
// mid-step would hold its read transaction open.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Reset(const Reset&) = delete;
  ~Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace

// SQLite usually hands back a handle even when opening fails, and it must still be closed;
// wrapping it before the check leaves that to the destructor. The handle is null only when memory
// ran out, hence the two sources for the message. NOMUTEX turns off SQLite's own locking, so two
// threads must not use one connection at the same time.
Outcome<Database> Database::connect(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    std::string message = "cannot open database ";
    message += path;
    message += ": ";
    message += raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(Error::platform(std::move(message)));
  }
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Outcome<Database> Database::open(const std::string& path) {
  auto db = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return db;
  // FULL makes every commit durable in WAL mode too: an answered change survives a power cut.
  if (auto set = db->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"); !set)
    return std::unexpected(set.error());
  if (auto migrated = db->migrate(); !migrated) return std::unexpected(migrated.error());
  return db;
}

// Neither creates the file nor migrates it, so a store must have been opened for writing at this
// path before.
Outcome<Database> Database::open_reader(const std::string& path) {
  return connect(path, SQLITE_OPEN_READONLY);
}

Database::~Database() {
  // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until the last
  // of them is finalized.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

Error Database::failure(std::string_view context) const {
  std::string message(context);
  message += ": ";
  message += sqlite3_errmsg(db_);
  return Error::platform(std::move(message));
}

// Runs several statements in one text, which a prepared statement cannot, and discards their rows.
// Nothing is cached here; the copy into a string supplies the terminating null that sqlite3_exec
// needs.
Outcome<void> Database::execute(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string diagnostic = "database error: ";
    diagnostic += message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return std::unexpected(Error::platform(std::move(diagnostic)));
  }
  return {};
}

// The cache owns the statement, so callers must not finalize it. Entries are keyed by the SQL text
// and stay until the connection closes: values belong in parameters, since each new text would add
// an entry.
Outcome<sqlite3_stmt*> Database::prepared(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(failure("database error"));
  }
  statements_.emplace(std::string(sql), stmt);
  return stmt;
}

Outcome<std::vector<SqlRow>> Database::query(std::string_view sql, const std::vector<SqlValue>& params) {
  auto stmt = prepared(sql);
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* raw = *stmt;
  // Set up before binding, so that every return below, errors included, resets the statement. The
  // error message is built before this destructor runs.
  Reset reset(raw);
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds to index 1.
    const int index = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(raw, index, *n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      rc = sqlite3_bind_text(raw, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(raw, index);
    }
    if (rc != SQLITE_OK) return std::unexpected(failure("database error"));
  }
  std::vector<SqlRow> rows;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(failure("database error"));
    SqlRow row;
    const int columns = sqlite3_column_count(raw);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(raw, c)));
          break;
        default: {
          // The text must be fetched before its length: sqlite3_column_text may convert the value,
          // and sqlite3_column_bytes then counts the converted bytes. Floats and blobs also arrive
          // here and become strings.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          row.emplace_back(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(raw, c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t Database::changes() const { return sqlite3_changes64(db_); }

// A new database reports 0, so -1 is free to mean that the version could not be read.
int64_t Database::schema_version() {
  auto rows = query("PRAGMA user_version");
  if (!rows || rows->empty()) return -1;
  return std::get<int64_t>((*rows)[0][0]);
}

Outcome<void> Database::migrate() {
  const int64_t current = schema_version();
  if (current < 0) return std::unexpected(failure("cannot read the schema version"));
  // A schema with more steps than this program knows is refused rather than used.
  if (current > static_cast<int64_t>(kMigrations.size())) {
    return fail(newer_schema_message(current));
  }
  // The stored version counts the migrations already applied, so it is also the index of the next
  // one: with three migrations and version 1, indexes 1 and 2 run and the version ends at 3.
  for (auto version = static_cast<size_t>(current); version < kMigrations.size(); ++version) {
    // The migration and its version number commit together. If one fails, neither stays, and the
    // next open starts again at the same step; earlier steps remain applied.
    auto applied = in_transaction(*this, [&]() -> Outcome<void> {
      if (auto done = execute(kMigrations[version].sqlite); !done) return done;
      std::string bump = "PRAGMA user_version = ";
      bump += std::to_string(version + 1);
      return execute(bump);
    });
    if (!applied) return applied;
  }
  return {};
}

}  // namespace quillet::server
