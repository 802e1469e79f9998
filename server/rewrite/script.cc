/*
 * Reads a script in one pass, handing each token to a StatementScanner that fills the Script, and
 * offers two helpers that judge a statement by its first token and copy out its text.
 */
#include "rewrite/script.h"

#include "rewrite/statement_scanner.h"

namespace quillet::rewrite {

std::expected<Script, LexError> split_script(std::string_view sql, Dialect dialect) {
  Script script;
  Lexer lexer(sql, dialect);
  StatementScanner scanner(sql, profile_for(dialect), script);
  Token token;
  while (lexer.next(token)) scanner.see(token, lexer);
  // The loop ends the same way on an error as at the end of input, so a partly filled Script is
  // dropped here, before finish().
  if (lexer.error()) return std::unexpected(*lexer.error());
  scanner.finish();
  script.tokens_read = lexer.tokens_read();
  return script;
}

bool may_use_temp_table(const Token& first) {
  constexpr KeywordSet kServed{Keyword::Select, Keyword::With, Keyword::Insert, Keyword::Update, Keyword::Delete};
  return kServed.has(first.keyword);
}

std::string statement_text(std::string_view sql, const StatementSpan& span) {
  std::string text(sql.substr(span.begin, span.end - span.begin));
  if (span.ends_in_line_comment) text += '\n';
  return text;
}

}  // namespace quillet::rewrite
