#include "rewrite/script.h"

#include "rewrite/statement_scanner.h"

namespace quillet::rewrite {

std::expected<Script, LexError> split_script(std::string_view sql, Dialect dialect) {
  Script script;
  Lexer lexer(sql, dialect);
  StatementScanner scanner(sql, dialect, script);
  Token token;
  while (lexer.next(token)) scanner.see(token, lexer);
  if (lexer.error()) return std::unexpected(*lexer.error());
  scanner.finish();
  script.tokens_read = lexer.tokens_read();
  return script;
}

bool may_use_temp_table(std::string_view first_word) {
  for (const auto keyword : {"SELECT", "WITH", "INSERT", "UPDATE", "DELETE"}) {
    if (is_keyword(first_word, keyword)) return true;
  }
  return false;
}

std::string statement_text(std::string_view sql, const StatementSpan& span) {
  std::string text(sql.substr(span.begin, span.end - span.begin));
  if (span.ends_in_line_comment) text += '\n';
  return text;
}

}  // namespace quillet::rewrite
