#pragma once

#include <array>
#include <cstddef>

#include "rewrite/lexer.h"

namespace quillet::rewrite {

// The last three tokens of a statement read so far, most recent first: as far back as a rule
// looks to tell `IN (` from `NOT IN (`, `GLOBAL NOT IN (` and a column named in (`t.in (`).
class TokenWindow {
 public:
  static constexpr size_t kSize = 3;

  void push(const Token& token) {
    for (size_t i = kSize - 1; i > 0; --i) tokens_[i] = tokens_[i - 1];
    tokens_[0] = token;
    if (count_ < kSize) ++count_;
  }

  // The token `back` places before the next one (0: the most recent), or nullptr.
  const Token* at(size_t back) const { return back < count_ ? &tokens_[back] : nullptr; }

  bool is(size_t back, TokenKind kind) const { return back < count_ && tokens_[back].kind == kind; }

  bool is_word(size_t back, Keyword keyword) const { return back < count_ && tokens_[back].keyword == keyword; }

 private:
  std::array<Token, kSize> tokens_{};
  size_t count_ = 0;
};

}  // namespace quillet::rewrite
