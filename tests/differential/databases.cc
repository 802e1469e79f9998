/*
 * Runs SQL on SQLite or PostgreSQL and gives the outcome of both as plain text that can be
 * compared. reset() builds a fresh set of tables and run() executes on them; for SQLite reset()
 * must come first, because it opens the database. SQL failures come back in the output's error
 * text.
 */
#include "databases.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>

namespace quillet::differential {
namespace {

// Doubles quotes inside the text, so a '|' or quote in a value cannot be mistaken for the end of a
// column. With size 0 `text` is not read and may be null.
void append_quoted(std::string& out, const char* text, size_t size) {
  out += '\'';
  for (size_t i = 0; i < size; ++i) {
    if (text[i] == '\'') out += '\'';
    out += text[i];
  }
  out += '\'';
}

class Sqlite : public Database {
 public:
  ~Sqlite() override { sqlite3_close(db_); }

  std::string reset(const std::vector<std::string>& setup) override {
    // Closing drops the in-memory database, so each reset starts empty. On the first call db_ is
    // null, which sqlite3_close accepts.
    sqlite3_close(db_);
    db_ = nullptr;
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) return "cannot open an in-memory SQLite database";
    for (const auto& sql : setup) {
      auto out = run(sql);
      if (!out.error.empty()) return sql + ": " + out.error;
    }
    return {};
  }

  // Every statement of `sql`, the rows of all of them together.
  StatementOutput run(const std::string& sql) override {
    StatementOutput out;
    const char* rest = sql.c_str();
    while (*rest != '\0') {
      sqlite3_stmt* statement = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db_, rest, -1, &statement, &tail) != SQLITE_OK) {
        out.error = sqlite3_errmsg(db_);
        return out;
      }
      // Moves on to the next statement; the loop ends when the tail is empty.
      rest = tail;
      if (statement == nullptr) continue;  // only white space or comments
      int step;
      while ((step = sqlite3_step(statement)) == SQLITE_ROW) out.rows.push_back(row(statement));
      if (step != SQLITE_DONE) {
        out.error = sqlite3_errmsg(db_);
        // Finalized after the message is copied, and on this path too, since an open statement
        // would keep sqlite3_close from succeeding.
        sqlite3_finalize(statement);
        return out;
      }
      // A SELECT leaves the count of the statement before it in place, so read-only statements
      // must not add it again.
      if (sqlite3_stmt_readonly(statement) == 0) out.changes += static_cast<uint64_t>(sqlite3_changes64(db_));
      sqlite3_finalize(statement);
    }
    return out;
  }

  int64_t temp_tables() override {
    auto out = run("SELECT count(*) FROM sqlite_temp_master WHERE type = 'table'");
    // The row reads like "i:3", and the 2 skips the tag. -1 means that the query failed.
    return out.rows.size() == 1 ? std::strtoll(out.rows[0].c_str() + 2, nullptr, 10) : -1;
  }

 private:
  // The tag keeps types apart that print alike: the integer 1 gives i:1, the text 1 gives t:'1'.
  static std::string row(sqlite3_stmt* statement) {
    std::string text;
    const int columns = sqlite3_column_count(statement);
    for (int i = 0; i < columns; ++i) {
      if (i > 0) text += '|';
      const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      // Asked for after the text, so that it is the length of the text form.
      const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, i));
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_NULL: text += "NULL"; break;
        case SQLITE_INTEGER: text += "i:"; text.append(value, size); break;
        case SQLITE_FLOAT: text += "r:"; text.append(value, size); break;
        case SQLITE_BLOB: text += "b:"; append_quoted(text, value, size); break;
        default: text += "t:"; append_quoted(text, value, size); break;
      }
    }
    return text;
  }

  sqlite3* db_ = nullptr;
};

void ignore_notice(void*, const char*) {}

// Owns the connection and closes it on destruction.
class Postgres : public Database {
 public:
  explicit Postgres(PGconn* connection) : connection_(connection) {
    PQsetNoticeProcessor(connection_, ignore_notice, nullptr);
  }
  ~Postgres() override { PQfinish(connection_); }

  std::string reset(const std::vector<std::string>& setup) override {
    // The order matters: the old schema goes with everything in it before it is created anew, and
    // the search path lets the setup use bare table names.
    for (const char* sql : {"DISCARD TEMP", "DROP SCHEMA IF EXISTS w CASCADE", "CREATE SCHEMA w",
                            "SET search_path TO w"}) {
      auto out = run(sql);
      if (!out.error.empty()) return std::string(sql) + ": " + out.error;
    }
    for (const auto& sql : setup) {
      auto out = run(sql);
      if (!out.error.empty()) return sql + ": " + out.error;
    }
    return {};
  }

  StatementOutput run(const std::string& sql) override {
    StatementOutput out;
    // PQexec runs every statement in the string but returns only the last result, so rows of
    // earlier ones are not seen.
    PGresult* result = PQexec(connection_, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
      const int columns = PQnfields(result);
      for (int i = 0; i < columns; ++i) {
        if (i > 0) out.columns += '|';
        // Type numbers are recorded so that a column whose type changed shows up even where its
        // values print the same.
        out.columns += std::to_string(PQftype(result, i));
      }
      for (int r = 0; r < PQntuples(result); ++r) {
        std::string text;
        for (int i = 0; i < columns; ++i) {
          if (i > 0) text += '|';
          if (PQgetisnull(result, r, i)) {
            // Unquoted, while the text NULL would appear in quotes.
            text += "NULL";
          } else {
            append_quoted(text, PQgetvalue(result, r, i), static_cast<size_t>(PQgetlength(result, r, i)));
          }
        }
        out.rows.push_back(std::move(text));
      }
    } else if (status != PGRES_COMMAND_OK) {
      out.error = PQresultErrorMessage(result);
      // Without a result object the result's message is empty, and the connection has the reason.
      if (out.error.empty()) out.error = PQerrorMessage(connection_);
    }
    const char* touched = PQcmdTuples(result);
    if (touched != nullptr && *touched != '\0') out.changes = std::strtoull(touched, nullptr, 10);
    PQclear(result);
    return out;
  }

  int64_t temp_tables() override {
    auto out = run("SELECT count(*) FROM pg_class WHERE relpersistence = 't' AND relkind = 'r'");
    // The row reads like '3' in quotes, and the 1 skips the opening one.
    return out.rows.size() == 1 ? std::strtoll(out.rows[0].c_str() + 1, nullptr, 10) : -1;
  }

 private:
  PGconn* connection_;
};

}  // namespace

std::unique_ptr<Database> open_sqlite() { return std::make_unique<Sqlite>(); }

std::expected<std::unique_ptr<Database>, std::string> open_postgres(const std::string& conninfo) {
  PGconn* connection = PQconnectdb(conninfo.c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    std::string error = PQerrorMessage(connection);
    // A failed connection has to be released as well, after its message has been copied.
    PQfinish(connection);
    return std::unexpected("cannot connect to PostgreSQL (" + conninfo + "): " + error);
  }
  return std::make_unique<Postgres>(connection);
}

}  // namespace quillet::differential
