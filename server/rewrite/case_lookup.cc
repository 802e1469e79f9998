/*
 * Finds CASE expressions that only map a column's integer values to literals and replaces each
 * with a subquery on a temporary table. Tokens of one statement pass through `statement_begin` and
 * `token` to StatementCases, which keeps a stack of open CASEs and lets CaseReader follow the
 * innermost. At each END the CASE is attached to the one around it and then judged: rewritten,
 * skipped with a reason, or passed over silently. `take` runs last, turning the outcomes into
 * edits, tables and reports. Inner CASEs are judged before the outer ones that may absorb them.
 */
#include "rewrite/case_lookup.h"

#include "rewrite/case_lookup_parts.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <unordered_map>

#include "rewrite/chunks.h"
#include "rewrite/lexer.h"
#include "rewrite/profile.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
namespace case_parts {

// The sign is kept apart from the digits' token, so "- 5" comes out as "-5", and a plus sign is
// dropped.
std::string literal_text(std::string_view sql, const Literal& literal) {
  if (literal.null) return "NULL";
  std::string text = literal.negative ? "-" : "";
  text += text_of(sql, literal.token);
  return text;
}

// The type of the column that holds the results, "" for none declared, or why there is none.
std::expected<std::string, std::string> value_type(const ValueKinds& kinds, const Profile& profile,
                                                   bool else_is_column) {
  // `integers` and `inexact` do not overlap, while `wide` and `past_32` count some of the same
  // literals as `integers` and must not be added here.
  const uint64_t numbers = kinds.integers + kinds.inexact;
  // Comes first, so mixed or all-NULL results are no obstacle where the column needs no type.
  if (profile.untyped_case_results()) return std::string();
  if (kinds.strings > 0 && numbers > 0) {
    return std::unexpected("the results mix strings and numbers, which no one column type holds as the CASE did");
  }
  if (kinds.strings == 0 && numbers == 0) return std::unexpected("the results are all NULL");
  if (kinds.strings > 0) {
    if (else_is_column) {
      return std::unexpected(
          "the quoted results take the type of the ELSE column, which the lookup's text column cannot follow");
    }
    return std::string("TEXT");
  }
  // One such value is enough to give the whole column this type.
  if (kinds.inexact > 0 || kinds.wide > 0) return profile.inexact_case_results_type();
  // PostgreSQL types an integer literal integer within 32 bits and bigint past them, and the
  // CASE takes the wider; so does the column, lest the result's type change.
  return std::string(kinds.past_32 > 0 ? "BIGINT" : "INTEGER");
}

// The subquery that finds `table`'s value where `match` holds, with the CASE's fallback where
// no row does. A row may hold NULL: the fallback then needs to know whether a row was found.
std::string lookup(std::string_view table, const std::string& match, bool null_values,
                   const std::optional<std::string>& fallback) {
  std::string from = " FROM ";
  from += table;
  from += " WHERE ";
  from += match;
  std::string text;
  // Without a fallback a missing row makes the subquery NULL, just as a CASE without ELSE is NULL
  // when no arm matches.
  if (!fallback) {
    text = "(SELECT ";
    text += kValue;
    text += from;
    text += ')';
  } else if (!null_values) {
    // COALESCE cannot tell a missing row from a stored NULL, so this shorter form serves only when
    // no NULL is stored.
    text = "COALESCE((SELECT ";
    text += kValue;
    text += from;
    text += "), ";
    text += *fallback;
    text += ')';
  } else {
    // An aggregate without GROUP BY gives one row even when nothing matches, so count(*) tells the
    // two apart. For CASE a WHEN 1 THEN NULL ELSE 5 END, a = 1 counts one row and max gives its
    // NULL, while a = 2 counts none and gives 5. `max` returns the stored value itself only while
    // at most one row matches.
    text = "(SELECT CASE WHEN count(*) = 0 THEN ";
    text += *fallback;
    text += " ELSE max(";
    text += kValue;
    text += ") END";
    text += from;
    text += ')';
  }
  return text;
}

// `key = column`, and where the profile asks it, `column IN (key)` too: there a key column
// compares a TEXT value with the key as a number ('01' = 1), where the literal was compared as
// text. The member of an IN list has no type of its own, as the literal had none.
void add_match(std::string& match, std::string_view key, std::string_view column, const Profile& profile) {
  // Conditions accumulate in the same string, so a second key is joined to the first by AND.
  if (!match.empty()) match += " AND ";
  match += key;
  match += " = ";
  match += column;
  if (!profile.key_match_untyped()) return;
  match += " AND ";
  match += column;
  match += " IN (";
  match += key;
  match += ')';
}

}  // namespace case_parts

namespace {

using namespace case_parts;

// The integer a literal denotes, or nothing past 64 bits.
std::optional<int64_t> integer_of(std::string_view digits, bool negative) {
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Digits must be used up to the last character; a number read only in part is refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = 9223372036854775807ULL;
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  // The smallest 64-bit integer has a magnitude one above the largest positive one,
  // 9223372036854775808. It is returned by name, because that magnitude does not fit the signed
  // type and could not be negated there.
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}


constexpr std::string_view kFlat = rule_name(Rule::CaseToTempTable);
constexpr std::string_view kNested = rule_name(Rule::NestedCaseToTempTable);
constexpr const char* kNotAColumn = "the CASE does not test a plain column";
constexpr const char* kNotOneColumn = "the arms do not all test one plain column for equality with a literal";
constexpr const char* kKeyNotLiteral = "a WHEN is not a plain literal";
constexpr const char* kStringKey =
    "a WHEN is a quoted literal, which takes the type of the column it is compared with (a number, a date, "
    "char(n)); the lookup's key column cannot know that type";
constexpr const char* kInexactKey =
    "a WHEN is a number with a point or an exponent; only integer keys are looked up";
constexpr const char* kWideKey = "a WHEN is an integer beyond 64 bits";
constexpr const char* kResultNotLiteral = "a result is not a plain literal";
constexpr const char* kElseNotSimple = "the ELSE is neither a plain literal nor a plain column";
constexpr const char* kTakenByNested = "a result is itself a CASE, which " "nested_case_to_temp_table" " takes";
constexpr const char* kTooDeep = "CASEs are nested more than two levels deep";
constexpr const char* kInnerElseColumn = "an inner CASE's ELSE is a column, which the lookup's table cannot hold";
constexpr const char* kInnerColumns = "the inner CASEs do not all test the same column";
constexpr const char* kNotEligible =
    "only SELECT, INSERT, UPDATE and DELETE statements are rewritten: elsewhere the temporary table would be gone "
    "or not allowed when the CASE is evaluated";

// A quoted identifier is a name whatever it spells; a bare word is one unless it gives the CASE
// its structure or is NULL.
bool is_name(const Token& token) {
  if (token.kind == TokenKind::QuotedIdent) return true;
  if (token.kind != TokenKind::Word) return false;
  constexpr KeywordSet kNotNames{Keyword::Case, Keyword::When, Keyword::Then, Keyword::Else, Keyword::End,
                                 Keyword::Null};
  return !kNotNames.has(token.keyword);
}

// The length check keeps out longer operators that begin with a sign, such as "->".
bool is_sign(const Token& token, std::string_view sql) {
  return token.kind == TokenKind::Operator && token.end == token.begin + 1 &&
         (sql[token.begin] == '-' || sql[token.begin] == '+');
}

bool is_null(const Token& token) { return token.is(Keyword::Null); }

// NULL counts as a literal here but not in `is_number`, so a sign before NULL is refused.
bool is_literal(const Token& token) {
  return (token.kind == TokenKind::String && token.detail == LiteralDetail::PlainString) ||
         (token.kind == TokenKind::Number && token.detail != LiteralDetail::OtherNumber) || is_null(token);
}

bool is_number(const Token& token) {
  return token.kind == TokenKind::Number && token.detail != LiteralDetail::OtherNumber;
}

// Reads one CASE's tokens at its own level, one at a time.
class CaseReader {
 public:
  CaseReader(std::string_view sql) : sql_(sql) {}

  // Moves the frame one step for each token, and records a reason when the token does not fit the
  // shape. CASE a WHEN 1 THEN 'x' goes from Operand through OperandDot, Key, Then and Result to
  // AfterResult. From there WHEN leads back to Key and ELSE leads on to Else. END does not come
  // here: StatementCases handles it and asks `may_end`.
  void see(Frame& frame, const Token& token) {
    switch (frame.state) {
      case State::Operand:
        // With no operand after CASE, each arm must name the column itself, and `searched` makes
        // the Key state expect that.
        if (word(token, Keyword::When)) {
          frame.searched = true;
          frame.state = State::Key;
          start_arm(frame);
        } else if (is_name(token)) {
          // The name is put together from its tokens, so "t . a" and "t.a" give the same operand.
          // The span keeps the place in the text.
          frame.operand = token.text(sql_);
          frame.operand_span = {token.begin, token.end};
          frame.state = State::OperandDot;
        } else {
          frame.fail(kNotAColumn);
        }
        return;
      case State::OperandDot:
        if (token.kind == TokenKind::Dot) {
          frame.operand += '.';
          frame.state = State::OperandName;
        } else if (word(token, Keyword::When)) {
          frame.state = State::Key;
          start_arm(frame);
        } else {
          frame.fail(kNotAColumn);
        }
        return;
      case State::OperandName:
        if (!is_name(token)) return frame.fail(kNotAColumn);
        frame.operand += token.text(sql_);
        frame.operand_span.end = token.end;
        frame.state = State::OperandDot;
        return;
      case State::Key:
        if (!frame.searched) return key_literal(frame, token);
        if (!is_name(token)) return frame.fail(kNotOneColumn);
        frame.column = token.text(sql_);
        frame.column_span = {token.begin, token.end};
        frame.state = State::KeyColumnDot;
        return;
      case State::KeyColumnDot:
        if (token.kind == TokenKind::Dot) {
          frame.column += '.';
          frame.state = State::KeyColumnName;
        } else if (token.kind == TokenKind::Operator && token.text(sql_) == "=") {
          // The first arm of a searched CASE fixes the operand, and later arms must name the same
          // column: WHEN a = 1 followed by WHEN b = 2 is refused.
          if (frame.operand.empty()) {
            frame.operand = frame.column;
            frame.operand_span = frame.column_span;
          } else if (frame.operand != frame.column) {
            return frame.fail(kNotOneColumn);
          }
          frame.state = State::KeyLiteral;
        } else {
          frame.fail(kNotOneColumn);
        }
        return;
      case State::KeyColumnName:
        if (!is_name(token)) return frame.fail(kNotOneColumn);
        frame.column += token.text(sql_);
        frame.column_span.end = token.end;
        frame.state = State::KeyColumnDot;
        return;
      case State::KeyLiteral: return key_literal(frame, token);
      case State::KeySigned:
        if (!is_number(token)) return frame.fail(kKeyNotLiteral);
        return key_value(frame, token, frame.negative);
      case State::Then:
        // Anything left over between the key and THEN ends here, such as the AND in WHEN a = 1 AND
        // b = 2 or the plus in WHEN 1 + 1. The reason depends on the form of the CASE.
        if (!word(token, Keyword::Then)) return frame.fail(frame.searched ? kNotOneColumn : kKeyNotLiteral);
        frame.state = State::Result;
        return;
      case State::Result:
        if (is_sign(token, sql_)) {
          frame.negative = sql_[token.begin] == '-';
          frame.state = State::ResultSigned;
        } else if (is_literal(token)) {
          result(frame, token, false);
        } else {
          frame.fail(kResultNotLiteral);
        }
        return;
      case State::ResultSigned:
        if (!is_number(token)) return frame.fail(kResultNotLiteral);
        return result(frame, token, frame.negative);
      case State::AwaitInner: return;  // the inner CASE's own tokens go to it
      case State::AfterResult:
        if (word(token, Keyword::When)) {
          frame.state = State::Key;
          start_arm(frame);
        } else if (word(token, Keyword::Else)) {
          frame.state = State::Else;
        } else {
          // A result must be the literal alone, so the plus in THEN 1 + 2 is refused although the
          // 1 was accepted.
          frame.fail(kResultNotLiteral);
        }
        return;
      case State::Else:
        if (is_sign(token, sql_)) {
          frame.negative = sql_[token.begin] == '-';
          frame.state = State::ElseSigned;
        } else if (is_literal(token)) {
          else_literal(frame, token, false);
        } else if (is_name(token)) {
          // A name may still turn out to be more than a column: in ELSE f(x) the parenthesis fails
          // in the next state. A column adds nothing to the value counts, as its type is unknown
          // here.
          frame.else_is_column = true;
          frame.else_column = {token.begin, token.end};
          frame.state = State::ElseColumnDot;
        } else {
          frame.fail(kElseNotSimple);
        }
        return;
      case State::ElseSigned:
        if (!is_number(token)) return frame.fail(kElseNotSimple);
        return else_literal(frame, token, frame.negative);
      case State::ElseColumnDot:
        if (token.kind != TokenKind::Dot) return frame.fail(kElseNotSimple);
        frame.state = State::ElseColumnName;
        return;
      case State::ElseColumnName:
        if (!is_name(token)) return frame.fail(kElseNotSimple);
        frame.else_column.end = token.end;
        frame.state = State::ElseColumnDot;
        return;
      // The ELSE literal is complete, so any token that is not the END makes it an expression.
      case State::End: return frame.fail(kElseNotSimple);
      case State::Dead: return;
    }
  }

  // Whether END may close the CASE where its reading stands.
  static bool may_end(const Frame& frame) {
    // These are the states after a finished result, a finished ELSE literal and a finished ELSE
    // column. A column name that stops at its dot is not finished.
    return frame.state == State::AfterResult || frame.state == State::End || frame.state == State::ElseColumnDot;
  }

 private:
  static bool word(const Token& token, Keyword keyword) { return token.is(keyword); }

  // Key and result are written to the last arm of the list, so the arm must exist before either is
  // read.
  static void start_arm(Frame& frame) { frame.list.emplace_back(); }

  void key_literal(Frame& frame, const Token& token) {
    if (is_sign(token, sql_)) {
      frame.negative = sql_[token.begin] == '-';
      frame.state = State::KeySigned;
      return;
    }
    if (is_null(token)) {
      // Equality with NULL is never true, so such an arm is marked and gets no number as its key.
      frame.list.back().null_key = true;
      frame.state = State::Then;
      return;
    }
    if (token.kind == TokenKind::String) return frame.fail(kStringKey);
    if (!is_number(token)) return frame.fail(kKeyNotLiteral);
    key_value(frame, token, false);
  }

  // Keys are kept as numbers, not as text, so differently written forms of one integer, such as 1
  // and 01, become the same key.
  void key_value(Frame& frame, const Token& token, bool negative) {
    if (token.detail != LiteralDetail::Integer) return frame.fail(kInexactKey);
    const auto key = integer_of(token.text(sql_), negative);
    if (!key) return frame.fail(kWideKey);
    frame.list.back().key = *key;
    frame.state = State::Then;
  }

  // A literal may raise several counts: 2147483648 raises `integers` and `past_32`, and
  // 9223372036854775808 raises `wide` as well. NULL raises none, which is how `value_type`
  // recognises results that are all NULL.
  void count(ValueKinds& kinds, const Token& token, bool negative) const {
    if (token.kind == TokenKind::String) {
      ++kinds.strings;
    } else if (token.kind == TokenKind::Number) {
      if (token.detail != LiteralDetail::Integer) {
        ++kinds.inexact;
      } else {
        ++kinds.integers;
        const auto value = integer_of(token.text(sql_), negative);
        if (!value) ++kinds.wide;
        if (!value || *value < INT32_MIN || *value > INT32_MAX) ++kinds.past_32;
      }
    }
  }

  Literal literal(const Token& token, bool negative) const {
    if (is_null(token)) return {};
    // The span covers the digits alone; a sign is kept in the flag, for `literal_text` to put
    // back.
    return {false, negative, {token.begin, token.end}};
  }

  void result(Frame& frame, const Token& token, bool negative) {
    frame.list.back().value = literal(token, negative);
    count(frame.values, token, negative);
    frame.state = State::AfterResult;
  }

  void else_literal(Frame& frame, const Token& token, bool negative) {
    frame.else_literal = literal(token, negative);
    // The ELSE literal is counted with the arms' results, because the stored values and the
    // fallback meet in one expression and must agree on a type.
    count(frame.values, token, negative);
    frame.state = State::End;
  }

  std::string_view sql_;
};

// What was decided about one CASE: `begin` orders the outcomes and shows which lie inside another
// CASE, and `frame` is the index among the completed ones. Only a skip carries a reason.
struct Outcome {
  enum class Kind { Flat, Nested, Skip };
  size_t begin;
  size_t frame;
  Kind kind;
  std::string_view rule;
  std::string reason;
};

}  // namespace

// Follows the CASEs of one statement, however they are nested. Open ones sit on the stack and
// tokens go to the innermost; at its END a CASE moves to `done_`, where its index stays valid for
// outer CASEs and for outcomes.
class StatementCases {
 public:
  StatementCases(std::string_view sql, const Options& options, CaseRules rules, bool eligible, bool names_clash)
      : sql_(sql), options_(options), rules_(rules), eligible_(eligible), names_clash_(names_clash), reader_(sql) {}

  void see(const Token& token) {
    const bool is_case = token.is(Keyword::Case);
    if (stack_.empty()) {
      if (is_case) push(token.begin, false);
      return;
    }
    Frame& top = stack_.back();
    // Read and cleared at every token, so only a CASE that follows THEN directly counts as an
    // arm's result. In THEN (CASE ...) the parenthesis clears it.
    const bool after_then = top.after_then;
    top.after_then = false;
    if (is_case) {
      // Recorded even if the outer CASE has already been refused, as `decide` chooses by it which
      // rule reports the refusal.
      if (after_then) top.has_inner = true;
      if (top.state == State::Result) {
        top.state = State::AwaitInner;
      } else {
        // A CASE in any other place, as the operand, a key or the ELSE, is not a name or a
        // literal, so the reader refuses the outer one. The inner is still followed on its own.
        reader_.see(top, token);
      }
      // Must be the last step here: growing the stack may move its frames and leave `top`
      // dangling.
      push(token.begin, after_then);
      return;
    }
    // Keywords inside parentheses belong to some other expression and must not close or count this
    // CASE's arms.
    const bool at_level = top.parens == 0;
    if (at_level && token.is(Keyword::End)) {
      // An END in the middle of an arm still closes the CASE but refuses it, so the stack stays in
      // step with the text.
      if (top.alive() && !CaseReader::may_end(top)) top.fail(kResultNotLiteral);
      top.end = token.end;
      complete();
      return;
    }
    // Counted here and not in the reader, so that a refused CASE still has its full number of arms
    // when `decide` compares it with the threshold.
    if (at_level && token.is(Keyword::When)) ++top.arms;
    if (at_level && token.is(Keyword::Then)) top.after_then = true;
    reader_.see(top, token);
    if (token.kind == TokenKind::LParen) {
      ++top.parens;
    } else if (token.kind == TokenKind::RParen) {
      // A parenthesis the CASE did not open: the statement is not what it seemed.
      if (top.parens == 0) {
        // The open CASEs are dropped without an outcome, while those already completed keep
        // theirs.
        stack_.clear();
        return;
      }
      --top.parens;
    }
  }

  // The outcomes in the order of the text, and the CASEs they concern.
  std::vector<Outcome> finish() {
    // Outcomes arrive in the order of the ENDs, inner before outer, and have to be put in the
    // order of the beginnings.
    std::stable_sort(outcomes_.begin(), outcomes_.end(),
                     [](const Outcome& a, const Outcome& b) { return a.begin < b.begin; });
    return std::move(outcomes_);
  }

  const std::deque<Frame>& cases() const { return done_; }

 private:
  void push(size_t begin, bool result_of_parent) {
    stack_.emplace_back();
    stack_.back().begin = begin;
    stack_.back().result_of_parent = result_of_parent;
  }

  void complete() {
    const size_t index = done_.size();
    done_.push_back(std::move(stack_.back()));
    stack_.pop_back();
    const Frame& inner = done_.back();
    // The frame is off the stack by now, so the back of the stack is the CASE around it. Attaching
    // comes before judging, but changes only the outer CASE.
    if (!stack_.empty() && inner.result_of_parent) attach(stack_.back(), inner, index);
    decide(index);
  }

  // Makes a completed CASE the result of the outer one's current arm. The outer is refused if the
  // inner was refused, holds a CASE of its own, falls back to a column, or tests another column
  // than its siblings.
  void attach(Frame& outer, const Frame& inner, size_t index) {
    // Taken before the checks, so that an outer CASE already refused is still measured.
    outer.most_inner_arms = std::max(outer.most_inner_arms, inner.arms);
    if (!outer.alive()) return;
    if (!inner.alive()) return outer.fail("an inner CASE: " + inner.refusal);
    if (inner.has_inner) return outer.fail(kTooDeep);
    if (inner.else_is_column) return outer.fail(kInnerElseColumn);
    if (outer.inner_operand.empty()) {
      outer.inner_operand = inner.operand;
    } else if (outer.inner_operand != inner.operand) {
      return outer.fail(kInnerColumns);
    }
    // The arm keeps the inner CASE's index in `done_`, and the inner counts join the outer's
    // because one column holds all the results. The state then leaves AwaitInner, so that the next
    // WHEN, ELSE or END is read.
    outer.list.back().inner = index;
    outer.values.add(inner.values);
    outer.state = State::AfterResult;
  }

  // Why an alive CASE of the rule's shape is still kept as written, or "".
  std::string refusal(const Frame& frame, uint64_t arms) const {
    if (!eligible_) return kNotEligible;
    if (const char* refused = profile_for(options_.dialect).case_refusal()) return refused;
    if (names_clash_) {
      return "the script already uses a name of the lookup table's columns (quillet_k, quillet_k2, quillet_v)";
    }
    const auto type = value_type(frame.values, profile_for(options_.dialect), frame.else_is_column);
    if (!type) return type.error();
    // Unlike the threshold in `decide`, which passes over a short CASE silently, this minimum is
    // reported as a reason.
    if (arms < options_.case_lookup_min_arms) {
      return "a lookup pays only from " + std::to_string(options_.case_lookup_min_arms) +
             " arms a row is compared with: below that PostgreSQL's planner reads the small table whole for each "
             "row, and SQLite's probe costs more than the comparisons it saves";
    }
    return {};
  }

  // Judges a completed CASE. Its inner CASEs were judged at their own ENDs and may already have
  // outcomes. If the nested rewrite is chosen, every outcome that begins after this CASE does is
  // removed: at this moment those can only lie inside it. If it is refused instead, they stay, so
  // an inner CASE may still be rewritten by itself.
  void decide(size_t index) {
    const Frame& frame = done_[index];
    const uint64_t threshold = in_list_threshold(options_.min_in_list_items);
    auto skip = [&](std::string_view rule, std::string reason) {
      outcomes_.push_back({frame.begin, index, Outcome::Kind::Skip, rule, std::move(reason)});
    };
    if (frame.has_inner) {
      if (rules_.nested && frame.path_arms() >= threshold) {
        if (!frame.alive()) return skip(kNested, frame.refusal);
        if (auto reason = refusal(frame, frame.path_arms()); !reason.empty()) return skip(kNested, std::move(reason));
        // One lookup serves the inner CASEs too.
        std::erase_if(outcomes_, [&](const Outcome& outcome) { return outcome.begin > frame.begin; });
        outcomes_.push_back({frame.begin, index, Outcome::Kind::Nested, kNested, {}});
      } else if (rules_.flat && frame.arms >= threshold) {
        // The nested rule is off or its count too small, so the flat rule reports the CASE: either
        // its own refusal, or that only the other rule handles this shape.
        skip(kFlat, frame.alive() ? kTakenByNested : frame.refusal);
      }
      return;
    }
    if (!rules_.flat || frame.arms < threshold) return;
    if (!frame.alive()) return skip(kFlat, frame.refusal);
    if (auto reason = refusal(frame, frame.arms); !reason.empty()) return skip(kFlat, std::move(reason));
    outcomes_.push_back({frame.begin, index, Outcome::Kind::Flat, kFlat, {}});
  }

  std::string_view sql_;
  // Held by reference, so the options must outlive this object.
  const Options& options_;
  CaseRules rules_;
  bool eligible_;
  bool names_clash_;
  CaseReader reader_;
  std::vector<Frame> stack_;
  // Every CASE read to its END; a deque, so that an outer CASE can refer to its inner ones.
  std::deque<Frame> done_;
  std::vector<Outcome> outcomes_;
};


CaseLookup::CaseLookup(std::string_view sql, const Options& options, CaseRules rules,
                       const std::unordered_set<std::string>& reserved, TempNames& names, Locator& locator)
    : sql_(sql), options_(options), rules_(rules), names_(names), locator_(locator) {
  // One clash anywhere among the reserved names is enough: `refusal` then keeps each CASE that
  // would otherwise be rewritten.
  for (const auto name : {kKey, kKey2, kValue}) names_clash_ = names_clash_ || reserved.contains(std::string(name));
}

// Defined here, where StatementCases is a complete type, because `cases_` owns one.
CaseLookup::~CaseLookup() = default;

void CaseLookup::statement_begin(const Token& first, bool) {
  // Replaces what was kept of the previous statement, so `take` must have run for that one.
  // Whether this statement may use a temporary table is settled by its first token.
  cases_ = std::make_unique<StatementCases>(sql_, options_, rules_, may_use_temp_table(first), names_clash_);
}

// Needs a `statement_begin` before it, as `cases_` is not checked here.
void CaseLookup::token(const Token& token) { cases_->see(token); }

CaseLookups CaseLookup::take(uint64_t room, Result& out) {
  CaseLookups result;
  // Before the first statement there is nothing to take.
  if (!cases_) return result;
  StatementCases& cases = *cases_;
  const std::string_view sql = sql_;
  const Options& options = options_;
  TempNames& names = names_;
  Locator& locator = locator_;
  const auto outcomes = cases.finish();

  TableWriter writer(sql, options, names, room, result);
  // A CASE written twice in a statement (in the select list and in GROUP BY) is looked up in one
  // table, so that the two stay the same expression.
  std::unordered_map<std::string_view, std::string> written;
  for (const auto& outcome : outcomes) {
    const Frame& frame = cases.cases()[outcome.frame];
    const Position where = locator.at(outcome.begin);
    if (outcome.kind == Outcome::Kind::Skip) {
      out.skipped.push_back({std::string(outcome.rule), outcome.reason, where.line, where.column});
      continue;
    }
    const auto text = text_of(sql, {frame.begin, frame.end});
    // The comparison is by exact text, so the same CASE with other spacing gets its own table. A
    // repeat reuses the first replacement and adds an edit, but no second entry in `applied`.
    if (const auto found = written.find(text); found != written.end()) {
      result.edits.push_back({frame.begin, frame.end, found->second});
      continue;
    }
    Applied applied;
    applied.rule = outcome.rule;
    applied.temp_table = names.peek();
    applied.line = where.line;
    applied.column = where.column;
    auto replacement = outcome.kind == Outcome::Kind::Flat ? writer.flat(frame, applied)
                                                           : writer.nested(frame, cases.cases(), applied);
    // When the writer gives no replacement, the edits and tables gathered so far are dropped with
    // `result`, and the caller gets an object that carries only the flag.
    if (!replacement) {
      CaseLookups over;
      over.over_limit = true;
      return over;
    }
    // Copied here before the next line moves the text into the edit; in the other order the
    // repeats would get an empty replacement.
    written.emplace(text, *replacement);
    result.edits.push_back({frame.begin, frame.end, std::move(*replacement)});
    out.applied.push_back(std::move(applied));
  }
  return result;
}

}  // namespace quillet::rewrite
