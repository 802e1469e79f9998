/*
 * Runs the rewrite command from input to printed answer. run_rewrite reads and checks the SQL,
 * settles the server URL, builds the JSON body, sends one POST and prints the response, handing
 * back the first error it meets. Input and server URL are settled before a client exists, so a
 * mistake in either is reported without sending anything. The body and name helpers depend only on
 * their arguments, which lets them be tested without a server.
 */
#include "commands/rewrite.h"

#include "client/request.h"
#include "config/effective_settings.h"
#include "json/object_writer.h"
#include "json/write.h"
#include "output/print_json.h"
#include "output/stream.h"
#include "rewrite_rules/rules.h"
#include "system/file_io.h"
#include "text/unicode.h"

namespace quillet {
namespace {

// UTF-8 is checked before blankness, so is_blank sees only valid text. On success the text is
// moved out unchanged, outer white space included.
Outcome<std::string> checked_sql(std::expected<std::string, int> text, bool refuse_blank) {
  if (!text) return std::unexpected(Error::os(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(Error::io("InvalidData", "stream did not contain valid UTF-8"));
  if (refuse_blank && is_blank(*text)) return fail("no SQL provided; use --file or pipe SQL on stdin");
  return std::move(*text);
}

}  // namespace

// There is no default case, so a compiler that checks switches can point out an enumerator without
// a name. The empty string is left for a value that matches no case.
std::string_view wire_name(Dialect dialect) {
  switch (dialect) {
    case Dialect::Sqlite: return dialect_names::kSqlite;
    case Dialect::Postgres: return dialect_names::kPostgres;
    case Dialect::ClickHouse: return dialect_names::kClickHouse;
  }
  return "";
}

std::string_view query_value(OutputFormat format) {
  return format == OutputFormat::Json ? "json" : "sql_script";
}

// Numbers and dialect come from the arguments as given, the switches and rules from the prepared
// settings. An unset dialect or rule list leaves its member out instead of sending null.
std::string rewrite_request_body(std::string_view sql, const RewriteSettings& settings) {
  const RewriteCliArgs& given = settings.given;
  // Escaping rarely grows SQL by much; room for a tenth more spares the regrowth of a huge body.
  json::ObjectWriter body(sql.size() + sql.size() / 10 + 512);
  body.string("sql", sql);
  if (given.dialect) body.string("dialect", wire_name(*given.dialect));
  body.number("min_in_list_items", given.min_in_list_items)
      .number("insert_chunk_size", given.insert_chunk_size)
      .boolean("enable_in_list_to_temp_table", settings.enable_in_list_to_temp_table)
      .number("max_insert_sql_bytes", given.max_insert_sql_bytes)
      .boolean("enable_insert_values_split", settings.enable_insert_values_split)
      .boolean("enable_case_to_temp_table", settings.enable_case_to_temp_table)
      .boolean("enable_nested_case_to_temp_table", settings.enable_nested_case_to_temp_table);
  if (settings.rules) {
    std::string rules = "[";
    for (const Rule rule : *settings.rules) {
      // A size of 1 means only the bracket is there, so the comma precedes each rule but the
      // first.
      if (rules.size() > 1) rules += ',';
      json::append_json_string(rules, rule_name(rule));
    }
    rules += ']';
    // The array is already JSON text, so it goes in raw; as a string member it would be quoted and
    // escaped again.
    body.raw("rules", rules);
  }
  return body.finish();
}

Outcome<std::string> read_sql_input(const std::optional<std::filesystem::path>& file) {
  if (!file) return checked_sql(read_fd(0), true);
  return checked_sql(read_file(*file), false);
}

Status run_rewrite(const RewriteSettings& settings, const CommandContext& context) {
  const RewriteCliArgs& given = settings.given;
  auto sql = read_sql_input(given.file);
  if (!sql) return std::unexpected(std::move(sql).error());
  auto server_url = resolve_server_url(given.server_url, context.config, context.env);
  if (!server_url) return std::unexpected(std::move(server_url).error());

  std::string body = rewrite_request_body(*sql, settings);
  // Swapping with a temporary gives up the buffer, where clear() would keep its capacity. From
  // here on *sql is empty.
  std::string().swap(*sql);  // the body holds its own copy; large inputs should not live twice

  std::string endpoint = "/v1/rewrite?format=";
  endpoint += query_value(given.format);
  const std::string url_text = endpoint_url(*server_url, endpoint);
  auto client = build_http_client(context.io, context.env);
  auto url = parse_request_url(url_text);
  if (!url) return std::unexpected(std::move(url).error());

  ServiceHeader header;
  // One header goes out, never both: when a key is found, a workspace named in the arguments is
  // not sent.
  if (auto key = resolve_api_key(given.api_key, context.config, context.env)) {
    header = {"x-api-key", std::move(*key)};
  } else {
    header = {"x-workspace", resolve_workspace(given.workspace)};
  }
  auto response = send_request(client, "POST", *url, std::move(header), std::move(body));
  if (!response) return std::unexpected(std::move(response).error());
  auto checked = check_status(std::move(*response), "rewrite request");
  if (!checked) return std::unexpected(std::move(checked).error());

  // The newline is added whatever the text ends with, so a script that already ends in one is
  // printed with two.
  if (given.format == OutputFormat::SqlScript) {
    std::string text = read_text(*checked);
    text += '\n';
    return write_stdout(text);
  }
  return print_json(checked->body,
                    {.invalid = [&](std::string_view reason) { return decode_error(url_text, reason); }});
}

}  // namespace quillet
