/*
 * Checks, without opening a store, how URLs are parsed and how they look once redacted. Both tests
 * walk a table of cases and name the URL in a failure. The second also follows a refused URL into
 * parse_store_url's error, which must not carry the password.
 */
#include "store/open_store.h"

#include <gtest/gtest.h>

namespace quillet::server {
namespace {

TEST(StoreUrl, KindsAndRefusals) {
  struct Case {
    const char* url;
    bool valid;
    StoreUrl::Kind kind;
    const char* target;
  };
  // Rows marked invalid leave kind and target blank, as the loop skips them before comparing
  // either.
  const Case cases[] = {
      {"sqlite:/var/lib/q/quillet.db", true, StoreUrl::Kind::kSqlite, "/var/lib/q/quillet.db"},
      {"sqlite:relative.db", true, StoreUrl::Kind::kSqlite, "relative.db"},
      {"postgresql://u@db.internal/quillet?sslmode=verify-full", true, StoreUrl::Kind::kPostgres,
       "postgresql://u@db.internal/quillet?sslmode=verify-full"},
      {"postgres://db/quillet", true, StoreUrl::Kind::kPostgres, "postgres://db/quillet"},
      {"sqlite:", false, {}, ""},
      {"mysql://db/quillet", false, {}, ""},
      {"/var/lib/q/quillet.db", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_store_url(c.url);
    // ASSERT, since the lines below dereference parsed, which holds no StoreUrl when the parse
    // failed.
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->target, c.target);
  }
}

// Whatever form the password takes in the URL, what is shown lacks it and keeps the rest.
TEST(StoreUrl, RedactionDropsEveryPassword) {
  // Each pair is a URL and its expected text. In u:a:b@c@db the password is a:b@c, as the user
  // part ends at the last @; the sqlite path has no :// and stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://quillet:s3cret@db:5432/q", "postgresql://quillet@db:5432/q"},
      {"postgresql://quillet:s3cr%40t@db/q?sslmode=require", "postgresql://quillet@db/q?sslmode=require"},
      {"postgresql://db/q?password=s3cret", "postgresql://db/q"},
      {"postgresql://db/q?sslmode=require&password=s3cret&user=u", "postgresql://db/q?sslmode=require&user=u"},
      {"postgresql://db/q?password=s3cret&sslmode=require", "postgresql://db/q?sslmode=require"},
      {"postgresql://u:a:b@c@db/q", "postgresql://u@db/q"},
      {"postgresql://u@db/q", "postgresql://u@db/q"},
      {"postgresql:///q?host=%2Ftmp%2Fs", "postgresql:///q?host=%2Ftmp%2Fs"},
      {"sqlite:/a:b@c/q.db", "sqlite:/a:b@c/q.db"},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(redacted_store_url(url), shown) << url;
  }
  // Nor does the error for an unknown scheme repeat one.
  auto refused = parse_store_url("mysql://u:s3cret@db/q");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find("s3cret"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace quillet::server
