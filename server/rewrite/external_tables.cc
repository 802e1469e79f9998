#include "rewrite/external_tables.h"

#include <algorithm>
#include <array>

#include "rewrite/column_source.h"
#include "rewrite/script.h"
#include "rewrite/statement_pass.h"
#include "rewrite/statement_shape.h"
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

// The left side LeftColumn found (`x`, `t.x`): its column, and its qualifier if any; nullopt
// for a longer name (`db.t.x`), which is no plain column of the one table.
struct LeftSide {
  std::string column;
  std::optional<std::string> qualifier;
};

std::optional<LeftSide> left_side(std::string_view sql, Dialect dialect, Span span, uint64_t& read) {
  const auto tokens = tokens_of<3>(sql, dialect, span, read);
  if (!tokens || tokens->count == 0 || tokens->count == 2) return std::nullopt;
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
const char* statement_refusal(const StatementShape& shape) {
  if (shape.selects() != 1) return "the statement holds subqueries: a column's table is not known";
  if (shape.froms() != 1 || shape.from_nested()) return "the statement reads no table or more than one";
  if (shape.joins() || shape.unions()) return "the statement joins or unites tables: a column's table is not known";
  if (shape.lambdas()) return "the statement holds lambdas, whose parameters hide columns";
  return nullptr;
}

// Whether a name of the input may collide with the generated ones: only then are the input's
// names collected, by one more reading of it.
bool mentions_generated_names(std::string_view sql) {
  constexpr std::string_view kPrefix = "quillet_";
  for (size_t at = sql.find('_'); at != std::string_view::npos; at = sql.find('_', at + 1)) {
    if (at + 1 < kPrefix.size()) continue;
    const auto word = sql.substr(at + 1 - kPrefix.size(), kPrefix.size());
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) {
      const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
      same = c == kPrefix[i];
    }
    if (same) return true;
  }
  return false;
}

// The pass's consumer: the lists of at least the threshold's items, and what the statement says
// of them once it has been read.
class Reader final : public PassConsumer {
 public:
  Reader(std::string_view sql, const StatementPass& pass, uint64_t threshold, ExternalTablesReading& out)
      : sql_(sql), pass_(pass), threshold_(threshold), out_(out), shape_(sql) {}

  Subscription subscription() const override { return {.tokens = true, .lists = true}; }

  void statement_begin(const Token& first, bool) override {
    ++statements_;
    select_ = first.is(Keyword::Select) || first.is(Keyword::With);
    insert_ = first.is(Keyword::Insert);
    shape_ = StatementShape(sql_);
    found_.clear();
    any_list_ = false;
    after_in_ = false;
  }

  void token(const Token& token) override {
    shape_.see(token);
    if (after_in_ && token.kind == TokenKind::LParen) any_list_ = true;
    after_in_ = token.is(Keyword::In);
  }

  void list_closed(ListClosed& closed) override {
    if (!closed.scanned || closed.summary.items < threshold_) return;
    Found candidate;
    ExternalList& list = candidate.list;
    list.operator_begin = closed.open.operator_begin;
    list.list_begin = closed.open.list_begin;
    list.list_end = closed.summary.end;
    list.global = closed.open.global;
    list.negated = closed.open.negated;
    list.summary = closed.summary;
    if (!shape_.in_filter()) {
      list.refused = "only lists in WHERE, PREWHERE or HAVING move: elsewhere the list's text names a result column";
    } else {
      candidate.left = closed.open.left;
      if (!candidate.left) list.refused = kNotPlainColumn;
    }
    found_.push_back(std::move(candidate));
  }

  void statement_end(const StatementSpan& span) override {
    // An INSERT with its data inline, which the server reads after the query.
    if (span.has_data) return;
    if (!select_) {
      // Said only of a statement with a list, which would otherwise have been looked at.
      if (any_list_) {
        out_.request_refused = insert_ ? "an INSERT is sent as it came: its data may follow the query in the body"
                                       : "only a SELECT is rewritten";
      }
      return;
    }
    if (found_.empty()) return;
    const char* refused = statement_refusal(shape_);
    if (refused == nullptr) {
      const auto table = pass_.read_table();
      if (table) out_.table = table_source(sql_, out_.dialect, *table, out_.tokens);
      if (!out_.table) {
        refused =
            "the statement reads a subquery, a table function or several tables, whose column types are not known";
      }
    }
    for (auto& [list, left] : found_) {
      if (refused != nullptr) {
        list.refused = refused;
      } else if (list.refused == nullptr) {
        const auto side = left_side(sql_, out_.dialect, *left, out_.tokens);
        if (!side) {
          list.refused = kNotPlainColumn;
        } else if (side->qualifier && *side->qualifier != out_.table->name && side->qualifier != out_.table->alias) {
          list.refused = "the left side names another table";
        } else if (shape_.aliases().contains(side->column)) {
          list.refused = "the left side may be an alias of an expression";
        } else {
          list.column = side->column;
        }
      }
      out_.lists.push_back(std::move(list));
    }
    if (refused != nullptr) out_.table.reset();
  }

  size_t statements() const { return statements_; }

 private:
  // A list found while reading, with the left side its place showed.
  struct Found {
    ExternalList list;
    std::optional<Span> left;
  };

  std::string_view sql_;
  const StatementPass& pass_;
  uint64_t threshold_;
  ExternalTablesReading& out_;
  StatementShape shape_;
  std::vector<Found> found_;
  size_t statements_ = 0;
  bool select_ = false;
  bool insert_ = false;
  bool any_list_ = false;
  bool after_in_ = false;
};

}  // namespace

ExternalTablesReading read_external_tables(std::string_view sql, Dialect dialect, uint64_t min_in_list_items) {
  ExternalTablesReading reading;
  reading.dialect = dialect;
  StatementPass pass(sql, dialect, {.read_table = true});
  Reader reader(sql, pass, in_list_threshold(min_in_list_items), reading);
  pass.subscribe(reader);
  while (pass.next()) {
  }
  reading.tokens += pass.tokens_read();
  auto refuse = [&](std::string reason) {
    reading.request_refused = std::move(reason);
    reading.lists.clear();
    reading.table.reset();
  };
  if (pass.error()) {
    refuse("the SQL cannot be read: " + describe(*pass.error()));
  } else if (reader.statements() > 1) {
    refuse("the request holds more than one statement");
  } else if (!reading.request_refused.empty()) {
    refuse(std::move(reading.request_refused));
  }
  const bool any = std::any_of(reading.lists.begin(), reading.lists.end(),
                               [](const ExternalList& list) { return list.refused == nullptr; });
  if (any && mentions_generated_names(sql)) {
    auto script = split_script(sql, dialect);
    if (script) {
      reading.reserved_names = std::move(script->reserved_names);
      reading.tokens += script->tokens_read;
    }
  }
  return reading;
}

}  // namespace quillet::rewrite
