/*
 * Picks the engine's profile for a dialect and builds the SQL text that several profiles share.
 * The profiles are shared constant objects, handed out by reference.
 */
#include "rewrite/profile.h"

namespace quillet::rewrite {

const Profile& no_dialect_profile();
const Profile& sqlite_profile();
const Profile& postgres_profile();
const Profile& clickhouse_profile();

const Profile& profile_for(Dialect dialect) {
  switch (dialect) {
    case Dialect::Sqlite: return sqlite_profile();
    case Dialect::Postgres: return postgres_profile();
    case Dialect::ClickHouse: return clickhouse_profile();
    case Dialect::Generic: break;
  }
  // Generic ends here, as would a value outside the enum.
  return no_dialect_profile();
}

std::string Profile::create_temp_table(std::string_view name, std::string_view columns) const {
  std::string sql = "CREATE TEMPORARY TABLE ";
  sql += name;
  sql += " (";
  sql += columns;
  sql += ')';
  return sql;
}

// For bounds 1 to 5, the value 2.5 casts to an integer within them but is then refused by the IN,
// as 2.5 equals no integer.
std::string cast_range_test(std::string_view column, int64_t low, int64_t high) {
  const std::string bounds = " BETWEEN " + std::to_string(low) + " AND " + std::to_string(high) + " AND ";
  std::string text = "CAST(";
  text += column;
  text += " AS BIGINT)";
  text += bounds;
  text += column;
  text += " IN (CAST(";
  text += column;
  text += " AS BIGINT))";
  return text;
}

// The outer parentheses keep the ORed tests together inside a larger condition.
std::string Profile::ranges_expression(std::string_view /*column*/, int64_t /*item*/, const std::string& tests,
                                       bool negated) const {
  return (negated ? "(NOT (" : "(") + tests + (negated ? "))" : ")");
}

}  // namespace quillet::rewrite
