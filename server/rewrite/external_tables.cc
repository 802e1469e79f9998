#include "rewrite/external_tables.h"

#include <array>

#include "rewrite/column_source.h"
#include "rewrite/script.h"
#include "rewrite/statement_shape.h"
#include "rewrite/token_window.h"
#include "rewrite/unquote.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
namespace {

constexpr const char* kNotPlainColumn = "the left side is not a plain column";

// The code tokens of sql[span], up to N of them; nullopt when there are more.
template <size_t N>
struct Tokens {
  std::array<Token, N> at{};
  size_t count = 0;
};

template <size_t N>
std::optional<Tokens<N>> tokens_of(std::string_view sql, Dialect dialect, Span span, uint64_t& read) {
  Lexer lexer(sql, dialect, span.begin, span.end);
  Tokens<N> tokens;
  Token token;
  bool fits = true;
  while (lexer.next_code(token)) {
    if (tokens.count == N) {
      fits = false;
      break;
    }
    tokens.at[tokens.count++] = token;
  }
  read += lexer.tokens_read();
  if (!fits) return std::nullopt;
  return tokens;
}

// The table ReadTable found (`t`, `db.t`, either with an alias, with or without AS) taken apart.
std::optional<ExternalTableSource> table_source(std::string_view sql, Dialect dialect, Span span, uint64_t& read) {
  const auto tokens = tokens_of<5>(sql, dialect, span, read);
  if (!tokens || tokens->count == 0) return std::nullopt;
  const auto& t = tokens->at;
  const size_t count = tokens->count;
  ExternalTableSource table;
  size_t i = 1;
  if (count > 2 && t[1].kind == TokenKind::Dot) {
    table.describe_as = t[0].text(sql);
    table.describe_as += '.';
    i = 3;
  }
  table.describe_as += t[i - 1].text(sql);
  auto name = identifier_name(sql, t[i - 1]);
  if (!name) return std::nullopt;
  table.name = std::move(*name);
  if (i < count && t[i].is(Keyword::As)) ++i;
  if (i < count) {
    table.alias = identifier_name(sql, t[i]);
    if (!table.alias) return std::nullopt;
  }
  return table;
}

// The left side LeftColumn found (`x`, `t.x`): its column, and its qualifier if any; or why it
// is not a plain column of one table.
struct LeftSide {
  std::string column;
  std::optional<std::string> qualifier;
};

std::optional<LeftSide> left_side(std::string_view sql, Dialect dialect, Span span, uint64_t& read) {
  const auto tokens = tokens_of<3>(sql, dialect, span, read);
  if (!tokens || tokens->count == 2) return std::nullopt;
  const auto& t = tokens->at;
  LeftSide side;
  auto column = identifier_name(sql, t[tokens->count - 1]);
  if (!column) return std::nullopt;
  side.column = std::move(*column);
  if (tokens->count == 3) {
    side.qualifier = identifier_name(sql, t[0]);
    if (!side.qualifier) return std::nullopt;
  }
  return side;
}

// Why the column of no list in the statement can be known, or nullptr.
const char* statement_refusal(const StatementShape& shape, const ReadTable& read_table) {
  if (shape.selects() != 1) return "the statement holds subqueries: a column's table is not known";
  if (read_table.froms() != 1 || shape.from_nested()) return "the statement reads no table or more than one";
  if (read_table.joins() || shape.unions()) return "the statement joins or unites tables: a column's table is not known";
  if (shape.lambdas()) return "the statement holds lambdas, whose parameters hide columns";
  return nullptr;
}

// A list found while reading, with what its place showed.
struct Found {
  ExternalList list;
  std::optional<Span> left;
};

void read_select(std::string_view sql, Lexer& lexer, Token token, uint64_t threshold, ExternalTablesReading& out) {
  const Dialect dialect = out.dialect;
  TokenWindow window;
  LeftColumn left_column;
  ReadTable read_table;
  StatementShape shape(sql);
  std::vector<Found> found;
  // Every token of the statement outside the literal lists passes here once, in order.
  auto see = [&](const Token& t) {
    window.push(t);
    left_column.see(t);
    read_table.see(t);
    shape.see(t);
  };
  do {
    const bool list_start =
        token.kind == TokenKind::LParen && window.is_word(0, Keyword::In) && !window.is(1, TokenKind::Dot);
    if (!list_start) {
      see(token);
      continue;
    }
    Found candidate;
    ExternalList& list = candidate.list;
    list.negated = window.is_word(1, Keyword::Not);
    size_t back = list.negated ? 2 : 1;
    list.global = window.is_word(back, Keyword::Global);
    if (list.global) ++back;
    list.operator_begin = window.at(back - 1)->begin;
    list.list_begin = token.begin;
    if (!shape.in_filter()) {
      list.refused = "only lists in WHERE, PREWHERE or HAVING move: elsewhere the list's text names a result column";
    } else {
      candidate.left = left_column.column();
      if (!candidate.left) list.refused = kNotPlainColumn;
    }
    see(token);
    const auto summary = scan_list(lexer, sql, [](const ListItem&) {});
    if (summary.stopped) {
      // Not a literal list: its tokens are read on as the statement's.
      lexer.seek(summary.resume);
      continue;
    }
    if (!summary.closed) break;
    see(Token{TokenKind::RParen, LiteralDetail::None, Keyword::None, summary.end - 1, summary.end});
    if (summary.items < threshold) continue;
    list.list_end = summary.end;
    list.summary = summary;
    found.push_back(std::move(candidate));
  } while (lexer.next_code(token));
  if (found.empty()) return;

  const char* refused = statement_refusal(shape, read_table);
  if (refused == nullptr) {
    const auto span = read_table.only_table();
    if (span) out.table = table_source(sql, dialect, *span, out.tokens);
    if (!out.table) {
      refused = "the statement reads a subquery, a table function or several tables, whose column types are not known";
    }
  }
  for (auto& [list, left] : found) {
    if (refused != nullptr) {
      list.refused = refused;
    } else if (list.refused == nullptr) {
      const auto side = left_side(sql, dialect, *left, out.tokens);
      if (!side) {
        list.refused = kNotPlainColumn;
      } else if (side->qualifier && *side->qualifier != out.table->name && side->qualifier != out.table->alias) {
        list.refused = "the left side names another table";
      } else if (shape.aliases().contains(side->column)) {
        list.refused = "the left side may be an alias of an expression";
      } else {
        list.column = side->column;
      }
    }
    out.lists.push_back(std::move(list));
  }
  if (refused != nullptr) out.table.reset();
}

// Whether the statement holds `IN (`, read from just past `token`.
bool has_in_list(Lexer& lexer, Token token) {
  bool after_in = false;
  do {
    if (after_in && token.kind == TokenKind::LParen) return true;
    after_in = token.is(Keyword::In);
  } while (lexer.next_code(token));
  return false;
}

}  // namespace

ExternalTablesReading read_external_tables(std::string_view sql, Dialect dialect, uint64_t min_in_list_items) {
  ExternalTablesReading reading;
  reading.dialect = dialect;
  auto script = split_script(sql, dialect);
  if (!script) {
    reading.request_refused = "the SQL cannot be read: " + describe(script.error());
    return reading;
  }
  reading.tokens = script->tokens_read;
  if (script->statements.empty()) return reading;
  if (script->statements.size() > 1) {
    reading.request_refused = "the request holds more than one statement";
    return reading;
  }
  const auto& span = script->statements.front();
  // An INSERT with its data inline, which the server reads after the query.
  if (span.has_data) return reading;
  Lexer lexer(sql, dialect, span.code_begin, span.end);
  Token first;
  if (lexer.next_code(first)) {
    if (first.is(Keyword::Select) || first.is(Keyword::With)) {
      reading.reserved_names = std::move(script->reserved_names);
      read_select(sql, lexer, first, in_list_threshold(min_in_list_items), reading);
    } else if (has_in_list(lexer, first)) {
      // Said only of a statement with a list, which would otherwise have been looked at.
      reading.request_refused = first.is(Keyword::Insert)
                                    ? "an INSERT is sent as it came: its data may follow the query in the body"
                                    : "only a SELECT is rewritten";
    }
  }
  reading.tokens += lexer.tokens_read();
  return reading;
}

}  // namespace quillet::rewrite
