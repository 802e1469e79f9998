#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace quillet::rewrite {

// Every word the engine and the proxy act on, in one table: the lexer classifies each Word token
// against it as it reads it, and consumers compare Token::keyword rather than spell the word
// again. Matching ignores ASCII case. A word that is not here is Keyword::None.
#define QUILLET_REWRITE_KEYWORDS(X)                                                                        \
  X(All, "ALL") X(And, "AND") X(Anti, "ANTI") X(Any, "ANY") X(Array, "ARRAY") X(As, "AS") X(Asof, "ASOF")   \
  X(Atomic, "ATOMIC") X(Begin, "BEGIN") X(Between, "BETWEEN") X(By, "BY") X(Case, "CASE") X(Conflict, "CONFLICT") X(Create, "CREATE")         \
  X(Cross, "CROSS") X(Default, "DEFAULT") X(Delete, "DELETE") X(Distinct, "DISTINCT") X(Do, "DO")           \
  X(Else, "ELSE") X(End, "END") X(Except, "EXCEPT") X(Fetch, "FETCH") X(Final, "FINAL") X(For, "FOR")       \
  X(Format, "FORMAT") X(From, "FROM") X(Full, "FULL") X(Global, "GLOBAL") X(Group, "GROUP")                 \
  X(Having, "HAVING") X(In, "IN") X(Inner, "INNER") X(Interval, "INTERVAL") X(Is, "IS") X(Ilike, "ILIKE") X(Like, "LIKE") X(Insert, "INSERT") X(Intersect, "INTERSECT")           \
  X(Into, "INTO") X(Join, "JOIN") X(Left, "LEFT") X(Limit, "LIMIT") X(Local, "LOCAL") X(Not, "NOT")         \
  X(Nothing, "NOTHING") X(Null, "NULL") X(Offset, "OFFSET") X(On, "ON") X(Or, "OR") X(Order, "ORDER")       \
  X(Outer, "OUTER") X(Paste, "PASTE") X(Prewhere, "PREWHERE") X(Replace, "REPLACE")                         \
  X(Returning, "RETURNING") X(Right, "RIGHT") X(Sample, "SAMPLE") X(Select, "SELECT") X(Semi, "SEMI")       \
  X(Settings, "SETTINGS") X(Then, "THEN") X(Trigger, "TRIGGER") X(Union, "UNION") X(Update, "UPDATE")       \
  X(Using, "USING") X(Values, "VALUES") X(When, "WHEN") X(Where, "WHERE") X(Window, "WINDOW") X(With, "WITH")

enum class Keyword : uint8_t {
  None,
#define QUILLET_KEYWORD_ENUM(name, text) name,
  QUILLET_REWRITE_KEYWORDS(QUILLET_KEYWORD_ENUM)
#undef QUILLET_KEYWORD_ENUM
};

// The keyword a word spells, ignoring ASCII case, or Keyword::None.
Keyword classify_keyword(std::string_view word);

// The keyword's text in upper case; "" for None.
std::string_view keyword_text(Keyword keyword);

// A set of keywords, tested in one step: the words after which a clause ends, an operand
// starts, and the like.
class KeywordSet {
 public:
  constexpr KeywordSet(std::initializer_list<Keyword> keywords) {
    for (const auto keyword : keywords) {
      const auto bit = static_cast<unsigned>(keyword);
      bits_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }

  constexpr bool has(Keyword keyword) const {
    const auto bit = static_cast<unsigned>(keyword);
    return keyword != Keyword::None && (bits_[bit / 64] >> (bit % 64) & 1) != 0;
  }

 private:
  uint64_t bits_[4] = {};
};

}  // namespace quillet::rewrite
