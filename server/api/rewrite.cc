#include <algorithm>

#include "api/api.h"
#include "rewrite_rules/rules.h"
#include "json/object_writer.h"
#include "json/record.h"
#include "rewrite/lexer.h"
#include "rewrite/rewrite.h"

namespace quillet::server {
namespace {

// The answer's limit grows with the SQL sent: at least this many bytes of rewritten SQL per
// byte of it.
constexpr uint64_t kAnswerPerSqlByte = 8;

struct RewriteBody {
  std::string sql;
  std::optional<std::string> dialect;
  std::optional<uint64_t> min_in_list_items;
  std::optional<uint64_t> insert_chunk_size;
  std::optional<uint64_t> max_insert_sql_bytes;
  std::optional<bool> enable_in_list_to_temp_table;
  std::optional<bool> enable_insert_values_split;
  std::optional<bool> enable_case_to_temp_table;
  std::optional<bool> enable_nested_case_to_temp_table;
  std::optional<std::vector<std::string>> rules;
};

const json::RecordType<RewriteBody>& rewrite_body() {
  static const auto type = json::RecordType<RewriteBody>("RewriteRequest")
                               .member("sql", &RewriteBody::sql)
                               .member("dialect", &RewriteBody::dialect)
                               .member("min_in_list_items", &RewriteBody::min_in_list_items)
                               .member("insert_chunk_size", &RewriteBody::insert_chunk_size)
                               .member("max_insert_sql_bytes", &RewriteBody::max_insert_sql_bytes)
                               .member("enable_in_list_to_temp_table", &RewriteBody::enable_in_list_to_temp_table)
                               .member("enable_insert_values_split", &RewriteBody::enable_insert_values_split)
                               .member("enable_case_to_temp_table", &RewriteBody::enable_case_to_temp_table)
                               .member("enable_nested_case_to_temp_table",
                                       &RewriteBody::enable_nested_case_to_temp_table)
                               .member("rules", &RewriteBody::rules);
  return type;
}

std::optional<rewrite::Dialect> dialect_of(std::string_view name) {
  if (name == dialect_names::kSqlite) return rewrite::Dialect::Sqlite;
  if (name == dialect_names::kPostgres) return rewrite::Dialect::Postgres;
  if (name == dialect_names::kClickHouse) return rewrite::Dialect::ClickHouse;
  return std::nullopt;
}

// The answer is written once, into one string, and each statement's text is let go as soon as it
// is written: the statements are nearly all of a large answer, which is then held once, not twice.
std::string result_json(rewrite::Result& result) {
  // Room for the SQL with some escapes, and for each statement's member names.
  const size_t expected = result.bytes_out + result.bytes_out / 8 + 48 * result.statements.size() +
                          160 * (result.applied.size() + result.skipped.size()) + 256;
  json::ObjectWriter w(expected);
  w.open_array("statements");
  for (auto& s : result.statements) {
    w.open_object().string("role", rewrite::role_name(s.role)).string("sql", s.text()).close_object();
    std::string().swap(s.sql);
  }
  w.close_array().open_array("applied");
  for (const auto& a : result.applied) {
    w.open_object().string("rule", a.rule);
    if (a.temp_table.empty()) w.null("temp_table");
    else w.string("temp_table", a.temp_table);
    w.number("items", a.items).number("statements", a.statements).number("oversized", a.oversized);
    w.number("line", a.line).number("column", a.column);
    if (!a.note.empty()) w.string("note", a.note);
    w.close_object();
  }
  w.close_array().open_array("skipped");
  for (const auto& s : result.skipped) {
    w.open_object()
        .string("rule", s.rule)
        .string("reason", s.reason)
        .number("line", s.line)
        .number("column", s.column)
        .close_object();
  }
  return w.close_array().number("bytes_in", result.bytes_in).number("bytes_out", result.bytes_out).finish();
}

}  // namespace

std::expected<std::optional<int64_t>, Response> rewrite_caller(Service& service, const Request& request) {
  if (request.api_key) {
    auto workspace = authenticate(service, request);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    return *workspace;
  }
  if (service.auth_required) return std::unexpected(error_response(401, "missing API key; send it in the x-api-key header"));
  if (!request.workspace || request.workspace->empty()) {
    return std::unexpected(error_response(401, "missing API key or x-workspace header"));
  }
  return std::nullopt;
}

Response rewrite(Service& service, Request& request, std::string_view query) {
  bool as_script = false;
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (pair.starts_with("format=")) {
      const std::string_view format = pair.substr(7);
      if (format == "sql_script") as_script = true;
      else if (format != "json") return error_response(400, "format must be json or sql_script");
    }
    start = end + 1;
  }

  if (!looks_like_object(request.body)) return error_response(400, "request body must be a JSON object");
  // Read in place when the transport left room past the body; bodies run to a gigabyte.
  auto body = json::read_record(request.body, request.body.capacity(), rewrite_body());
  if (!body) return invalid_body(body.error().text());
  // Everything needed is in the record now; a body of a gigabyte is not held through the rewrite.
  std::string().swap(request.body);

  rewrite::Options options;
  if (body->dialect) {
    auto dialect = dialect_of(*body->dialect);
    if (!dialect) return error_response(400, "dialect must be sqlite, postgres or click_house");
    options.dialect = *dialect;
  }
  options.min_in_list_items = body->min_in_list_items.value_or(options.min_in_list_items);
  options.insert_chunk_size = body->insert_chunk_size.value_or(options.insert_chunk_size);
  options.max_insert_sql_bytes = body->max_insert_sql_bytes.value_or(options.max_insert_sql_bytes);
  options.in_list_to_temp_table = body->enable_in_list_to_temp_table.value_or(options.in_list_to_temp_table);
  options.insert_values_split = body->enable_insert_values_split.value_or(options.insert_values_split);
  options.case_to_temp_table = body->enable_case_to_temp_table.value_or(options.case_to_temp_table);
  options.nested_case_to_temp_table =
      body->enable_nested_case_to_temp_table.value_or(options.nested_case_to_temp_table);
  options.rules = std::move(body->rules);

  // A rewrite may be many times its input (each chunk of a split INSERT repeats its head): the
  // answer is bounded, never below a few times the SQL sent.
  options.max_output_bytes = std::max(service.max_answer_bytes, kAnswerPerSqlByte * body->sql.size());
  auto result = rewrite::rewrite(body->sql, options);
  if (!result && result.error().too_large) return error_response(422, rewrite::describe(result.error()));
  if (!result) {
    std::string message = "cannot read the SQL: ";
    message += rewrite::describe(result.error());
    return error_response(400, message);
  }
  // Statements that stand as written are spans of the SQL; when every one was rewritten, the SQL
  // can go before the answer is written.
  if (std::ranges::none_of(result->statements, [](const auto& s) { return s.source.data() != nullptr; })) {
    std::string().swap(body->sql);
  }
  if (as_script) return Response{200, "text/plain; charset=utf-8", rewrite::to_script(*result), {}};
  return json_response(200, result_json(*result));
}

}  // namespace quillet::server
