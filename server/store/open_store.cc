/*
 * Turns a store URL into an opened SQLite or PostgreSQL store, and builds the texts that name one
 * in messages. open_store asks parse_store_url for the kind and target, then opens the matching
 * backend; an empty URL skips parsing and uses the data directory. The full URL goes to the
 * backend, while errors and descriptions take it through redacted_store_url.
 */
#include "store/open_store.h"

#include <algorithm>

namespace quillet::server {

Outcome<StoreUrl> parse_store_url(std::string_view url) {
  if (url.starts_with("sqlite:")) {
    std::string path(url.substr(7));
    if (path.empty()) return fail("invalid store URL sqlite: expected sqlite:PATH");
    return StoreUrl{StoreUrl::Kind::kSqlite, std::move(path)};
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return StoreUrl{StoreUrl::Kind::kPostgres, std::string(url)};
  }
  return fail("invalid store URL " + redacted_store_url(url) +
              ": expected sqlite:PATH or postgresql://[USER@]HOST[:PORT]/DATABASE");
}

std::string redacted_store_url(std::string_view url) {
  std::string out(url);
  const size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  // The user part ends at the first of / ? #, so an @ further on is not taken for its end.
  const size_t start = scheme + 3;
  const size_t end = std::min(out.find_first_of("/?#", start), out.size());
  // The last @ counts, as the password may hold one: u:a:b@c@db loses :a:b@c and becomes u@db.
  const size_t at = out.rfind('@', end == out.size() ? std::string::npos : end);
  if (at != std::string::npos && at >= start) {
    const size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
  }
  // A password=... parameter, anywhere in the query.
  const size_t query = out.find('?');
  if (query == std::string::npos) return out;
  const size_t fragment = std::min(out.find('#', query), out.size());
  // The query is rebuilt without password=, and its ? goes too when no parameter is left:
  // ?password=x&user=u gives ?user=u.
  std::string kept;
  for (size_t pos = query + 1; pos < fragment;) {
    const size_t amp = std::min(out.find('&', pos), fragment);
    const std::string_view param = std::string_view(out).substr(pos, amp - pos);
    if (!param.starts_with("password=")) {
      kept += kept.empty() ? "" : "&";
      kept += param;
    }
    pos = amp + 1;
  }
  std::string redacted = out.substr(0, query);
  if (!kept.empty()) redacted += "?" + kept;
  redacted += out.substr(fragment);
  return redacted;
}

Outcome<std::unique_ptr<Store>> open_store(const std::string& url, const std::string& data_dir,
                                           const PostgresSettings& settings) {
  if (url.empty()) return Store::open_data_dir(data_dir);
  auto parsed = parse_store_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->kind == StoreUrl::Kind::kSqlite) return Store::open(parsed->target);
  auto store = PostgresStore::open(parsed->target, settings);
  if (!store) return std::unexpected(Error::platform(redacted_store_url(url) + ": " + store.error().text()));
  return store;
}

std::string store_description(const std::string& url, const std::string& data_dir) {
  if (url.empty()) return "sqlite:" + data_dir + "/quillet.db";
  return redacted_store_url(url);
}

}  // namespace quillet::server

namespace quillet::server {
namespace {

// is_store_unreachable knows the error by this prefix alone, so text put in front of it would hide
// the mark.
constexpr std::string_view kUnreachable = "store unreachable: ";

}  // namespace

Error store_unreachable(std::string_view detail) {
  std::string text(kUnreachable);
  text += detail;
  return Error::platform(std::move(text));
}

bool is_store_unreachable(const Error& error) { return error.text().starts_with(kUnreachable); }

}  // namespace quillet::server
