/*
 * Finds where each statement of a script starts and ends from the tokens it is shown, and notes
 * facts about it in the Script. see() keeps the extent and passes code tokens to see_code(), which
 * counts parentheses and leaves the words of a CREATE to see_create_word(). A semicolon ends a
 * statement only while no parenthesis and no body is open. The caller must call finish() after the
 * last token, as a final statement may have no semicolon.
 */
#include "rewrite/statement_scanner.h"

#include <string>
#include <unordered_set>

namespace quillet::rewrite {
namespace {

constexpr std::string_view kReservedPrefix = "quillet_";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The prefix is compared without regard to case before anything is allocated, and the name is
// stored in lower case: `Quillet_In_1` becomes `quillet_in_1`.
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

void StatementScanner::finish() {
  const Statement& s = current_;
  // Comments alone make no statement, but the state is still reset so they do not become part of
  // the next one.
  if (s.in_code) {
    script_.statements.push_back({s.begin, s.code_begin, s.end, s.ends_in_line_comment, s.has_data, s.has_in_list,
                                  groups_begin_, script_.groups.size(), s.has_case});
  }
  groups_begin_ = script_.groups.size();
  current_ = {};
}

void StatementScanner::see(const Token& token, Lexer& lexer) {
  Statement& s = current_;
  // This needs in_code, because the first code token has to set code_begin below. The flags
  // describe the token directly before, so they must be cleared here too.
  if (s.in_code && (token.kind == TokenKind::Number || token.kind == TokenKind::String ||
                    token.kind == TokenKind::Comma)) {
    // Most of a large statement: nothing to note beyond where it ends.
    s.end = token.end;
    s.ends_in_line_comment = false;
    s.after_format = s.after_in = s.after_begin = false;
    return;
  }
  // The semicolon is left out of the span, as s.end is not moved.
  if (token.kind == TokenKind::Semicolon && s.parens == 0 && s.blocks == 0) {
    finish();
    return;
  }
  if (!s.started) {
    s.started = true;
    s.begin = token.begin;
  }
  s.end = token.end;
  s.ends_in_line_comment = token.kind == TokenKind::LineComment;
  if (token.kind == TokenKind::Comment || token.kind == TokenKind::LineComment) return;
  see_code(token, lexer);
}

void StatementScanner::see_code(const Token& token, Lexer& lexer) {
  Statement& s = current_;
  const auto text = token.text(sql_);
  if (s.after_format && token.kind != TokenKind::Word) s.after_format = false;
  if (!s.in_code) {
    s.in_code = true;
    s.code_begin = token.begin;
    s.is_create = token.is(Keyword::Create);
    s.is_insert = token.is(Keyword::Insert) || (profile_.replace_is_insert() && token.is(Keyword::Replace));
  }
  const bool was_after_in = s.after_in;
  s.after_in = token.is(Keyword::In);
  const bool was_after_begin = s.after_begin;
  s.after_begin = token.is(Keyword::Begin);
  switch (token.kind) {
    case TokenKind::LParen:
      if (s.parens == 0) s.group_open = token.begin;
      ++s.parens;
      if (was_after_in) s.has_in_list = true;
      break;
    case TokenKind::RParen:
      // The test for zero comes first, so a stray closing parenthesis cannot take the count below
      // it.
      if (s.parens > 0 && --s.parens == 0 && s.is_insert && record_groups_) script_.groups.push_back({s.group_open, token.end});
      break;
    case TokenKind::QuotedIdent:
      if (text.size() > 2) note_name(text.substr(1, text.size() - 2), script_.reserved_names);
      break;
    case TokenKind::Word:
      note_name(text, script_.reserved_names);
      if (token.is(Keyword::Case)) s.has_case = true;
      if (s.is_create) see_create_word(token.keyword, was_after_begin);
      if (s.after_format) {
        // The format name; what follows it is data, up to the end of the input.
        s.after_format = false;
        Token data;
        // This moves the lexer past the data, so none of it comes back as tokens.
        if (lexer.rest_as_data(data)) {
          s.end = data.end;
          s.ends_in_line_comment = false;
        }
        s.has_data = true;
      } else if (s.is_insert && profile_.insert_inline_data() && s.parens == 0 && token.is(Keyword::Format)) {
        s.after_format = true;
      }
      break;
    default: break;
  }
}

// A trigger's BEGIN ... END, or BEGIN ATOMIC ... END of an SQL-bodied routine; BEGIN alone may
// also be a column name. Inside a body, CASE ... END nests.
void StatementScanner::see_create_word(Keyword keyword, bool was_after_begin) {
  Statement& s = current_;
  if (was_after_begin && keyword == Keyword::Atomic) {
    ++s.blocks;
  } else if (keyword == Keyword::Trigger) {
    s.is_trigger = true;
  } else if (keyword == Keyword::Begin && s.is_trigger) {
    ++s.blocks;
  } else if (keyword == Keyword::Case && s.blocks > 0) {
    // CASE counts inside a body because it has an END of its own. `BEGIN ... CASE ... END; ...
    // END;` in a trigger takes blocks through 1, 2, 1 and 0, so the last semicolon is the one that
    // ends the statement.
    ++s.blocks;
  } else if (keyword == Keyword::End && s.blocks > 0) {
    --s.blocks;
  }
}

}  // namespace quillet::rewrite
