#include "store/postgres_connection.h"

#include <poll.h>

#include <memory>

namespace quillet::server {
namespace {

// Type oids of the integer columns (pg_type.h, stable across releases).
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

std::string numbered_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  char quote = 0;
  int next = 1;
  for (const char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(next++);
    } else {
      out += c;
    }
  }
  return out;
}

Outcome<PgConnection> PgConnection::connect(const std::string& url, std::chrono::seconds timeout) {
  const std::string seconds = std::to_string(timeout.count());
  // expand_dbname: "dbname" carries the whole URL. Its password, if any, never appears in an error.
  const char* keys[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name", nullptr};
  const char* values[] = {url.c_str(), seconds.c_str(), "UTF8", "quillet-server", nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  if (raw == nullptr) return std::unexpected(Error::platform("cannot connect to PostgreSQL: out of memory"));
  PgConnection conn(raw);
  if (PQstatus(raw) != CONNECTION_OK) {
    return std::unexpected(Error::platform("cannot connect to PostgreSQL: " + trimmed(PQerrorMessage(raw))));
  }
  // Notices ("already exists, skipping") are not errors, and would otherwise go to stderr unasked.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  return conn;
}

PgConnection::~PgConnection() {
  if (conn_) PQfinish(conn_);
}

// A connection left inside a transaction (a ROLLBACK that failed) would hold its locks and give
// the next caller a transaction it did not begin.
bool PgConnection::usable() const {
  return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool PgConnection::still_open() {
  if (!usable()) return false;
  pollfd watched{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
  if (::poll(&watched, 1, 0) <= 0) return true;  // nothing came: as it was
  // Whatever came is read; a closed socket or a fatal notice leaves the connection bad.
  if (PQconsumeInput(conn_) == 0) return false;
  return PQstatus(conn_) == CONNECTION_OK;
}

Error PgConnection::failure(std::string_view context, const PGresult* result) const {
  std::string message(context);
  message += ": ";
  const char* text = result ? PQresultErrorMessage(result) : nullptr;
  message += trimmed(text && *text ? text : PQerrorMessage(conn_));
  return Error::platform(std::move(message));
}

Outcome<void> PgConnection::execute(std::string_view sql) {
  const std::string text(sql);
  Result result(PQexec(conn_, text.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(failure("database error", result.get()));
  }
  return {};
}

Outcome<std::vector<SqlRow>> PgConnection::query(std::string_view sql, const std::vector<SqlValue>& params) {
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    if (const auto* n = std::get_if<int64_t>(&params[i])) {
      texts[i] = std::to_string(*n);
      values[i] = texts[i].c_str();
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      // Sent as a C string: a NUL byte would cut the value short, silently.
      if (s->find('\0') != std::string::npos) return fail("a text value with a NUL byte cannot be stored");
      values[i] = s->c_str();
    }
  }
  const std::string statement = numbered_placeholders(sql);
  Result result(PQexecParams(conn_, statement.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(failure("database error", result.get()));
  }
  const char* changed = PQcmdTuples(result.get());
  changes_ = changed && *changed ? std::stoll(changed) : 0;
  std::vector<SqlRow> rows;
  const int columns = PQnfields(result.get());
  for (int r = 0, n = PQntuples(result.get()); r < n; ++r) {
    SqlRow row;
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result.get(), r, c)) {
        row.emplace_back(nullptr);
        continue;
      }
      const char* value = PQgetvalue(result.get(), r, c);
      const Oid type = PQftype(result.get(), c);
      if (type == kInt8 || type == kInt4 || type == kInt2) {
        row.emplace_back(static_cast<int64_t>(std::stoll(value)));
      } else {
        row.emplace_back(std::string(value, static_cast<size_t>(PQgetlength(result.get(), r, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quillet::server
