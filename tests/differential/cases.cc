/*
 * Builds random SQL statements, each with the options for the rewrite and what it should report,
 * and the setup of the tables they run on. Each call makes one Generator, whose draws come from a
 * single random sequence, so adding, dropping or moving a draw changes the later cases of a seed.
 * A case takes its options first, then its text. in_list_cases and insert_cases work out the
 * expected report from thresholds and bounds; the two others leave the count open and vary the
 * text more widely.
 */
#include "cases.h"

#include <cstdio>
#include <random>

namespace quillet::differential {
namespace {

using rewrite::Dialect;

// Literals that mean the same text in standard SQL, on SQLite and on PostgreSQL: quotes,
// backslashes (plain characters here), non-ASCII text, and text that looks like SQL.
const std::vector<std::string> kStrings = {
    "'plain'",
    "'O''Brien'",
    "''''",
    "''",
    "'it''s'",
    "'é'",
    "'日本'",
    "'😀'",
    "'naïve café'",
    "'back\\slash'",
    "'ends\\'",
    "'NULL'",
    "'1'",
    "'01'",
    "'IN (1, 2)'",
    "'), ('",
    "'semi;colon'",
    "'--not a comment'",
    "'/* nor this */'",
    "'  padded  '",
    "'line\nbreak'",
    "'a long value that alone is past a small byte bound: ÅÄÖ 日本語 😀😀'",
};
// Strings no row holds.
const std::vector<std::string> kMisses = {"'absent'", "'Plain'", "'O''brien'", "'日'"};
// PostgreSQL's own string forms; a lexer that reads them as standard strings splits them wrongly.
const std::vector<std::string> kPostgresStrings = {
    "E'it\\'s'", "E'back\\\\slash'", "$$O'Brien$$", "$q$with $$ inside$q$", "U&'na\\00efve caf\\00e9'",
};
// Besides plain values these hold other spellings of a number (leading zeros, a plus, a space
// after the minus) and, at the end, the largest and smallest signed 64-bit integers, which fit
// BIGINT but not INTEGER.
const std::vector<std::string> kIntegers = {"0",  "1",   "2",   "3",   "5",   "7",  "8",   "11",
                                            "13", "16",  "17",  "20",  "-3",  "+5", "007", "- 4",
                                            "9223372036854775807", "-9223372036854775808"};
// Fixture rows hold x = id * 0.125, so some of these match: 3.375 is row 27 and 4.875 is row 39.
// Others miss: 0.1 is no multiple, and 5. would be row 40, where x is NULL.
const std::vector<std::string> kDecimals = {"0.125", "0.25", "1.5", "2.000", "3.375", "-1.5",
                                            "0.1",   "12.5", ".5",  "5.",    "0.750", "4.875"};

// Seeded source of random choices and SQL fragments; the dialect decides which string forms it may
// hand out.
class Generator {
 public:
  Generator(uint32_t seed, Dialect dialect) : random_(seed), dialect_(dialect) {}

  // Uniform in 0 to n - 1. n must not be 0, since n - 1 would then wrap to the largest size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  // below(100) gives 0 to 99, so chance(15) holds for 0 to 14 and chance(0) for no draw.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  // Returns a reference into `from`, which must not be empty and has to outlive the use of the
  // result.
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

  // Under PostgreSQL 15 in 100 come from its own forms; of the rest, 15 in 100 are misses. Under
  // other dialects the first draw is not made at all, so one seed can give different text per
  // dialect.
  std::string string_literal() {
    if (dialect_ == Dialect::Postgres && chance(15)) return pick(kPostgresStrings);
    if (chance(15)) return pick(kMisses);
    return pick(kStrings);
  }

  enum class Kind { Integers, Strings, Decimals };

  // A list of `size` items, NULLs (when allowed) and duplicates among them, its first item
  // never NULL so that the list has a type.
  std::string list(Kind kind, size_t size, bool nulls) {
    std::vector<std::string> items;
    for (size_t i = 0; i < size; ++i) {
      if (i > 0 && nulls && chance(12)) {
        items.push_back(chance(50) ? "NULL" : "null");
      } else if (i > 1 && chance(15)) {
        // Repeats one of the items so far, index 0 to i - 1; where NULLs are allowed, the repeated
        // item can be one.
        items.push_back(items[below(i)]);
      } else if (kind == Kind::Integers) {
        items.push_back(pick(kIntegers));
      } else if (kind == Kind::Strings) {
        items.push_back(string_literal());
      } else {
        items.push_back(pick(kDecimals));
      }
    }
    std::string text = "(";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        // Each separator has one comma outside its comment. The line comment must end in a line
        // feed, or it would swallow the next item.
        static const std::vector<std::string> separators = {", ", ",", ",\n  ", ", /* c */ ", ", -- c\n  "};
        text += pick(separators);
      }
      text += items[i];
    }
    text += ')';
    return text;
  }

 private:
  std::mt19937 random_;
  Dialect dialect_;
};

// Gives, for example, "IN list seed 7 case 3 (shape 12)", from which the generator can be called
// again with the same seed.
std::string name_of(const char* kind, uint32_t seed, int number, const std::string& detail) {
  return std::string(kind) + " seed " + std::to_string(seed) + " case " + std::to_string(number) + " (" + detail +
         ")";
}

}  // namespace

std::vector<std::string> fixture() {
  std::vector<std::string> setup = {
      "CREATE TABLE t (id INTEGER PRIMARY KEY, k BIGINT NOT NULL, s VARCHAR(200), n INTEGER, x NUMERIC(12, 3), "
      "c CHAR(4), d DATE)",
      "CREATE TABLE u (id INTEGER PRIMARY KEY, s VARCHAR(200), n INTEGER)",
      "INSERT INTO u VALUES (1000, 'old', 1), (1001, NULL, NULL)",
  };
  // 'ab' and 'x' are shorter than the CHAR(4) column, and PostgreSQL pads such values with blanks.
  const char* chars[] = {"'ab'", "'x'", "'abcd'", "NULL"};
  std::string rows = "INSERT INTO t VALUES ";
  // Each column follows its own cycle, so values repeat and NULLs fall in different rows. Row 5,
  // for example, has k = 35 % 17 = 1, s = 'é', n = 5, x NULL because 5 is a multiple of 5, c = 'x'
  // and d = '2024-01-06'.
  for (int i = 1; i <= 40; ++i) {
    if (i > 1) rows += ", ";
    char x[32];
    std::snprintf(x, sizeof x, "%.3f", i * 0.125);
    char d[16];
    std::snprintf(d, sizeof d, "'2024-01-%02d'", 1 + i % 7);
    rows += '(' + std::to_string(i) + ", " + std::to_string(i * 7 % 17) + ", " +
            (i % 11 == 0 ? std::string("NULL") : kStrings[static_cast<size_t>(i) % kStrings.size()]) + ", " +
            (i % 4 == 0 ? std::string("NULL") : std::to_string(i % 9)) + ", " + (i % 5 == 0 ? "NULL" : x) + ", " +
            chars[i % 4] + ", " + d + ')';
  }
  setup.push_back(std::move(rows));
  return setup;
}

// Ordering by the primary key gives the rows one fixed order, so that dumps taken from two runs
// can be compared row by row.
const std::vector<std::string>& table_dumps() {
  static const std::vector<std::string> dumps = {"SELECT * FROM t ORDER BY id", "SELECT * FROM u ORDER BY id"};
  return dumps;
}

// The expected report is gathered while the text is built: each call of the inner `list` adds to
// the count or sets the reason, and both go into the case once the statement is complete.
std::vector<Case> in_list_cases(uint32_t seed, Dialect dialect, int count) {
  using Kind = Generator::Kind;
  Generator g(seed, dialect);
  // For a dialect other than these two the expected count is set to 0 at the end, whatever the
  // lists added to it.
  const bool rewrites = dialect == Dialect::Generic || dialect == Dialect::Postgres;
  std::vector<Case> cases;
  for (int number = 0; number < count; ++number) {
    Case c;
    c.options.dialect = dialect;
    // Gives 5 to 30, so even a list one short of the threshold has at least 4 items.
    const size_t threshold = 5 + g.below(26);
    c.options.min_in_list_items = threshold;
    c.options.postgres_temp_table_min_items = 0;  // small lists show the same faults
    static const std::vector<uint64_t> chunks = {0, 1, 3, 7, 1000};
    // The doubled 0 leaves two cases in five without a byte bound.
    static const std::vector<uint64_t> bytes = {0, 0, 48, 120, 400};
    c.options.insert_chunk_size = g.pick(chunks);
    c.options.max_insert_sql_bytes = g.pick(bytes);

    // Just under, at, and past the threshold.
    auto size = [&] {
      // With a threshold of 5 this gives 4, 5, or 6 to 10 items.
      switch (g.below(3)) {
        case 0: return threshold - 1;
        case 1: return threshold;
        default: return threshold + 1 + g.below(threshold);
      }
    };
    // A list that the rewrite should move: `sized` items in a place where the dialect allows it.
    std::string reason;
    auto list = [&](Kind kind, bool nulls, bool movable, const char* refusal) {
      // A quoted literal takes its type from what it is compared with; a table's column cannot.
      if (kind == Kind::Strings && movable) {
        movable = false;
        refusal = "quoted literals";
      }
      const size_t items = size();
      // A list below the threshold changes neither the count nor the reason. With threshold 10,
      // shape 4 and lists of 11 integers and 10 strings, the first list raises the count to 1 and
      // the second sets "quoted literals". With several refusals the first one is kept.
      if (items >= threshold) {
        if (dialect == Dialect::Sqlite) {
          reason = "on SQLite";
        } else if (movable) {
          ++c.applied;
        } else if (reason.empty()) {
          reason = refusal;
        }
      }
      return g.list(kind, items, nulls);
    };
    // Gives 0 to 13; the default branch is shape 13. A new shape needs a larger bound here as well
    // as its own case.
    const size_t shape = g.below(14);
    switch (shape) {
      case 0: c.sql = "SELECT id, s FROM t WHERE k IN " + list(Kind::Integers, false, true, ""); break;
      case 1: c.sql = "SELECT id, k FROM t WHERE s IN " + list(Kind::Strings, g.chance(40), true, ""); break;
      case 2: c.sql = "SELECT id FROM t WHERE n IN " + list(Kind::Integers, true, true, ""); break;
      case 3: c.sql = "SELECT id, x FROM t WHERE x IN " + list(Kind::Decimals, g.chance(40), true, ""); break;
      case 4: {
        // The two lists are added in separate statements because C++ leaves open which operand of
        // + is evaluated first, and each list draws from g and can set the reason.
        c.sql = "SELECT count(*), sum(k) FROM t WHERE k IN " + list(Kind::Integers, false, true, "");
        c.sql += " AND s IN " + list(Kind::Strings, g.chance(30), true, "");
        break;
      }
      case 5: {
        c.sql = "SELECT id FROM t WHERE k IN " + list(Kind::Integers, false, true, "");
        c.sql += " AND n NOT IN " + list(Kind::Integers, g.chance(50), false, "NOT IN");
        break;
      }
      case 6: c.sql = "DELETE FROM t WHERE s IN " + list(Kind::Strings, g.chance(30), true, ""); break;
      case 7: c.sql = "UPDATE t SET n = -1 WHERE k IN " + list(Kind::Integers, g.chance(30), true, ""); break;
      case 8:
        // The copied ids are 1 to 40, so they do not collide with rows 1000 and 1001 that u
        // already holds.
        c.sql = "INSERT INTO u (id, s, n) SELECT id, s, n FROM t WHERE k IN " +
                list(Kind::Integers, g.chance(30), true, "");
        break;
      case 9:
        c.sql = "SELECT id FROM t WHERE n IN " + list(Kind::Integers, true, false, "subplan") + " OR k = 3";
        break;
      case 10:
        // Comments before and after the statement, the second one right behind the list's closing
        // bracket. The first must end in a line feed, or the whole statement would be part of it.
        c.sql = "-- pick\nSELECT id FROM t WHERE s IN " + list(Kind::Strings, true, true, "") + " -- trailing";
        break;
      case 11: c.sql = "SELECT id FROM t WHERE n NOT IN " + list(Kind::Integers, g.chance(50), false, "NOT IN"); break;
      case 12: {
        c.sql = "SELECT id FROM t WHERE (k IN " + list(Kind::Integers, false, true, "");
        c.sql += ") AND (s IN " + list(Kind::Strings, false, true, "") + ")";
        break;
      }
      default: {
        c.sql = "SELECT id FROM t WHERE k IN " + list(Kind::Integers, false, true, "");
        // `movable` is false here so that the refusal stays "subplan": the switch to "quoted
        // literals" applies to movable lists alone.
        c.sql += " AND NOT (s IN " + list(Kind::Strings, false, false, "subplan") + ")";
        break;
      }
    }
    if (!rewrites) c.applied = 0;
    // A reason can stand beside a count above 0, when one list of the statement is moved and
    // another is refused.
    c.skipped = reason;
    c.name = name_of("IN list", seed, number, "shape " + std::to_string(shape));
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<Case> in_place_list_cases(uint32_t seed, Dialect dialect, const std::string& rule, int count) {
  Generator g(seed, dialect);
  static const std::vector<std::string> kIntegerColumns = {"id", "k", "n", "x", "t.n", "n + 0"};
  std::vector<Case> cases;
  for (int number = 0; number < count; ++number) {
    Case c;
    c.options.dialect = dialect;
    // Names one rule, so that a case tests the rule the caller asked for.
    c.options.rules = std::vector<std::string>{rule};
    const size_t threshold = 5 + g.below(26);
    c.options.min_in_list_items = threshold;
    c.applied = kAnyCount;
    size_t size = threshold - 1;
    // About 30 in 100 lists stay one short of the threshold, 21 are at it and 49 past it, by up to
    // three times the threshold: for 5, that is 6 to 20 items.
    if (g.chance(70)) size = g.chance(30) ? threshold : threshold + 1 + g.below(3 * threshold);
    const bool strings = g.chance(20);
    const bool nulls = g.chance(25);
    std::vector<std::string> items;
    // Runs of consecutive values, some long enough to be ranges, with strays between them.
    int64_t next = static_cast<int64_t>(g.below(50)) - 10;
    size_t run_left = 0;
    while (items.size() < size) {
      // The first item drawn is not NULL, though the shuffle below can still bring a NULL to the
      // front.
      if (!items.empty() && nulls && g.chance(10)) {
        items.push_back(g.chance(50) ? "NULL" : "null");
      } else if (strings) {
        items.push_back(g.string_literal());
      } else if (g.chance(10)) {
        // A stray leaves `next` and `run_left` alone, so the run goes on after it.
        items.push_back(g.pick(kIntegers));
      } else {
        // A new run has 1 to 40 values and starts 0 to 5 past the next one due. After a run ending
        // in 7, `next` is 8, and a draw of 3 starts the new run at 11. A draw of 0 simply
        // lengthens the old run.
        if (run_left == 0) {
          run_left = 1 + g.below(40);
          next += static_cast<int64_t>(g.below(6));
        }
        --run_left;
        items.push_back(std::to_string(next++));
      }
    }
    // Shuffled now and then: the order of a list's items means nothing.
    if (g.chance(30)) {
      // Fisher-Yates shuffle from the back: each place swaps with one at or before it, and
      // below(i) can pick the place itself.
      for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[g.below(i)]);
    }
    std::string list;
    for (const auto& item : items) {
      // An empty `list` marks the first item. This works because no item is empty text: even the
      // empty string literal is two quotes.
      if (!list.empty()) list += ", ";
      list += item;
    }
    // String lists go against the one text column used here; integer lists also meet the numeric
    // x, a qualified name and an expression.
    const std::string column = strings ? "s" : g.pick(kIntegerColumns);
    const std::string predicate = column + (g.chance(35) ? " NOT IN (" : " IN (") + list + ")";
    // The predicate is tried as a whole filter, under OR inside AND, inside a CASE, and in a
    // DELETE. In the sum, a row whose predicate is NULL counts as 0, just like a false one.
    switch (g.below(4)) {
      case 0: c.sql = "SELECT id, " + column + " FROM t WHERE " + predicate; break;
      case 1: c.sql = "SELECT id FROM t WHERE id > 3 AND (" + predicate + " OR k = 2)"; break;
      case 2: c.sql = "SELECT count(*), sum(CASE WHEN " + predicate + " THEN 1 ELSE 0 END) FROM t"; break;
      default: c.sql = "DELETE FROM t WHERE " + predicate; break;
    }
    c.name = "seed " + std::to_string(seed) + " case " + std::to_string(number);
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<Case> case_cases(uint32_t seed, Dialect dialect, Engine engine, const std::string& rule, int count) {
  Generator g(seed, dialect);
  // The rule's name picks between one flat CASE and an outer CASE with others inside it; any other
  // name gives the flat form.
  const bool nested = rule == "nested_case_to_temp_table";
  // Small integers and those at the edges of 32 bits, where PostgreSQL's type for a literal changes.
  static const std::vector<std::string> kResultIntegers = {"0",  "1",   "-1",         "7",          "42",
                                                           "-300", "+5", "2147483647", "2147483648", "-2147483648"};
  // Strings PostgreSQL reads as integers, so that a CASE mixing them with numbers runs there.
  static const std::vector<std::string> kNumericStrings = {"'7'", "'-3'", "'42'", "'0'"};
  enum class Kind { Integers, Strings, Mixed, Decimals };
  // The text column compares with integer keys on SQLite only.
  std::vector<std::string> columns = {"n", "k", "t.n", "id", "x"};
  if (engine == Engine::Sqlite) columns.push_back("s");

  std::vector<Case> cases;
  for (int number = 0; number < count; ++number) {
    Case c;
    c.options.dialect = dialect;
    c.options.rules = std::vector<std::string>{rule};
    // Gives 5 to 10, which the arm counts below are measured against.
    const size_t threshold = 5 + g.below(6);
    c.options.min_in_list_items = threshold;
    c.options.case_lookup_min_arms = 0;
    static const std::vector<uint64_t> chunks = {0, 0, 3};
    c.options.insert_chunk_size = g.pick(chunks);
    static const std::vector<uint64_t> bytes = {0, 0, 90};
    c.options.max_insert_sql_bytes = g.pick(bytes);
    c.applied = kAnyCount;

    // One roll decides the case's result type: below 40 integers, 40 to 79 strings, 90 and up
    // decimals. 80 to 89 passes the three tests and reaches the last return.
    const Kind kind = [&] {
      const size_t roll = g.below(100);
      if (roll < 40) return Kind::Integers;
      if (roll < 80) return Kind::Strings;
      if (roll >= 90) return Kind::Decimals;
      // PostgreSQL types each CASE apart: an inner CASE of strings alone is text, which an outer
      // one cannot mix with numbers.
      return nested && engine == Engine::Postgres ? Kind::Integers : Kind::Mixed;
    }();
    // One result of the case's kind, NULL one time in ten unless the caller forbids it.
    auto result = [&](bool may_be_null = true) -> std::string {
      if (may_be_null && g.chance(10)) return "NULL";
      switch (kind) {
        case Kind::Integers: return g.pick(kResultIntegers);
        case Kind::Strings: return g.string_literal();
        case Kind::Decimals: return g.chance(50) ? g.pick(kDecimals) : g.pick(kResultIntegers);
        case Kind::Mixed:
          if (g.chance(50)) return g.pick(kResultIntegers);
          return engine == Engine::Postgres ? g.pick(kNumericStrings) : g.string_literal();
      }
      return "NULL";
    };
    // Keys now and then NULL or repeated, written in more than one way.
    std::vector<int> used;
    auto key = [&]() -> std::string {
      if (g.chance(8)) return "NULL";
      int value;
      if (!used.empty() && g.chance(15)) {
        value = g.pick(used);
      } else {
        // Gives -2 to 17. Fixture ids start at 1 and k at 0, so negative keys match no row in
        // those columns.
        value = static_cast<int>(g.below(20)) - 2;
        used.push_back(value);
      }
      if (value >= 0 && g.chance(10)) return (g.chance(50) ? "+" : "0") + std::to_string(value);
      return std::to_string(value);
    };
    // One CASE of `size` arms on `column`; one in eight has a key the rules refuse. `deeper`: its
    // first result is a CASE.
    auto flat = [&](const std::string& column, size_t size, bool with_else, bool deeper = false) {
      const bool searched = g.chance(40);
      // An index of `size` means no odd arm, because the loop stops before it. `size` must be at
      // least 1 for the draw.
      const size_t odd_arm = g.chance(12) ? g.below(size) : size;
      std::string text = searched ? "CASE" : "CASE " + column;
      for (size_t arm = 0; arm < size; ++arm) {
        std::string k = key();
        std::string tested = column;
        if (arm == odd_arm) {
          // "other column" is a marker, not SQL, and is replaced just below.
          static const std::vector<std::string> odd = {"'3'", "2.0", "99999999999999999999", "other column"};
          k = g.pick(odd);
          if (k == "other column") {
            k = "3";
            // A searched CASE can test another column in one arm. A simple CASE names its column
            // once, at the top, so there the arm gets a quoted key instead.
            tested = column == "k" ? "n" : "k";
            if (!searched) k = "'3'";
          }
        }
        text += searched ? " WHEN " + tested + " = " + k : " WHEN " + k;
        // On PostgreSQL an inner CASE of NULLs alone is text, which meets no numbers outside it.
        const bool typed = !nested || engine == Engine::Sqlite || arm > 0;
        text += " THEN " + (arm == 0 && deeper ? "CASE id WHEN 1 THEN " + result(false) + " END" : result(typed));
      }
      if (with_else) {
        // A roll of 2 adds nothing, so even with `with_else` set a third of the CASEs have no ELSE
        // and give NULL for unmatched rows.
        const size_t roll = g.below(3);
        if (roll == 0) {
          text += " ELSE " + result();
        } else if (roll == 1) {
          // A column the results' type meets on PostgreSQL.
          text += kind == Kind::Strings ? " ELSE s" : g.chance(50) ? " ELSE n" : " ELSE t.k";
        }
      }
      return text + " END";
    };
    // For 5 this gives 4, 5, or 6 to 10, as in in_list_cases.
    auto size = [&](size_t around) {
      switch (g.below(3)) {
        case 0: return around - 1;
        case 1: return around;
        default: return around + 1 + g.below(around);
      }
    };

    std::string expression;
    std::string detail;
    if (!nested) {
      std::string column = g.pick(columns);
      // Now and then an expression takes the place of the plain column.
      if (g.chance(6)) column = "n + 0";
      const size_t arms = size(threshold);
      expression = flat(column, arms, g.chance(65));
      detail = std::to_string(arms) + " arms on " + column;
    } else {
      // Inner CASEs on one column, literal results between them; now and then a third level or
      // an inner CASE on another column.
      static const std::vector<std::string> outer_columns = {"k", "t.k", "n"};
      static const std::vector<std::string> inner_columns = {"n", "id", "k"};
      const std::string outer = g.pick(outer_columns);
      const std::string inner = g.pick(inner_columns);
      const size_t outer_arms = 2 + g.below(4);
      // Gives 1 to 3 arms for a threshold of 5 and 1 to 6 for 10. One inner CASE therefore stays
      // below the threshold, and only several together can reach it.
      const size_t inner_size = 1 + g.below(threshold / 2 + 1);
      const bool searched = g.chance(40);
      expression = searched ? "CASE" : "CASE " + outer;
      for (size_t arm = 0; arm < outer_arms; ++arm) {
        const std::string k = key();
        expression += searched ? " WHEN " + outer + " = " + k : " WHEN " + k;
        // The first arm has an inner CASE without a draw, so each nested case contains at least
        // one.
        if (arm == 0 || g.chance(60)) {
          // The occasional x breaks the rule that the inner CASEs share one column.
          std::string column = g.chance(5) ? "x" : inner;
          expression += " THEN " + flat(column, inner_size, g.chance(50), g.chance(5));
        } else {
          expression += " THEN " + result();
        }
      }
      if (g.chance(65)) {
        const size_t roll = g.below(3);
        if (roll == 0) {
          // The outer ELSE follows the same scheme as the inner one: a literal, a column of a
          // fitting type, or nothing.
          expression += " ELSE " + result();
        } else if (roll == 1) {
          expression += kind == Kind::Strings ? " ELSE s" : " ELSE n";
        }
      }
      expression += " END";
      detail = std::to_string(outer_arms) + " outer arms on " + outer;
    }

    // The expression is tried as an output column, in a filter, in an aggregate, as an assigned
    // value and as an inserted one. The UPDATE leaves out ids divisible by 3, so changed and
    // unchanged rows both show in a dump.
    const size_t shape = g.below(5);
    switch (shape) {
      case 0: c.sql = "SELECT id, " + expression + " FROM t"; break;
      case 1: c.sql = "SELECT id FROM t WHERE " + expression + " IS NOT NULL"; break;
      case 2: c.sql = "SELECT count(*), max(" + expression + ") FROM t"; break;
      case 3: c.sql = "UPDATE t SET s = " + expression + " WHERE id % 3 <> 0"; break;
      default: c.sql = "INSERT INTO u (id, s, n) SELECT id, " + expression + ", n FROM t"; break;
    }
    c.name = name_of("CASE", seed, number, detail + ", shape " + std::to_string(shape));
    cases.push_back(std::move(c));
  }
  return cases;
}

// Draws the bounds, then the statement, and last compares the finished text with the bounds to
// foretell the report.
std::vector<Case> insert_cases(uint32_t seed, Dialect dialect, Engine engine, int count) {
  Generator g(seed, dialect);
  std::vector<Case> cases;
  for (int number = 0; number < count; ++number) {
    Case c;
    c.options.dialect = dialect;
    static const std::vector<uint64_t> chunks = {0, 1, 2, 3, 5};
    static const std::vector<uint64_t> bytes = {0, 0, 60, 100, 250};
    const uint64_t chunk = g.pick(chunks);
    uint64_t max_bytes = g.pick(bytes);
    // With both bounds 0 there would be nothing to split on, so a byte bound is put in.
    if (chunk == 0 && max_bytes == 0) max_bytes = 150;
    c.options.insert_chunk_size = chunk;
    c.options.max_insert_sql_bytes = max_bytes;
    // Around the row bound: one row, at it, just past it, past twice over.
    size_t rows;
    // With a chunk of 3 the first four choices give 1, 3, 4 and 7 rows. With a chunk of 0 they
    // give 1, 2, 1 and 1, so there is at least one row in each case.
    switch (g.below(5)) {
      case 0: rows = 1; break;
      case 1: rows = chunk == 0 ? 2 : chunk; break;
      case 2: rows = chunk + 1; break;
      case 3: rows = 2 * chunk + 1; break;
      default: rows = 1 + g.below(12); break;
    }

    enum Tail { None, Returning, DoNothing, DoUpdate };
    // The draw is cast straight to the enum, so its bound must equal the number of enumerators.
    const auto tail = static_cast<Tail>(g.below(4));
    std::string head = "INSERT INTO u (id, s, n) VALUES ";
    bool replace = false;
    // Only SQLite accepts these two forms, and they are used without a tail. `replace` is set for
    // the REPLACE spelling alone, because the expectation further down treats the two differently.
    if (engine == Engine::Sqlite && tail == None && g.chance(30)) {
      replace = g.chance(50);
      head = replace ? "REPLACE INTO u (id, s, n) VALUES " : "INSERT OR REPLACE INTO u (id, s, n) VALUES ";
    }
    // Keys repeat only where the original statement accepts that.
    const bool repeat_keys = tail == DoNothing || replace || head.starts_with("INSERT OR") ||
                             (tail == DoUpdate && engine == Engine::Sqlite);
    c.sql = g.chance(25) ? "-- load\n" + head : head;
    for (size_t i = 0; i < rows; ++i) {
      if (i > 0) c.sql += g.chance(20) ? ",\n  " : ", ";
      std::string id = std::to_string(i + 1);
      // The repeat is either a number from 1 to i, the plain id of an earlier row, or 1000, which
      // the fixture already holds. The first row has no earlier one and takes 1000.
      if (repeat_keys && g.chance(30)) id = i > 0 && g.chance(50) ? std::to_string(g.below(i) + 1) : "1000";
      // Where keys may not repeat, the first row still hits the fixture's row 1001, so that the DO
      // UPDATE branch runs.
      if (tail == DoUpdate && !repeat_keys && i == 0) id = "1001";
      std::string s;
      switch (g.below(8)) {
        case 0: s = "NULL"; break;
        case 1: s = "'a' || 'b'"; break;
        case 2: s = "upper('ç')"; break;
        case 3:
          // DEFAULT as a value is PostgreSQL syntax that SQLite rejects, so both the engine and
          // the dialect have to allow it.
          s = engine == Engine::Postgres && dialect != Dialect::Sqlite && g.chance(50) ? "DEFAULT"
                                                                                       : g.string_literal();
          break;
        default: s = g.string_literal(); break;
      }
      std::string n;
      switch (g.below(4)) {
        case 0: n = "NULL"; break;
        case 1: n = "(1 + 2) * 3"; break;
        default: n = g.pick(kIntegers); break;
      }
      if (n.size() > 3 && n != "(1 + 2) * 3") n = "-7";  // keep within INTEGER
      c.sql += "(" + id + ", " + s + ", " + n + ")";
    }
    switch (tail) {
      case None: break;
      case Returning: c.sql += " RETURNING id, s"; break;
      case DoNothing: c.sql += " ON CONFLICT (id) DO NOTHING"; break;
      case DoUpdate: c.sql += " ON CONFLICT (id) DO UPDATE SET s = excluded.s"; break;
    }
    if (g.chance(15)) c.sql += " -- done";

    const bool over_rows = chunk != 0 && rows > chunk;
    // Measured on the finished text, in bytes, with tail and comments included; anything appended
    // after this point would make the expectation wrong.
    const bool over_bytes = max_bytes != 0 && c.sql.size() > max_bytes;
    const bool splits_here = !(replace && dialect != Dialect::Sqlite);
    if (splits_here && (over_rows || over_bytes)) {
      // A single row can get here only through the byte bound, since a chunk is at least 1. It is
      // tested first, so a one-row upsert expects this reason and not the one for DO UPDATE.
      if (rows == 1) {
        c.skipped = "single row alone exceeds";
      } else if (tail == DoUpdate && dialect != Dialect::Sqlite) {
        c.skipped = "ON CONFLICT DO UPDATE";
      } else {
        // One entry for the statement, however many pieces it falls into: 5 rows with a chunk of 2
        // still expect 1.
        c.applied = 1;
      }
    }
    c.name = name_of("INSERT", seed, number,
                     std::to_string(rows) + " rows, chunk " + std::to_string(chunk) + ", bytes " +
                         std::to_string(max_bytes));
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace quillet::differential
