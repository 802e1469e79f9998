#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "store/sql_value.h"

namespace quillet::server {

// One libpq connection. Not thread-safe: the PostgreSQL store lends each to one caller at a time.
// Statements go as unnamed prepared statements (PQexecParams), which a pooler in transaction
// mode passes through; nothing is kept on the server between transactions.
class PgConnection {
 public:
  // `url` is libpq's postgresql:// URI (or key=value string).
  static Outcome<PgConnection> connect(const std::string& url, std::chrono::seconds timeout);

  PgConnection(PgConnection&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  PgConnection& operator=(PgConnection&&) = delete;
  PgConnection(const PgConnection&) = delete;
  ~PgConnection();

  // Runs one statement with `params` bound to its "?" placeholders and returns its rows;
  // integer columns come back as int64_t, every other value as text.
  Outcome<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs statements without parameters or results, as one batch.
  Outcome<void> execute(std::string_view sql);
  // Rows changed by the last statement `query` ran.
  int64_t changes() const { return changes_; }
  // False once the server has gone, or a transaction was left open: the connection is then
  // thrown away, not reused.
  bool usable() const;
  // Whether an idle connection is still open, without a round trip: a server that closed it
  // (or sent it its last words, as a shutting-down server does) left something to read.
  bool still_open();

 private:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  Error failure(std::string_view context, const PGresult* result) const;

  PGconn* conn_;
  int64_t changes_ = 0;
};

// "?" placeholders numbered as PostgreSQL wants them ($1, $2, ...); a "?" inside a quoted
// literal or identifier stays as it is.
std::string numbered_placeholders(std::string_view sql);

// Runs `body` inside BEGIN ... COMMIT; any failure rolls back.
template <class F>
auto in_transaction(PgConnection& db, F&& body) -> decltype(body()) {
  if (auto begun = db.execute("BEGIN"); !begun) return std::unexpected(begun.error());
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
