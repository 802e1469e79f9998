#include "proxy/external_data.h"

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "rewrite/lexer.h"
#include "rewrite/literal_list.h"
#include "rewrite/script.h"
#include "rewrite/temp_names.h"
#include "rewrite_rules/rules.h"

namespace quillet::server::proxy {
namespace {

using rewrite::Dialect;
using rewrite::Keyword;
using rewrite::KeywordSet;
using rewrite::Lexer;
using rewrite::ListSummary;
using rewrite::Token;
using rewrite::TokenKind;

constexpr std::string_view kRule = rule_name(Rule::InListToTempTable);
// The external tables are quillet_in_1, quillet_in_2, ...
constexpr std::string_view kNamePrefix = "quillet_in_";

// ---- Values: from the SQL literal to a TabSeparated field ----------------------------------

enum class Base { Signed, Unsigned, String, Date, DateTime };

struct ColumnType {
  Base base;
  unsigned bits = 0;  // of an integer
  bool nullable = false;
};

// The types whose literals this rewrite can turn into TabSeparated fields the server reads as
// the same values. Anything else (Float, Decimal, FixedString, Enum, a DateTime with its own time
// zone, LowCardinality, ...) converts literals in ways not reproduced here.
std::optional<ColumnType> supported_type(std::string_view type) {
  ColumnType column{Base::String};
  constexpr std::string_view kNullable = "Nullable(";
  if (type.starts_with(kNullable) && type.ends_with(')')) {
    column.nullable = true;
    type = type.substr(kNullable.size(), type.size() - kNullable.size() - 1);
  }
  struct Known {
    std::string_view name;
    Base base;
    unsigned bits;
  };
  constexpr std::array<Known, 11> kKnown = {{
      {"Int8", Base::Signed, 8},
      {"Int16", Base::Signed, 16},
      {"Int32", Base::Signed, 32},
      {"Int64", Base::Signed, 64},
      {"UInt8", Base::Unsigned, 8},
      {"UInt16", Base::Unsigned, 16},
      {"UInt32", Base::Unsigned, 32},
      {"UInt64", Base::Unsigned, 64},
      {"String", Base::String, 0},
      {"Date", Base::Date, 0},
      {"DateTime", Base::DateTime, 0},
  }};
  for (const auto& known : kKnown) {
    if (type == known.name) {
      column.base = known.base;
      column.bits = known.bits;
      return column;
    }
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The largest magnitude of each integer type, by bits: 8, 16, 32, 64.
std::string_view max_magnitude(unsigned bits, bool is_signed, bool negative) {
  switch (bits) {
    case 8: return is_signed ? (negative ? "128" : "127") : "255";
    case 16: return is_signed ? (negative ? "32768" : "32767") : "65535";
    case 32: return is_signed ? (negative ? "2147483648" : "2147483647") : "4294967295";
    default:
      return is_signed ? (negative ? "9223372036854775808" : "9223372036854775807") : "18446744073709551615";
  }
}

// Writes an integer item ("-12", "+ 3", "7") as the field the server reads as the same value of
// the column's type, or says why it cannot.
std::optional<std::string> append_integer(std::string& out, std::string_view item, const ColumnType& type) {
  const bool negative = item.front() == '-';
  size_t start = item.size();
  while (start > 0 && is_digit(item[start - 1])) --start;
  const auto digits = item.substr(start);
  // The server reads an integer literal with a leading zero as octal: 010 is 8.
  if (digits.size() > 1 && digits.front() == '0') return "an integer written with a leading zero is read as octal";
  if (digits == "0") {
    out += '0';
    return std::nullopt;
  }
  if (negative && type.base == Base::Unsigned) return "a negative item is compared with an unsigned column";
  const auto limit = max_magnitude(type.bits, type.base == Base::Signed, negative);
  if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
    return "an item lies outside the column's integer type";
  }
  if (negative) out += '-';
  out += digits;
  return std::nullopt;
}

// Undoes the escapes of a quoted literal (quotes included in `quoted`) as the server reads them:
// a doubled quote, \xHH, \N (nothing) and the one-character escapes; a backslash before any other
// byte stands for that byte. Each byte of the value goes to `emit`.
template <class Emit>
bool unquote(std::string_view quoted, Emit&& emit) {
  const char quote = quoted.front();
  const auto body = quoted.substr(1, quoted.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == quote) {  // the lexer only lets a doubled quote through
      emit(quote);
      ++i;
      continue;
    }
    if (c != '\\') {
      emit(c);
      continue;
    }
    if (++i >= body.size()) return false;
    switch (body[i]) {
      case 'x': {
        const int high = i + 1 < body.size() ? hex_value(body[i + 1]) : -1;
        const int low = i + 2 < body.size() ? hex_value(body[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        emit(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      case 'N': break;
      case 'a': emit('\a'); break;
      case 'b': emit('\b'); break;
      case 'e': emit('\x1b'); break;
      case 'f': emit('\f'); break;
      case 'n': emit('\n'); break;
      case 'r': emit('\r'); break;
      case 't': emit('\t'); break;
      case 'v': emit('\v'); break;
      case '0': emit('\0'); break;
      default: emit(body[i]); break;
    }
  }
  return true;
}

void append_tsv_escaped(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\0': out += "\\0"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: out += c; break;
  }
}

bool digits_at(std::string_view text, size_t at, size_t count, unsigned& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// 'YYYY-MM-DD' of a real day within [first_year, 2105], optionally followed by ' hh:mm:ss'.
// Outside that range the server clamps or wraps values, each reader in its own way.
bool valid_date_time(std::string_view text, bool with_time, unsigned first_year) {
  if (text.size() != (with_time ? 19u : 10u) || text[4] != '-' || text[7] != '-') return false;
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (!digits_at(text, 0, 4, year) || !digits_at(text, 5, 2, month) || !digits_at(text, 8, 2, day)) return false;
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < first_year || year > 2105 || month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return false;
  if (!with_time) return true;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  return text[10] == ' ' && text[13] == ':' && text[16] == ':' && digits_at(text, 11, 2, hour) &&
         digits_at(text, 14, 2, minute) && digits_at(text, 17, 2, second) && hour < 24 && minute < 60 &&
         second < 60;
}

// Writes a string item ('...') as the field the server reads as the same value of the column's
// type, or says why it cannot.
std::optional<std::string> append_string(std::string& out, std::string_view item, const ColumnType& type) {
  if (item.front() != '\'') return "the list holds a string of a form not read here";
  if (type.base == Base::String) {
    if (!unquote(item, [&](char c) { append_tsv_escaped(out, c); })) return "a string holds an incomplete escape";
    return std::nullopt;
  }
  std::string value;
  if (!unquote(item, [&](char c) { value += c; }) || value.size() > 19) return "an item is not a date the column holds";
  const bool date_time = type.base == Base::DateTime;
  // A DateTime near 1970 may lie before the epoch in the server's time zone.
  if (!valid_date_time(value, date_time, date_time ? 1971 : 1970)) {
    return date_time ? "an item is not a 'YYYY-MM-DD hh:mm:ss' time from 1971 to 2105"
                     : "an item is not a 'YYYY-MM-DD' date from 1970 to 2105";
  }
  out += value;
  return std::nullopt;
}

// ---- Reading the statement ----------------------------------------------------------------

// The clause a top-level token stands in; lists move only where they filter rows, since
// elsewhere (a select list) their text names a result column.
enum class Clause { None, Filter, Other };

// Words after which the next word is an operand, not an alias of what precedes it.
constexpr KeywordSet kIntroducesOperand{
    Keyword::Select, Keyword::Distinct, Keyword::From,  Keyword::Where,    Keyword::Prewhere, Keyword::Having,
    Keyword::And,    Keyword::Or,       Keyword::Not,   Keyword::By,       Keyword::On,       Keyword::Using,
    Keyword::When,   Keyword::Then,     Keyword::Else,  Keyword::Case,     Keyword::In,       Keyword::Global,
    Keyword::Is,     Keyword::Like,     Keyword::Ilike, Keyword::Between,  Keyword::With,     Keyword::Limit,
    Keyword::Offset, Keyword::All,      Keyword::Any,   Keyword::Interval, Keyword::Join};

// Words after which a column starts the left side of IN: nothing before it binds to it.
constexpr KeywordSet kStartsCondition{Keyword::Where, Keyword::Prewhere, Keyword::Having,
                                      Keyword::And,   Keyword::Or,       Keyword::Not,
                                      Keyword::When,  Keyword::Then,     Keyword::Else};

// Words that may follow the table in FROM without being its alias.
constexpr KeywordSet kFollowsTable{
    Keyword::Where, Keyword::Prewhere, Keyword::Final, Keyword::Sample, Keyword::Group, Keyword::Order,
    Keyword::Limit, Keyword::Format,   Keyword::Settings, Keyword::Having, Keyword::Union, Keyword::Array,
    Keyword::Left,  Keyword::Right,    Keyword::Inner, Keyword::Outer,  Keyword::Full,  Keyword::Cross,
    Keyword::Any,   Keyword::All,      Keyword::Asof,  Keyword::Semi,   Keyword::Anti,  Keyword::Global,
    Keyword::Join,  Keyword::Using,    Keyword::With,  Keyword::Into,   Keyword::Local, Keyword::Paste};

// Where a top-level word starts a clause: a filter, or any other.
constexpr KeywordSet kFilterClauses{Keyword::Where, Keyword::Prewhere, Keyword::Having};
constexpr KeywordSet kOtherClauses{Keyword::Select, Keyword::From,  Keyword::Group,  Keyword::Order, Keyword::Limit,
                                   Keyword::Settings, Keyword::Format, Keyword::With, Keyword::Union, Keyword::Sample,
                                   Keyword::Final,  Keyword::Array, Keyword::Join,   Keyword::Into};

// An identifier token's name: a word as it stands, a quoted one without quotes and escapes.
std::optional<std::string> identifier(std::string_view sql, const Token& token) {
  const auto text = token.text(sql);
  if (token.kind == TokenKind::Word) return std::string(text);
  if (token.kind != TokenKind::QuotedIdent || text.size() < 2) return std::nullopt;
  std::string name;
  if (!unquote(text, [&](char c) { name += c; })) return std::nullopt;
  return name;
}

bool is_identifier(const Token& token) { return token.kind == TokenKind::Word || token.kind == TokenKind::QuotedIdent; }

// A list long enough to move, with what its left side and place in the statement allow.
struct Candidate {
  size_t operator_begin;  // IN, NOT or GLOBAL
  bool global;
  bool negated;
  size_t list_begin;  // its opening parenthesis
  size_t list_end;    // just past its closing parenthesis
  ListSummary summary;
  const char* refused = nullptr;  // set when its place in the statement keeps it as written
  std::optional<std::string> qualifier;
  std::string column;
};

// The facts about the statement that decide whether the column of a list is known.
struct StatementFacts {
  size_t selects = 0;
  size_t froms = 0;
  bool joins = false;
  bool unions = false;
  bool lambdas = false;
  bool from_nested = false;  // a FROM inside parentheses
  // The tokens after the first FROM, as far as a table reference with its alias reaches.
  std::array<Token, 5> after_from{};
  size_t after_from_count = 0;
  bool after_first_from = false;
  std::unordered_set<std::string> aliases;  // names that may be aliases of expressions
};

// The table the statement reads: `t`, `db.t`, either with an alias.
struct TableReference {
  std::string describe_as;  // the reference's tokens joined by a dot, without what lay between them
  std::string name;
  std::optional<std::string> alias;
};

std::optional<TableReference> table_reference(const StatementFacts& facts, std::string_view sql) {
  const auto& t = facts.after_from;
  const size_t count = facts.after_from_count;
  TableReference table;
  if (count == 0 || !is_identifier(t[0])) return std::nullopt;
  size_t i = 1;
  if (count > 2 && t[1].kind == TokenKind::Dot) {
    if (!is_identifier(t[2])) return std::nullopt;
    table.describe_as = t[0].text(sql);
    table.describe_as += '.';
    i = 3;
  }
  table.describe_as += t[i - 1].text(sql);
  auto name = identifier(sql, t[i - 1]);
  if (!name) return std::nullopt;
  table.name = std::move(*name);
  if (i >= count) return table;
  // After the table: its alias, a clause, or the end; a parenthesis makes it a table function.
  if (t[i].kind == TokenKind::LParen || t[i].kind == TokenKind::Dot) return std::nullopt;
  if (t[i].is(Keyword::As)) {
    if (i + 1 >= count || !is_identifier(t[i + 1])) return std::nullopt;
    table.alias = identifier(sql, t[i + 1]);
    if (!table.alias) return std::nullopt;
  } else if (is_identifier(t[i]) && !kFollowsTable.has(t[i].keyword)) {
    table.alias = identifier(sql, t[i]);
    if (!table.alias) return std::nullopt;
  }
  return table;
}

// The last tokens of code read, most recent first.
class Recent {
 public:
  static constexpr size_t kSize = 8;
  void push(const Token& token) {
    for (size_t i = kSize - 1; i > 0; --i) tokens_[i] = tokens_[i - 1];
    tokens_[0] = token;
    if (count_ < kSize) ++count_;
  }
  const Token* at(size_t back) const { return back < count_ ? &tokens_[back] : nullptr; }
  bool is_word(size_t back, Keyword keyword) const {
    const Token* t = at(back);
    return t != nullptr && t->is(keyword);
  }

 private:
  std::array<Token, kSize> tokens_{};
  size_t count_ = 0;
};

// Reads the statement once: its lists long enough to move, and the facts about the statement.
struct Reading {
  std::vector<Candidate> candidates;
  StatementFacts facts;
};

Reading read_statement(std::string_view sql, const rewrite::StatementSpan& span, uint64_t threshold) {
  Reading reading;
  StatementFacts& facts = reading.facts;
  Lexer lexer(sql, Dialect::ClickHouse, span.code_begin, span.end);
  Recent recent;
  size_t depth = 0;
  Clause clause = Clause::None;
  Token token;

  auto see = [&](const Token& t) {
    const auto text = t.text(sql);
    const Token* before = recent.at(0);
    if (facts.after_first_from && facts.after_from_count < facts.after_from.size()) {
      facts.after_from[facts.after_from_count++] = t;
    }
    if (t.kind == TokenKind::LParen) ++depth;
    if (t.kind == TokenKind::RParen && depth > 0) --depth;
    if (t.kind == TokenKind::Operator && text == "-" && t.end < sql.size() && sql[t.end] == '>') facts.lambdas = true;
    if (t.kind == TokenKind::Word) {
      if (t.is(Keyword::Select)) ++facts.selects;
      if (t.is(Keyword::Join)) facts.joins = true;
      if (t.is(Keyword::Union)) facts.unions = true;
      if (t.is(Keyword::From)) {
        ++facts.froms;
        if (depth > 0) facts.from_nested = true;
        facts.after_first_from = true;
      }
      if (depth == 0) {
        if (kFilterClauses.has(t.keyword)) {
          clause = Clause::Filter;
        } else if (kOtherClauses.has(t.keyword)) {
          clause = Clause::Other;
        }
      }
    }
    // A name right after an expression or AS may be an alias, which takes precedence over a
    // column of that name wherever it is used.
    if (is_identifier(t) && before != nullptr) {
      const bool alias = before->kind == TokenKind::RParen || before->kind == TokenKind::Number ||
                         (before->kind == TokenKind::Operator && before->text(sql) == "]") ||
                         before->kind == TokenKind::String || before->kind == TokenKind::QuotedIdent ||
                         (before->kind == TokenKind::Word &&
                          (before->is(Keyword::As) || !kIntroducesOperand.has(before->keyword)));
      if (alias) {
        if (auto name = identifier(sql, t)) facts.aliases.insert(std::move(*name));
      }
    }
    recent.push(t);
  };

  if (!lexer.next_code(token)) return reading;
  do {
    const bool list_start = token.kind == TokenKind::LParen && recent.is_word(0, Keyword::In) &&
                            !(recent.at(1) != nullptr && recent.at(1)->kind == TokenKind::Dot);
    if (!list_start) {
      see(token);
      continue;
    }
    Candidate candidate{};
    candidate.negated = recent.is_word(1, Keyword::Not);
    size_t back = candidate.negated ? 2 : 1;
    candidate.global = recent.is_word(back, Keyword::Global);
    if (candidate.global) ++back;
    candidate.operator_begin = recent.at(back - 1)->begin;
    candidate.list_begin = token.begin;
    // The left side: a column, perhaps qualified, that nothing before it binds to.
    const Token* column = recent.at(back);
    const Token* dot = recent.at(back + 1);
    const Token* qualifier = nullptr;
    bool plain = column != nullptr && is_identifier(*column);
    if (dot != nullptr && dot->kind == TokenKind::Dot) {
      qualifier = recent.at(back + 2);
      plain = plain && qualifier != nullptr && is_identifier(*qualifier);
      back += 2;
    }
    const Token* start = recent.at(back + 1);
    const bool starts = start == nullptr || start->kind == TokenKind::LParen || start->kind == TokenKind::Comma ||
                        kStartsCondition.has(start->keyword);
    if (clause != Clause::Filter) {
      candidate.refused =
          "only lists in WHERE, PREWHERE or HAVING move: elsewhere the list's text names a result column";
    } else if (!plain || !starts) {
      candidate.refused = "the left side is not a plain column";
    } else {
      auto name = identifier(sql, *column);
      std::optional<std::string> qualified;
      if (qualifier != nullptr) qualified = identifier(sql, *qualifier);
      if (!name || (qualifier != nullptr && !qualified)) {
        candidate.refused = "the left side is not a plain column";
      } else {
        candidate.column = std::move(*name);
        candidate.qualifier = std::move(qualified);
      }
    }
    see(token);
    auto summary = rewrite::scan_list(lexer, sql, [](const rewrite::ListItem&) {});
    if (summary.stopped) {
      // Not a literal list: its tokens are read on as the statement's.
      lexer.seek(summary.resume);
      continue;
    }
    if (!summary.closed) break;
    see(Token{TokenKind::RParen, rewrite::LiteralDetail::None, Keyword::None, summary.end - 1, summary.end});
    if (summary.items < threshold) continue;
    candidate.list_end = summary.end;
    candidate.summary = summary;
    reading.candidates.push_back(std::move(candidate));
  } while (lexer.next_code(token));
  return reading;
}

// Why the column of no list in the statement can be known, or nullptr.
const char* statement_refusal(const StatementFacts& facts) {
  if (facts.selects != 1) return "the statement holds subqueries: a column's table is not known";
  if (facts.froms != 1 || facts.from_nested) return "the statement reads no table or more than one";
  if (facts.joins || facts.unions) return "the statement joins or unites tables: a column's table is not known";
  if (facts.lambdas) return "the statement holds lambdas, whose parameters hide columns";
  return nullptr;
}


// Why the list stays as written given its column's type, or nullptr.
const char* list_refusal(const Candidate& candidate, const ColumnType& type) {
  const auto& list = candidate.summary;
  if (!list.all_literal) return "the list holds items that are not plain literals (expressions, parameters or tuples)";
  if (list.nulls > 0) {
    if (!type.nullable) return "the list holds NULL, which the column never is";
    if (candidate.negated) return "NOT IN with a NULL item: moved, it would compare differently";
    if (list.nulls == list.items) return "the list holds only NULLs";
  }
  const bool integer = type.base == Base::Signed || type.base == Base::Unsigned;
  if (list.decimals > 0 || list.exponents > 0) return "the list holds numbers that are not integers";
  if (integer && list.strings > 0) return "the list holds strings compared with an integer column";
  if (!integer && list.integers > 0) return "the list holds numbers compared with a string or date column";
  return nullptr;
}

constexpr std::string_view kCrlf = "\r\n";

std::string make_boundary() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string boundary = "quillet-";
  for (int i = 0; i < 2; ++i) {
    auto bits = generator();
    for (int j = 0; j < 16; ++j, bits >>= 4) boundary += kHex[bits & 0xf];
  }
  return boundary;
}

void append_part_head(std::string& body, std::string_view boundary, std::string_view name, bool file) {
  body += "--";
  body += boundary;
  body += kCrlf;
  body += "Content-Disposition: form-data; name=\"";
  body += name;
  body += '"';
  if (file) {
    // A part with a file name is a table; one without is a form field.
    body += "; filename=\"";
    body += name;
    body += '"';
    body += kCrlf;
    body += "Content-Type: text/tab-separated-values";
  }
  body += kCrlf;
  body += kCrlf;
}

// Writes the list's rows, one field per item, or says why an item cannot be written.
std::optional<std::string> append_rows(std::string& body, std::string_view sql, const Candidate& candidate,
                                       const ColumnType& type) {
  Lexer lexer(sql, Dialect::ClickHouse, candidate.list_begin + 1, candidate.list_end);
  std::optional<std::string> failure;
  const bool integer = type.base == Base::Signed || type.base == Base::Unsigned;
  rewrite::scan_list(lexer, sql, [&](const rewrite::ListItem& item) {
    if (failure) return;
    if (item.null) {
      body += "\\N";
    } else {
      failure = integer ? append_integer(body, item.text, type) : append_string(body, item.text, type);
    }
    body += '\n';
  });
  return failure;
}

}  // namespace

RewritePlan plan_upstream_rewrite(std::string_view url_query, std::string_view body, uint64_t min_in_list_items,
                                  const Describe& describe, const std::vector<std::string>& url_parameters) {
  RewritePlan plan;
  std::string joined;
  std::string_view sql = body;
  if (!url_query.empty()) {
    joined.reserve(url_query.size() + 1 + body.size());
    joined += url_query;
    joined += '\n';
    joined += body;
    sql = joined;
  }
  auto script = rewrite::split_script(sql, Dialect::ClickHouse);
  if (!script) {
    plan.kept.push_back("the SQL cannot be read: " + rewrite::describe(script.error()));
    return plan;
  }
  if (script->statements.empty()) return plan;
  if (script->statements.size() > 1) {
    plan.kept.push_back("the request holds more than one statement");
    return plan;
  }
  const auto& span = script->statements.front();
  if (!span.has_in_list) return plan;
  Lexer first(sql, Dialect::ClickHouse, span.code_begin, span.end);
  Token word;
  first.next_code(word);
  if (word.is(Keyword::Insert)) {
    plan.kept.push_back("an INSERT is sent as it came: its data may follow the query in the body");
    return plan;
  }
  if (span.has_data || !(word.is(Keyword::Select) || word.is(Keyword::With))) {
    plan.kept.push_back("only a SELECT is rewritten");
    return plan;
  }

  const uint64_t threshold = in_list_threshold(min_in_list_items);
  Reading reading = read_statement(sql, span, threshold);
  if (reading.candidates.empty()) return plan;
  const StatementFacts& facts = reading.facts;
  const char* refused = statement_refusal(facts);
  const auto table = refused == nullptr ? table_reference(facts, sql) : std::nullopt;
  if (refused == nullptr && !table) {
    refused = "the statement reads a subquery or table function, whose column types are not known";
  }
  std::optional<TableColumns> columns;
  if (refused == nullptr) {
    const bool any = std::any_of(reading.candidates.begin(), reading.candidates.end(),
                                 [](const Candidate& c) { return c.refused == nullptr && c.summary.all_literal; });
    if (any) {
      columns = describe(table->describe_as);
      if (!columns) refused = "the table's column types are not known";
    }
  }

  const std::string boundary = make_boundary();
  // Each column's type by its name: a table may have thousands of columns, a query thousands of lists.
  std::unordered_map<std::string_view, const std::string*> types;
  if (columns) {
    for (const auto& [column, type] : columns->columns) types.emplace(column, &type);
  }
  UpstreamRewrite out;
  // The server reads <name>_structure, <name>_format and <name>_types from the URL: a name the
  // client's own parameters use is not given to a table.
  std::unordered_set<std::string> taken_by_url;
  for (const auto& parameter : url_parameters) {
    if (!parameter.starts_with(kNamePrefix)) continue;
    if (taken_by_url.empty()) taken_by_url = script->reserved_names;
    std::string_view name = parameter;
    for (const std::string_view suffix : {"_structure", "_format", "_types"}) {
      if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
        break;
      }
    }
    taken_by_url.emplace(name);
  }
  rewrite::TempNames names(taken_by_url.empty() ? script->reserved_names : taken_by_url, kNamePrefix);
  struct Moved {
    const Candidate* candidate;
    std::string name;
  };
  std::vector<Moved> moved;
  for (const auto& candidate : reading.candidates) {
    auto keep = [&](std::string_view reason) { plan.kept.emplace_back(reason); };
    if (refused != nullptr) {
      keep(refused);
      continue;
    }
    if (candidate.refused != nullptr) {
      keep(candidate.refused);
      continue;
    }
    if (candidate.qualifier && *candidate.qualifier != table->name && candidate.qualifier != table->alias) {
      keep("the left side names another table");
      continue;
    }
    if (facts.aliases.contains(candidate.column)) {
      keep("the left side may be an alias of an expression");
      continue;
    }
    const auto found = types.find(candidate.column);
    if (found == types.end()) {
      keep("the left side is not a column of the table");
      continue;
    }
    const std::string& spelled = *found->second;
    const auto type = supported_type(spelled);
    if (!type) {
      keep("the column's type converts literals in ways the rewrite does not reproduce");
      continue;
    }
    if (const char* reason = list_refusal(candidate, *type)) {
      keep(reason);
      continue;
    }
    const std::string name = names.peek();
    const size_t part_begin = out.body.size();
    append_part_head(out.body, boundary, name, true);
    if (auto failure = append_rows(out.body, sql, candidate, *type)) {
      out.body.resize(part_begin);
      keep(*failure);
      continue;
    }
    out.body += kCrlf;
    names.take();
    out.parameters.emplace_back(name + "_structure", "v " + spelled);
    moved.push_back({&candidate, name});
  }
  if (moved.empty()) return plan;

  // The query: the whole text as it came, each moved list replaced by a read of its table. On a
  // Distributed table a plain IN runs the subquery on each shard, where the table does not exist;
  // GLOBAL IN ships its rows along.
  append_part_head(out.body, boundary, "query", false);
  size_t at = 0;
  for (const auto& [candidate, name] : moved) {
    out.body += sql.substr(at, candidate->operator_begin - at);
    if (!candidate->global) {
      out.body += "GLOBAL ";
      out.replacements.push_back({candidate->operator_begin, candidate->operator_begin, 7});
    }
    out.body += sql.substr(candidate->operator_begin, candidate->list_begin - candidate->operator_begin);
    const size_t read_begin = out.body.size();
    out.body += "(SELECT v FROM ";
    out.body += name;
    out.body += ')';
    out.replacements.push_back({candidate->list_begin, candidate->list_end, out.body.size() - read_begin});
    at = candidate->list_end;
  }
  out.body += sql.substr(at);
  out.body += kCrlf;
  out.body += "--";
  out.body += boundary;
  out.body += "--";
  out.body += kCrlf;

  // The boundary is random; should the values happen to hold it, the form would be misread.
  const std::string delimiter = "--" + boundary;
  const std::boyer_moore_horspool_searcher searcher(delimiter.begin(), delimiter.end());
  size_t found = 0;
  for (auto it = out.body.begin();;) {
    it = std::search(it, out.body.end(), searcher);
    if (it == out.body.end()) break;
    ++found;
    it += static_cast<std::ptrdiff_t>(delimiter.size());
  }
  if (found != moved.size() + 2) {
    plan.kept.push_back("the form's boundary occurs in the values");
    return plan;
  }

  out.content_type = "multipart/form-data; boundary=" + boundary;
  out.lists = moved.size();
  out.summary = std::string(kRule) + "=" + std::to_string(moved.size());
  out.drop_query_parameter = true;
  plan.rewrite = std::move(out);
  return plan;
}

std::optional<UpstreamRewrite> rewrite_for_upstream(std::string_view url_query, std::string_view body,
                                                    uint64_t min_in_list_items, const Describe& describe,
                                                    const std::vector<std::string>& url_parameters) {
  return plan_upstream_rewrite(url_query, body, min_in_list_items, describe, url_parameters).rewrite;
}

namespace {

// One TabSeparated field with its escapes undone.
std::string tsv_field(std::string_view field) {
  std::string value;
  value.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 >= field.size()) {
      value += field[i];
      continue;
    }
    switch (field[++i]) {
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case '0': value += '\0'; break;
      default: value += field[i]; break;
    }
  }
  return value;
}

}  // namespace

std::optional<TableColumns> parse_describe(std::string_view tsv) {
  TableColumns table;
  while (!tsv.empty()) {
    const auto line_end = tsv.find('\n');
    const auto line = tsv.substr(0, line_end);
    tsv = line_end == std::string_view::npos ? std::string_view() : tsv.substr(line_end + 1);
    const auto name_end = line.find('\t');
    if (name_end == std::string_view::npos || name_end == 0) return std::nullopt;
    auto type = line.substr(name_end + 1);
    type = type.substr(0, type.find('\t'));
    if (type.empty()) return std::nullopt;
    table.columns.emplace_back(tsv_field(line.substr(0, name_end)), tsv_field(type));
  }
  if (table.columns.empty()) return std::nullopt;
  return table;
}

}  // namespace quillet::server::proxy
