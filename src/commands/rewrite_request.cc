/*
 * Turns SQL and prepared settings into the text the rewrite service receives. The name functions
 * map enumerators to fixed strings, and the body builder uses them for the dialect and for each
 * rule. Nothing here reads input or touches the network, so equal arguments give equal bodies.
 */
#include "commands/rewrite_request.h"

#include "json/object_writer.h"
#include "json/write.h"

namespace quillet {

std::string_view wire_name(Dialect dialect) {
  switch (dialect) {
    case Dialect::Sqlite: return "sqlite";
    case Dialect::Postgres: return "postgres";
    case Dialect::ClickHouse: return "click_house";
  }
  return "";
}

// The names are spelled out, not derived from the enumerators, so renaming an enumerator leaves
// the request unchanged.
std::string_view wire_name(Rule rule) {
  switch (rule) {
    case Rule::DenseIntegerInListCompression: return "dense_integer_in_list_compression";
    case Rule::InListToAnyArray: return "in_list_to_any_array";
    case Rule::InListToTempTable: return "in_list_to_temp_table";
    case Rule::InsertValuesSplit: return "insert_values_split";
    case Rule::CaseToTempTable: return "case_to_temp_table";
    case Rule::NestedCaseToTempTable: return "nested_case_to_temp_table";
  }
  return "";
}

std::string_view query_value(OutputFormat format) {
  return format == OutputFormat::Json ? "json" : "sql_script";
}

// The writer starts with room for the SQL, a tenth more and 512 bytes: 1000 bytes of SQL give 1000
// + 100 + 512 = 1612.
std::string rewrite_request_body(std::string_view sql, const RewriteSettings& settings) {
  // Escaping rarely grows SQL by much; room for a tenth more spares the regrowth of a huge body.
  json::ObjectWriter body(sql.size() + sql.size() / 10 + 512);
  body.string("sql", sql);
  if (settings.dialect) body.string("dialect", wire_name(*settings.dialect));
  body.number("min_in_list_items", settings.min_in_list_items)
      .number("insert_chunk_size", settings.insert_chunk_size)
      .boolean("enable_in_list_to_temp_table", settings.enable_in_list_to_temp_table)
      .number("max_insert_sql_bytes", settings.max_insert_sql_bytes)
      .boolean("enable_insert_values_split", settings.enable_insert_values_split)
      .boolean("enable_case_to_temp_table", settings.enable_case_to_temp_table)
      .boolean("enable_nested_case_to_temp_table", settings.enable_nested_case_to_temp_table);
  // Rules keep their order and duplicates. A list that is present but empty would be sent as [],
  // which differs from no member at all.
  if (settings.rules) {
    std::string rules = "[";
    for (const Rule rule : *settings.rules) {
      if (rules.size() > 1) rules += ',';
      json::append_json_string(rules, wire_name(rule));
    }
    rules += ']';
    body.raw("rules", rules);
  }
  return body.finish();
}

}  // namespace quillet
