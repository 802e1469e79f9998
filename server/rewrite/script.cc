#include "rewrite/script.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kReservedPrefix = "quillet_";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void note_name(std::string_view name, std::unordered_set<std::string>& reserved) {
  if (name.size() < kReservedPrefix.size()) return;
  for (size_t i = 0; i < kReservedPrefix.size(); ++i) {
    if (lower(name[i]) != kReservedPrefix[i]) return;
  }
  std::string lowered(name);
  for (auto& c : lowered) c = lower(c);
  reserved.insert(std::move(lowered));
}

}  // namespace

std::expected<Script, LexError> split_script(std::string_view sql, Dialect dialect) {
  Script script;
  Lexer lexer(sql, dialect);
  Token token;

  // The statement so far: where it starts, and where its code starts once a token that is not
  // a comment has been seen.
  bool started = false;
  bool in_code = false;
  size_t begin = 0;
  size_t code_begin = 0;
  size_t end = 0;
  bool ends_in_line_comment = false;
  bool is_create = false;
  bool is_insert = false;
  bool after_format = false;
  bool has_data = false;
  bool has_in_list = false;
  bool after_in = false;
  bool after_begin = false;
  bool is_trigger = false;
  size_t parens = 0;
  size_t blocks = 0;
  size_t groups_begin = 0;
  size_t group_open = 0;

  auto finish = [&] {
    if (in_code) {
      script.statements.push_back({begin, code_begin, end, ends_in_line_comment, has_data, has_in_list,
                                   groups_begin, script.groups.size()});
    }
    groups_begin = script.groups.size();
    started = in_code = false;
    is_create = is_insert = after_format = has_data = has_in_list = after_in = after_begin = is_trigger = false;
    parens = blocks = 0;
  };

  while (lexer.next(token)) {
    if (in_code && (token.kind == TokenKind::Number || token.kind == TokenKind::String ||
                    token.kind == TokenKind::Comma)) {
      // Most of a large statement: nothing to note beyond where it ends.
      end = token.end;
      ends_in_line_comment = false;
      after_format = after_in = after_begin = false;
      continue;
    }
    if (token.kind == TokenKind::Semicolon && parens == 0 && blocks == 0) {
      finish();
      continue;
    }
    if (!started) {
      started = true;
      begin = token.begin;
    }
    end = token.end;
    ends_in_line_comment = token.kind == TokenKind::LineComment;
    if (token.kind == TokenKind::Comment || token.kind == TokenKind::LineComment) continue;

    const auto text = token.text(sql);
    if (after_format && token.kind != TokenKind::Word) after_format = false;
    if (!in_code) {
      in_code = true;
      code_begin = token.begin;
      is_create = token.kind == TokenKind::Word && is_keyword(text, "CREATE");
      is_insert = token.kind == TokenKind::Word &&
                  (is_keyword(text, "INSERT") || (dialect == Dialect::Sqlite && is_keyword(text, "REPLACE")));
    }
    const bool was_after_in = after_in;
    after_in = token.kind == TokenKind::Word && is_keyword(text, "IN");
    const bool was_after_begin = after_begin;
    after_begin = token.kind == TokenKind::Word && is_keyword(text, "BEGIN");
    switch (token.kind) {
      case TokenKind::LParen:
        if (parens == 0) group_open = token.begin;
        ++parens;
        if (was_after_in) has_in_list = true;
        break;
      case TokenKind::RParen:
        if (parens > 0 && --parens == 0 && is_insert) script.groups.push_back({group_open, token.end});
        break;
      case TokenKind::QuotedIdent:
        if (text.size() > 2) note_name(text.substr(1, text.size() - 2), script.reserved_names);
        break;
      case TokenKind::Word:
        note_name(text, script.reserved_names);
        if (is_create) {
          // A trigger's BEGIN ... END, or BEGIN ATOMIC ... END of an SQL-bodied routine; BEGIN
          // alone may also be a column name. Inside a body, CASE ... END nests.
          if (was_after_begin && is_keyword(text, "ATOMIC")) {
            ++blocks;
          } else if (is_keyword(text, "TRIGGER")) {
            is_trigger = true;
          } else if (is_keyword(text, "BEGIN") && is_trigger) {
            ++blocks;
          } else if (is_keyword(text, "CASE") && blocks > 0) {
            ++blocks;
          } else if (is_keyword(text, "END") && blocks > 0) {
            --blocks;
          }
        }
        if (after_format) {
          // The format name; what follows it is data, up to the end of the input.
          after_format = false;
          Token data;
          if (lexer.rest_as_data(data)) {
            end = data.end;
            ends_in_line_comment = false;
          }
          has_data = true;
        } else if (is_insert && dialect == Dialect::ClickHouse && parens == 0 && is_keyword(text, "FORMAT")) {
          after_format = true;
        }
        break;
      default: break;
    }
  }
  if (lexer.error()) return std::unexpected(*lexer.error());
  finish();
  return script;
}

std::string statement_text(std::string_view sql, const StatementSpan& span) {
  std::string text(sql.substr(span.begin, span.end - span.begin));
  if (span.ends_in_line_comment) text += '\n';
  return text;
}

}  // namespace quillet::rewrite
