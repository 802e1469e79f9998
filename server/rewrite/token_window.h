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

  // A ring: each token is written once, where shifting the window would move all three (as a
  // memmove call, per token of a script of millions).
  void push(const Token& token) {
    newest_ = newest_ + 1 == kSize ? 0 : newest_ + 1;
    tokens_[newest_] = token;
    if (count_ < kSize) ++count_;
  }

  // The token `back` places before the next one (0: the most recent), or nullptr.
  const Token* at(size_t back) const { return back < count_ ? &tokens_[slot(back)] : nullptr; }

  bool is(size_t back, TokenKind kind) const { return back < count_ && tokens_[slot(back)].kind == kind; }

  bool is_word(size_t back, Keyword keyword) const { return back < count_ && tokens_[slot(back)].keyword == keyword; }

 private:
  size_t slot(size_t back) const { return newest_ >= back ? newest_ - back : newest_ + kSize - back; }

  std::array<Token, kSize> tokens_{};
  size_t newest_ = kSize - 1;
  size_t count_ = 0;
};

}  // namespace quillet::rewrite
