// libFuzzer target for the rewrite engine. The first three bytes choose the dialect, the rules
// and small settings (see README.md); the rest is the SQL. Beyond what the sanitizers catch, it
// checks that the work stays linear in the input, that every statement written reads back as
// one statement in its dialect, that statements no rule touched come out as they went in, and
// that only the rules asked for apply. The same bytes then go through the proxy's planning of
// external tables for a ClickHouse request, whose form must hold the client's text with only
// the proxy's edits.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input_setup.h"
#include "proxy/external_data.h"
#include "rewrite/position.h"
#include "rewrite/rewrite.h"
#include "rewrite/script.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
namespace proxy = server::proxy;
namespace {

using fuzz::kHeaderBytes;
using fuzz::read_setup;
using fuzz::Setup;

// Tokens read and names probed per input byte. A token takes at least one byte, and each is
// read at most: once to split the script; by the IN-list rule twice per reading (a list that
// turns out not to be literal is read on from up to two tokens back), and a statement is read
// a second time only when a list did not fit beside lists dropped later; twice by the rules that
// rewrite a list where it stands (the same reading back); once by the CASE rules; and three times
// by the INSERT split (plan, write, the clause after the rows), or once where the split is only
// asked about. That is 1 + 4 + 2 + 1 + 3 = 11; a generated name probed is a reserved name of at
// least 12 bytes, passed over once, or a list's or a CASE's, which takes at least 2 bytes: under 1
// more. Fuzzing has seen 2.2.
constexpr uint64_t kStepsPerByte = 12;
constexpr uint64_t kStepsFixed = 16;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "rewrite_fuzz: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// The statement reads back in its dialect, without a lexing error, as exactly one statement that
// a terminator can follow.
void check_reads_back(const Statement& statement, Dialect dialect) {
  const auto text = statement.text();
  const auto script = split_script(text, dialect);
  check(script.has_value(), "a statement written does not lex in its dialect", text);
  check(script->statements.size() == 1, "a statement written reads back as other than one statement", text);
  // The script form puts ";\n" after it, which a line comment at its very end would swallow.
  check(!script->statements[0].ends_in_line_comment || statement.inline_data || text.ends_with('\n'),
        "a statement written ends in a line comment without a line break", text);
}

bool applied_within(const Result& result, Position begin, Position end) {
  auto before = [](Position a, Position b) { return a.line < b.line || (a.line == b.line && a.column < b.column); };
  return std::any_of(result.applied.begin(), result.applied.end(), [&](const Applied& applied) {
    const Position at{applied.line, applied.column};
    return !before(at, begin) && before(at, end);
  });
}

// Each input statement that no rule applied to is in the output as it was, in order, and the
// statements that stand as in the input are exactly those: what is written between them belongs
// to the statements the rules rewrote.
void check_kept(std::string_view sql, const Script& input, const Result& result) {
  Locator locator(sql);
  const auto& out = result.statements;
  size_t next = 0;
  for (const auto& span : input.statements) {
    const Position begin = locator.at(span.code_begin);
    const Position end = locator.at(span.end);
    if (applied_within(result, begin, end)) continue;
    const std::string expected = statement_text(sql, span);
    // One that ends in a line comment is a copy with a line break added; the others refer to
    // the input itself.
    auto is_it = [&](const Statement& statement) {
      return span.ends_in_line_comment ? statement.source.data() == nullptr && statement.sql == expected
                                       : statement.source.data() == sql.data() + span.begin;
    };
    while (next < out.size() && !is_it(out[next])) {
      check(out[next].source.data() == nullptr, "a statement standing as in the input is out of place",
            out[next].text());
      ++next;
    }
    check(next < out.size(), "a statement no rule applied to is missing from the output", expected);
    check(out[next].text() == expected, "a statement no rule applied to changed", out[next].text());
    check(out[next].inline_data == span.has_data, "a kept statement lost its inline data mark", expected);
    ++next;
  }
  for (; next < out.size(); ++next) {
    check(out[next].source.data() == nullptr, "a statement standing as in the input is out of place",
          out[next].text());
  }
}

// ---- The proxy's planning of external tables ---------------------------------------------------

// Tokens read per input byte by the proxy's planning: once by the statement pass, and at most
// once more there (a list that turns out not to be literal is read on from up to two tokens
// back; a literal list never closed is read again for the statement's end); once more a list's
// left side and the table's name; once more the whole text when it mentions a generated name;
// once more the items of each list written as rows. That is 2 + 1 + 1 + 1 = 5, and the table's
// name, a few tokens, within the fixed part.
constexpr uint64_t kProxyStepsPerByte = 5;

// The table every name in a request stands for: a column of each type the proxy writes rows
// for, and one it does not.
proxy::TableColumns fuzzed_table() {
  return {{{"a", "UInt8"},
           {"b", "Int64"},
           {"c", "String"},
           {"d", "Date"},
           {"e", "DateTime"},
           {"f", "Nullable(Int32)"},
           {"g", "Nullable(String)"},
           {"h", "Float64"},
           {"i", "Int8"},
           {"u", "UInt64"},
           {"s", "String"},
           {"x", "UInt16"}}};
}

// The query sent is the client's text with only the proxy's edits: GLOBAL before an IN, and a
// read of a moved list's table in place of the list.
void check_query_sent(std::string_view client, std::string_view sent, const proxy::UpstreamRewrite& rewrite) {
  size_t original = 0;
  size_t at = 0;
  for (const auto& replacement : rewrite.replacements) {
    check(replacement.original_begin >= original && replacement.original_end >= replacement.original_begin &&
              replacement.original_end <= client.size(),
          "a replacement is out of order or outside the client's text");
    const size_t kept = replacement.original_begin - original;
    check(sent.substr(at, kept) == client.substr(original, kept), "the query sent changed the client's text");
    at += kept;
    const auto written = sent.substr(at, replacement.rewritten_size);
    check(replacement.original_begin == replacement.original_end
              ? written == "GLOBAL "
              : written.starts_with("(SELECT v FROM quillet_in_") && written.ends_with(")"),
          "a replacement wrote something else than GLOBAL or a table's read", written);
    at += replacement.rewritten_size;
    original = replacement.original_end;
  }
  check(sent.substr(at) == client.substr(original), "the query sent changed the end of the client's text");
}

// The form's query field: what follows the last part's head, up to the closing delimiter.
std::string_view query_field(const proxy::UpstreamRewrite& rewrite) {
  const std::string_view prefix = "multipart/form-data; boundary=";
  check(rewrite.content_type.starts_with(prefix), "the form's content type", rewrite.content_type);
  const std::string closing = "\r\n--" + rewrite.content_type.substr(prefix.size()) + "--\r\n";
  const std::string_view body = rewrite.body;
  check(body.ends_with(closing), "the form does not end with its closing delimiter");
  const std::string_view head = "Content-Disposition: form-data; name=\"query\"\r\n\r\n";
  const auto begin = body.rfind(head);
  check(begin != std::string_view::npos, "the form has no query field");
  return body.substr(begin + head.size(), body.size() - closing.size() - begin - head.size());
}

// Feeds the input to the proxy's planning as a request's SQL: with byte 0's bit 5, the text up to
// its first line feed stands for the URL's `query` parameter and the rest for the body.
void run_proxy(const uint8_t* header, std::string_view sql) {
  std::string_view url_query;
  std::string_view body = sql;
  if ((header[0] & 32) != 0) {
    const auto line_end = sql.find('\n');
    if (line_end != std::string_view::npos) {
      url_query = sql.substr(0, line_end);
      body = sql.substr(line_end + 1);
    }
  }
  const uint64_t min_items = header[2] & 3;
  size_t asked = 0;
  const proxy::Describe describe = [&](std::string_view) -> std::optional<proxy::TableColumns> {
    ++asked;
    return fuzzed_table();
  };
  const auto plan = proxy::plan_upstream_rewrite(url_query, body, min_items, describe, {"quillet_in_2_structure"});
  check(plan.tokens_read <= kProxyStepsPerByte * (sql.size() + kStepsFixed),
        "the proxy's planning took more steps than its linear bound");
  check(asked <= 1, "the proxy asked for the table's types more than once");
  if (!plan.rewrite) return;
  const auto& rewrite = *plan.rewrite;
  // An empty `query` parameter is no parameter: the body alone is the client's text.
  const std::string client = url_query.empty() ? std::string(body) : std::string(sql);
  check(rewrite.lists > 0 && rewrite.parameters.size() == rewrite.lists, "a table without its structure");
  check(rewrite.summary == "in_list_to_temp_table=" + std::to_string(rewrite.lists), "the summary", rewrite.summary);
  for (const auto& [name, value] : rewrite.parameters) {
    check(name != "quillet_in_2_structure", "a table took a name the URL uses");
  }
  const auto sent = query_field(rewrite);
  check_query_sent(client, sent, rewrite);
  const auto script = split_script(sent, Dialect::ClickHouse);
  check(script.has_value() && script->statements.size() == 1, "the query sent does not read as one statement", sent);
}

void run(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return;
  const std::string_view sql = fuzz::sql_of(data, size);
  const Setup setup = read_setup(data, sql.size());
  const Options& options = setup.options;
  run_proxy(data, sql);

  const auto input = split_script(sql, options.dialect);
  auto result = rewrite(sql, options);
  if (!result) {
    const RewriteError& error = result.error();
    if (!error.too_large) {
      check(!input.has_value(), "the rewrite failed to lex a script that lexes", describe(error));
      check(error.message == input.error().message && error.offset == input.error().offset,
            "the rewrite reports another lexing error than the lexer");
      return;
    }
    check(input.has_value(), "a script that does not lex was reported too large");
    // The limit was really in the way: with twice the room, the output is larger than the limit
    // or too large again.
    Options roomy = options;
    roomy.max_output_bytes = 2 * options.max_output_bytes;
    const auto larger = rewrite(sql, roomy);
    if (larger) {
      check(larger->bytes_out > options.max_output_bytes, "reported too large, but fits within the limit");
    } else {
      check(larger.error().too_large, "reported too large, then failed otherwise");
    }
    return;
  }
  check(input.has_value(), "a script that does not lex was rewritten");

  const uint64_t steps = result->effort.tokens + result->effort.names_probed;
  check(steps <= kStepsPerByte * (sql.size() + kStepsFixed), "the rewrite took more steps than its linear bound");
  check(result->bytes_in == sql.size(), "bytes_in is not the input's size");
  check(result->bytes_out <= options.max_output_bytes, "the output passed max_output_bytes");
  check(result->bytes_out == to_script(*result).size(), "bytes_out is not the script form's size");

  for (const auto& applied : result->applied) {
    const bool requested =
        std::find(setup.requested.begin(), setup.requested.end(), applied.rule) != setup.requested.end();
    check(requested, "a rule that was not asked for applied", applied.rule);
  }
  for (const auto& statement : result->statements) {
    check(!statement.inline_data || &statement == &result->statements.back(), "inline data before the last statement");
    check_reads_back(statement, options.dialect);
  }
  check_kept(sql, *input, *result);
}

}  // namespace
}  // namespace quillet::rewrite

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillet::rewrite::run(data, size);
  return 0;
}
