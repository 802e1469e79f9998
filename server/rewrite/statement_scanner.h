#pragma once

#include <cstddef>
#include <string_view>

#include "rewrite/profile.h"
#include "rewrite/lexer.h"
#include "rewrite/script.h"

namespace quillet::rewrite {

// Cuts a script into statements as its tokens go by, one at a time, and notes in the Script what
// the rules will want of each (see split_script).
class StatementScanner {
 public:
  // `record_groups`: note an INSERT's top-level groups in Script::groups.
  StatementScanner(std::string_view sql, const Profile& profile, Script& script, bool record_groups = true)
      : sql_(sql), profile_(profile), script_(script), record_groups_(record_groups) {}

  // The next token. The lexer that produced it may be asked for the inline data after FORMAT.
  void see(const Token& token, Lexer& lexer);
  // Ends the statement in progress, if it holds any code.
  void finish();

 private:
  // The statement so far: where it starts, and where its code starts once a token that is not
  // a comment has been seen.
  struct Statement {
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
    bool has_case = false;
    bool after_in = false;
    bool after_begin = false;
    bool is_trigger = false;
    size_t parens = 0;
    size_t blocks = 0;   // open BEGIN ... END bodies of a CREATE, and CASE ... END within them
    size_t group_open = 0;  // the top-level parenthesis open now
  };

  void see_code(const Token& token, Lexer& lexer);
  void see_create_word(Keyword keyword, bool was_after_begin);

  std::string_view sql_;
  const Profile& profile_;
  Script& script_;
  bool record_groups_;
  Statement current_;
  size_t groups_begin_ = 0;  // the statement's first entry in Script::groups
};

}  // namespace quillet::rewrite
