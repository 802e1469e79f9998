// libFuzzer target for the rewrite engine. The first three bytes choose the dialect, the rules
// and small settings (see README.md); the rest is the SQL. Beyond what the sanitizers catch, it
// checks that the work stays linear in the input, that every statement written reads back as
// one statement in its dialect, that statements no rule touched come out as they went in, and
// that only the rules asked for apply.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "input_setup.h"
#include "rewrite/position.h"
#include "rewrite/rewrite.h"
#include "rewrite/script.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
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

void run(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return;
  const std::string_view sql = fuzz::sql_of(data, size);
  const Setup setup = read_setup(data, sql.size());
  const Options& options = setup.options;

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
