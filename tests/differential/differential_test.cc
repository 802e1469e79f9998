// Runs each statement as it is and as rewritten on a real engine, from equal fresh states, and
// compares what comes out: the query's rows (as sorted lists, types included) and every table
// afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>

#include "cases.h"
#include "cluster.h"
#include "databases.h"
#include "rewrite/rewrite.h"

namespace quillet::differential {
namespace {

using rewrite::Dialect;
using test_support::Cluster;
using test_support::shared_cluster;

// Given to the generators on each run instead of a random seed, so that a failing generated case
// can be met again. The tallies asserted below are counted on the sets that grow from this value,
// so a new seed has to satisfy them too.
constexpr uint32_t kSeed = 20240611;

// What run_script saw of one script. The fields are filled step by step, so they form a full
// picture only when error is empty: a fixture failure leaves the rest at their defaults, and a
// failed statement leaves the rows unsorted and the tables undumped. check_case therefore asserts
// on error before it compares anything else.
struct ScriptRun {
  // Empty when the whole script ran; otherwise it starts with "fixture: " or names the failed
  // statement by its position, counted from 1.
  std::string error;
  // Taken from the last Query statement that reported any columns.
  std::string columns;
  // Rows of the Query statements pooled together and sorted, so duplicates count while the order
  // of arrival does not.
  std::vector<std::string> rows;
  // One list of rows for each query of table_dumps(), in that order, read after the last
  // statement. This is where the effect of a DELETE or UPDATE shows, as such a statement may
  // return no rows.
  std::vector<std::vector<std::string>> tables;
  // One message for each bound an INSERT broke. They are collected rather than raised at once, so
  // one run can report several.
  std::vector<std::string> bound_faults;
  // Counted once the script has ended, its cleanup included; anything but 0 after a rewritten
  // script is a failure.
  int64_t temp_tables_left = 0;
};

// Whether the statement, after any leading comment line, is an INSERT or a REPLACE.
bool is_insert(const std::string& sql) {
  // Stands at the start of a line throughout the loop. It can reach sql.size() but not pass it,
  // and compare accepts that position as an empty string, which ends the loop.
  size_t at = 0;
  while (sql.compare(at, 2, "--") == 0) {
    at = sql.find('\n', at);
    // A comment without a line end takes up the rest of the text, so no statement follows it.
    if (at == std::string::npos) return false;
    ++at;
  }
  // With "-- fill\nINSERT INTO u", at is 8 and the next space is at 14, so 6 characters are taken:
  // "INSERT". If neither a space nor a line end follows, npos minus at is still longer than what
  // remains, and substr stops at the end of the text.
  std::string word = sql.substr(at, sql.find_first_of(" \n", at) - at);
  // The parameter is an unsigned char because std::toupper is undefined for negative values, which
  // a plain char may hold for non-ASCII text.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return word == "INSERT" || word == "REPLACE";
}

// Runs the statements from the fixture's state. INSERTs the rewrite wrote (temporary-table
// fills, and chunks when `chunked`) are held to the row and byte bounds.
ScriptRun run_script(Database& db, const std::vector<rewrite::Statement>& statements,
                     const rewrite::Options& options, bool chunked) {
  // The steps depend on their order: reset, the statements, the dumps, then the count of temporary
  // tables. Each call starts with its own reset, so what one script changed cannot reach the next
  // one.
  ScriptRun run;
  run.error = db.reset(fixture());
  if (!run.error.empty()) {
    // The prefix tells a broken fixture from a statement that failed, since both come back through
    // the same field.
    run.error = "fixture: " + run.error;
    return run;
  }
  for (size_t i = 0; i < statements.size(); ++i) {
    const auto& statement = statements[i];
    const std::string text(statement.text());  // the database clients take terminated strings
    auto out = db.run(text);
    // The first failure ends the script, so later statements, cleanup among them, do not run. The
    // next run_script call starts again from a reset.
    if (!out.error.empty()) {
      run.error = "statement " + std::to_string(i + 1) + " failed: " + out.error;
      return run;
    }
    // Only Query output belongs to the statement's result; what other roles return is not
    // compared.
    if (statement.role == rewrite::Role::Query) {
      // One statement may have become several Query statements. Their rows add up, and one that
      // reports no columns does not wipe out columns seen earlier.
      if (!out.columns.empty()) run.columns = out.columns;
      run.rows.insert(run.rows.end(), out.rows.begin(), out.rows.end());
    }
    // Setup INSERTs are measured in every run. An INSERT in another role is measured only when the
    // caller says the rewrite split it, because one that was left whole may rightly exceed the
    // bounds.
    const bool bounded = statement.role == rewrite::Role::Setup || chunked;
    if (bounded && is_insert(text)) {
      // An insert_chunk_size of 0 means no row bound. The bound itself is allowed: with a size of
      // 100, an INSERT of 100 rows passes and one of 101 is a fault.
      if (options.insert_chunk_size != 0 && out.changes > options.insert_chunk_size) {
        run.bound_faults.push_back("statement " + std::to_string(i + 1) + " wrote " + std::to_string(out.changes) +
                                   " rows");
      }
      // Again 0 means no bound. A single row longer than the bound cannot be divided further, so
      // it may stand alone: with a bound of 200, a statement of 250 bytes passes with one row and
      // is a fault with two. The size covers the whole statement text, any leading comment
      // included.
      if (options.max_insert_sql_bytes != 0 && text.size() > options.max_insert_sql_bytes &&
          out.changes > 1) {
        run.bound_faults.push_back("statement " + std::to_string(i + 1) + " has " +
                                   std::to_string(text.size()) + " bytes and several rows");
      }
    }
  }
  // SQL promises no row order without ORDER BY, and a rewrite that goes through another table may
  // return equal rows in a different order. Sorting both sides keeps that from counting as a
  // difference, while a row that is lost or doubled still shows.
  std::sort(run.rows.begin(), run.rows.end());
  // The rows of a dump are kept in the order they arrive, unlike the query's rows, so the dump
  // queries must settle their own order for two runs to compare equal.
  for (const auto& dump : table_dumps()) run.tables.push_back(db.run(dump).rows);
  // This has to follow the script's last statement, because the rewrite's cleanup statements are
  // part of the script.
  run.temp_tables_left = db.temp_tables();
  return run;
}

// Builds the trace attached to failures inside check_case: the three options that set thresholds
// and chunk bounds, then both texts, so that a generated case can be replayed by hand from the
// test log.
std::string describe(const Case& c, const std::string& rewritten) {
  const auto& o = c.options;
  return c.name + "\noptions: min_in_list_items " + std::to_string(o.min_in_list_items) + ", insert_chunk_size " +
         std::to_string(o.insert_chunk_size) + ", max_insert_sql_bytes " + std::to_string(o.max_insert_sql_bytes) +
         "\noriginal:\n" + c.sql + "\nrewritten:\n" + rewritten;
}

// What a generated set exercised, so that it cannot pass by rewriting nothing.
struct Tally {
  // Counts a case once, however many rewrites were applied in it.
  int rewritten = 0;   // cases where a rule applied
  // Goes up once for each applied rewrite that reports an oversized row, so one case can add more
  // than 1.
  int oversized = 0;   // cases with a row alone past the byte bound
  // Also counted per applied rewrite: two lists of one statement that both took several INSERTs
  // add 2.
  int chunked = 0;     // cases whose fill or split took more than one INSERT
  // Counts a case once: either it named a skip reason in advance, or it left the count open and
  // the rewrite reported at least one skip.
  int refused = 0;     // cases where a list or INSERT qualified and was left alone
};

// Rewrites the case, holds the rewrite's own report against what the case expects, then runs the
// original and the rewritten script on the same database and compares the outcomes. An ASSERT here
// leaves only this function, so a caller that loops over cases must look at HasFatalFailure
// itself. The table tests pass no tally; the generated sets do.
void check_case(Database& db, const Case& c, Tally* tally = nullptr) {
  auto result = rewrite::rewrite(c.sql, c.options);
  // The trace below needs the rewritten script, which does not exist yet if this fails, so the
  // name and the statement are printed here.
  ASSERT_TRUE(result.has_value()) << c.name << "\n" << c.sql;
  const std::string script = rewrite::to_script(*result);
  SCOPED_TRACE(describe(c, script));

  // A case marked kAnyCount makes no claim on how many rewrites apply; it is judged by the results
  // alone and by the tally.
  if (c.applied != kAnyCount) {
    EXPECT_EQ(result->applied.size(), c.applied);
  }
  if (tally != nullptr) {
    if (!result->applied.empty()) ++tally->rewritten;
    // With a fixed count, only an expected skip reason makes the case a refusal. With kAnyCount
    // nothing was expected, so the rewrite's own list of skips decides.
    if (!c.skipped.empty() || (c.applied == kAnyCount && !result->skipped.empty())) ++tally->refused;
    for (const auto& applied : result->applied) {
      if (applied.oversized > 0) ++tally->oversized;
      if (applied.statements > 1) ++tally->chunked;
    }
  }
  // The expected text is matched as a piece of the reason, and one matching skip is enough. An
  // empty c.skipped makes no claim, so skips may still be reported.
  if (!c.skipped.empty()) {
    const bool reported = std::any_of(result->skipped.begin(), result->skipped.end(), [&](const auto& skipped) {
      return skipped.reason.find(c.skipped) != std::string::npos;
    });
    EXPECT_TRUE(reported) << "no skip saying \"" << c.skipped << "\"";
  }

  // The original goes through the same path as a script of one Query statement. Passing false
  // leaves its INSERT free of the bounds, which hold only for what the rewrite wrote. It must run,
  // or there would be nothing to compare with.
  const auto original = run_script(db, {{rewrite::Role::Query, c.sql}}, c.options, false);
  ASSERT_EQ(original.error, "") << "the original statement must run";
  // Only this rule divides the caller's own INSERT. Without it, an INSERT in the Query role is the
  // original one and must not be measured.
  const bool chunked = std::any_of(result->applied.begin(), result->applied.end(),
                                   [](const auto& applied) { return applied.rule == "insert_values_split"; });
  // The reset inside run_script undoes what the original did, so a DELETE or an INSERT starts from
  // the same rows both times.
  const auto rewritten = run_script(db, result->statements, c.options, chunked);
  ASSERT_EQ(rewritten.error, "");
  // Catches a rewrite that returns equal values under a different column description, such as
  // another column type on PostgreSQL.
  EXPECT_EQ(rewritten.columns, original.columns);
  EXPECT_EQ(rewritten.rows, original.rows);
  EXPECT_EQ(rewritten.tables, original.tables);
  // Compared with an empty list instead of tested with empty(), so that a failure prints the
  // collected messages.
  EXPECT_EQ(rewritten.bound_faults, std::vector<std::string>{});
  EXPECT_EQ(rewritten.temp_tables_left, 0) << "cleanup left temporary tables behind";
}

// Returns null after recording a failure, so that a missing server fails the test rather than
// skipping it. The callers' ASSERT_TRUE on the pointer then ends the test.
std::unique_ptr<Database> postgres() {
  std::string error;
  // The error comes back through the argument, so it has to be read before the cluster reference
  // is used.
  Cluster& cluster = shared_cluster(error);
  if (!error.empty()) {
    ADD_FAILURE() << "cannot start a PostgreSQL cluster (scripts/setup.sh installs it): " << error;
    return nullptr;
  }
  auto db = open_postgres(cluster.conninfo());
  if (!db) {
    ADD_FAILURE() << db.error();
    return nullptr;
  }
  // The unique_ptr sits inside the expected object, where a plain return would try to copy it, so
  // it is moved out explicitly.
  return std::move(*db);
}

// The caller owns the database and must test the pointer, as the PostgreSQL branch returns null
// when there is no cluster or no connection.
std::unique_ptr<Database> open(Engine engine) { return engine == Engine::Sqlite ? open_sqlite() : postgres(); }

// One pairing of an engine to run on and a dialect to rewrite for. The two are kept apart because
// the rewrite is told only the dialect, while the engine decides whether the original can run at
// all.
struct Target {
  // Becomes the last part of the test's name, so it must be unique in kTargets and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  Engine engine;
  Dialect dialect;
};

// The Generic dialect is run on both engines, since what it writes has to work on either. The
// other two dialects are run only on the engine they are named for.
const Target kTargets[] = {
    {"SqliteDialectOnSqlite", Engine::Sqlite, Dialect::Sqlite},
    {"GenericOnSqlite", Engine::Sqlite, Dialect::Generic},
    {"PostgresDialectOnPostgres", Engine::Postgres, Dialect::Postgres},
    {"GenericOnPostgres", Engine::Postgres, Dialect::Generic},
};

// GoogleTest finds this function by the argument's type and uses it to print the parameter;
// without it, a failing test would show the struct as raw bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

// Holds no state of its own: each test opens its own database for the target it is given.
class Differential : public testing::TestWithParam<Target> {};

// Generated IN lists under the rewrite's rules as the cases set them. For the SQLite dialect only
// refusals are demanded; the others must also show rewrites, fills of several INSERTs and rows
// that exceed the byte bound alone.
TEST_P(Differential, InLists) {
  const auto& target = GetParam();
  auto db = open(target.engine);
  ASSERT_TRUE(db);
  Tally tally;
  for (const auto& c : in_list_cases(kSeed, target.dialect, 120)) {
    check_case(*db, c, &tally);
    // Stops at the first fatal failure, such as a script that does not run. Plain EXPECT
    // differences do not stop the loop, so later cases still report.
    if (HasFatalFailure()) return;
  }
  // Without these counts the set could pass while the rewrite changed nothing, since an unchanged
  // statement equals itself.
  EXPECT_GT(tally.refused, 0);
  if (target.dialect != Dialect::Sqlite) {
    EXPECT_GT(tally.rewritten, 0);
    EXPECT_GT(tally.chunked, 0);
    EXPECT_GT(tally.oversized, 0);
  }
}

// Generated INSERTs with many rows. The generator is told the engine as well as the dialect, and
// unlike InLists every target must show rewrites, oversized rows and refusals.
TEST_P(Differential, InsertSplit) {
  const auto& target = GetParam();
  auto db = open(target.engine);
  ASSERT_TRUE(db);
  Tally tally;
  for (const auto& c : insert_cases(kSeed, target.dialect, target.engine, 100)) {
    check_case(*db, c, &tally);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally.rewritten, 0);
  EXPECT_GT(tally.oversized, 0);
  EXPECT_GT(tally.refused, 0);
}

// A literal list item takes the type of the column it is compared with; a temporary table's
// column has a type of its own, chosen from the literals alone.
struct TypedCase {
  // Used only in failure messages, so two cases may share a name, as the numeric ones below do.
  const char* name;
  Engine engine;
  Dialect dialect;
  const char* sql;
  // The default expects one rewrite. Cases that must stay as written give 0 here together with a
  // reason.
  size_t applied = 1;
  // A piece of the expected skip reason; empty means that none is asked for.
  const char* skipped = "";
};

// Turns one typed case into a full one and checks it on a database opened for it alone. An ASSERT
// that fails here returns to the caller's loop, which has to look for it.
void check_typed(const TypedCase& typed) {
  auto db = open(typed.engine);
  ASSERT_TRUE(db);
  Case c;
  c.name = typed.name;
  c.sql = typed.sql;
  c.options.dialect = typed.dialect;
  // The lists in these tables hold exactly five items, so they just reach the threshold.
  c.options.min_in_list_items = 5;
  // Set to 0 so that PostgreSQL's separate minimum does not keep such short lists as they are.
  c.options.postgres_temp_table_min_items = 0;
  c.applied = typed.applied;
  c.skipped = typed.skipped;
  check_case(*db, c);
}

// Checks lists whose literals differ in type from the column. On SQLite a TEXT column compared
// with the literal 1 is compared as text, so '01' does not match, whereas against an INTEGER
// column it would be compared as a number and match. On PostgreSQL the decimals 1.0 and 4.00 must
// still find the bigints 1 and 4, while 2.5 finds none.
TEST(ListAgainstColumnType, SameRowsAsTheLiteralList) {
  const TypedCase cases[] = {
      {"text column, integers", Engine::Sqlite, Dialect::Generic, "SELECT id, s FROM t WHERE s IN (1, 2, 3, 4, 5)"},
      {"numeric column, integers", Engine::Sqlite, Dialect::Generic, "SELECT id FROM t WHERE x IN (1, 2, 3, 4, 5)"},
      {"numeric column, integers", Engine::Postgres, Dialect::Postgres,
       "SELECT id FROM t WHERE x IN (1, 2, 3, 4, 5)"},
      {"numeric column, integers", Engine::Postgres, Dialect::Generic, "SELECT id FROM t WHERE x IN (1, 2, 3, 4, 5)"},
      {"bigint column, decimals", Engine::Postgres, Dialect::Postgres,
       "SELECT id FROM t WHERE k IN (1.0, 2.5, 3, 4.00, 5)"},
      {"bigint column, decimals", Engine::Postgres, Dialect::Generic,
       "SELECT id FROM t WHERE k IN (1.0, 2.5, 3, 4.00, 5)"},
      {"numeric column, exponents", Engine::Postgres, Dialect::Postgres,
       "SELECT id FROM t WHERE x IN (1e0, 2.5e0, 5e-1, 1.25e0, 3e0)"},
      {"numeric column, exponents", Engine::Postgres, Dialect::Generic,
       "SELECT id FROM t WHERE x IN (1e0, 2.5e0, 5e-1, 1.25e0, 3e0)"},
      {"numeric column, exponents", Engine::Sqlite, Dialect::Generic,
       "SELECT id FROM t WHERE x IN (1e0, 2.5e0, 5e-1, 1.25e0, 3e0)"},
  };
  for (const auto& c : cases) {
    check_typed(c);
    if (HasFatalFailure()) return;
  }
}

// Quoted literals stay in the list: the temporary table's TEXT column would fail against a bigint
// or a date (bigint = text), or compare char(n)'s trailing spaces that the literals ignore.
TEST(ListAgainstColumnType, QuotedLiteralsStayInTheList) {
  // A piece of the skip reason shared by the cases below. All of them also expect 0 rewrites, so
  // the list must be kept for this reason and not just happen to be left alone.
  constexpr const char* kStays = "quoted literals";
  // On an integer column the literal '01' is read as the number 1, so it finds the same rows as
  // '1'. Held in a TEXT column it would be a string of its own, which is the difference these
  // cases guard against.
  const TypedCase cases[] = {
      {"integer column, quoted numbers", Engine::Postgres, Dialect::Postgres,
       "SELECT id FROM t WHERE k IN ('1', '2', '3', '01', '5')", 0, kStays},
      {"integer column, quoted numbers", Engine::Postgres, Dialect::Generic,
       "SELECT id FROM t WHERE k IN ('1', '2', '3', '01', '5')", 0, kStays},
      {"integer column, quoted numbers", Engine::Sqlite, Dialect::Generic,
       "SELECT id FROM t WHERE k IN ('1', '2', '3', '01', '5')", 0, kStays},
      {"date column, date strings", Engine::Postgres, Dialect::Postgres,
       "SELECT id FROM t WHERE d IN ('2024-01-01', '2024-01-02', '2024-01-03', '2024-01-04', '2024-01-05')", 0,
       kStays},
      {"char column, padded strings", Engine::Postgres, Dialect::Postgres,
       "SELECT id FROM t WHERE c IN ('ab ', 'x', 'abcd', 'zz', 'y')", 0, kStays},
  };
  for (const auto& c : cases) {
    check_typed(c);
    if (HasFatalFailure()) return;
  }
}

// A row of a rule's table as a case under the target's dialect, naming that rule; lists and CASEs
// of 5 qualify.
Case table_case(const Target& target, const char* name, const std::string& sql, const std::string& rule) {
  // The expected count and skip reason are left for the caller to fill in, as they depend on
  // whether the dialect is served.
  Case c;
  c.name = name;
  c.sql = sql;
  c.options.dialect = target.dialect;
  c.options.min_in_list_items = 5;
  // Naming a single rule keeps the others from taking the statement first, so the counts and
  // reasons belong to the rule under test.
  c.options.rules = std::vector<std::string>{rule};
  return c;
}

// A rule that rewrites a list where it stands, on one engine under one dialect: each case of the
// rule's table, then generated lists, among which some must be rewritten and some refused.
struct RuleCase {
  // The table cases run without a tally, so this name is what tells them apart in a failure.
  const char* name;
  std::string sql;
  size_t applied;            // under a dialect the rule serves
  // The reason expected where the rule serves the dialect. Left empty with applied at 0, it marks
  // a list too short for the rule to report on.
  const char* skipped = "";
  bool sqlite_only = false;  // PostgreSQL refuses to run the original
  bool not_in = false;       // kept under the dialects that run on PostgreSQL, where that is slower
};

void check_rule_cases(const Target& target, const std::string& rule, bool serves, const char* refusal,
                      const char* not_in_refusal, const std::vector<RuleCase>& table) {
  // One database serves the whole table and the generated lists, since check_case resets it before
  // each script. A null not_in_refusal means that the rule treats NOT IN like IN.
  auto db = open(target.engine);
  ASSERT_TRUE(db);
  for (const auto& rule_case : table) {
    // Decided by the engine and not by the dialect: the Generic dialect on SQLite still runs these
    // cases.
    if (rule_case.sqlite_only && target.engine != Engine::Sqlite) continue;
    Case c = table_case(target, rule_case.name, rule_case.sql, rule);
    // This one goes by the dialect, because the rewrite does not know the engine. Generic
    // therefore keeps NOT IN even when the test runs on SQLite.
    const bool kept_not_in = rule_case.not_in && not_in_refusal != nullptr &&
                             (target.dialect == Dialect::Postgres || target.dialect == Dialect::Generic);
    // A NOT IN case with applied 1 thus expects 1 under the SQLite dialect and 0 under the other
    // two, when the rule has a reason for keeping NOT IN.
    c.applied = serves && !kept_not_in ? rule_case.applied : 0;
    // A dialect the rule does not serve refuses every list that reaches the threshold.
    const bool reaches = rule_case.applied > 0 || *rule_case.skipped != '\0';
    // The NOT IN reason comes first, then the case's own, then the dialect's refusal. A list of
    // four items has applied 0 and no reason, so it does not count as reaching the threshold and
    // no skip is asked for, even under a dialect that is not served.
    c.skipped = kept_not_in ? not_in_refusal : serves ? rule_case.skipped : (reaches ? refusal : "");
    check_case(*db, c);
    if (testing::Test::HasFatalFailure()) return;
  }
  // Started after the table, so the counts below speak for the generated lists alone.
  Tally tally;
  for (const auto& c : in_place_list_cases(kSeed, target.dialect, rule, 150)) {
    check_case(*db, c, &tally);
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(tally.refused, 0);
  // A dialect that is not served has only refusals to show, so rewrites are demanded just where
  // the rule applies.
  if (serves) {
    EXPECT_GT(tally.rewritten, 0);
  }
}

// Replaces runs of consecutive integers with ranges. A plain range would also take values between
// the integers: x = 2.5 lies between 0 and 30 but is not in the list, which is what the cases on
// the numeric column check.
TEST_P(Differential, DenseIntegerCompression) {
  // Runs must be long to pay for the guards that keep a range to the list's integers.
  const std::string run =
      "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30";
  // The last two flags of a row are sqlite_only and not_in. The five-item list reaches the
  // threshold and is refused because its run is too short, while the run of 31 integers is long
  // enough. The text column cases need SQLite, as PostgreSQL has no comparison of text with
  // integers.
  const std::vector<RuleCase> table = {
      {"under the threshold", "SELECT id FROM t WHERE id IN (1, 2, 3, 4)", 0},
      {"at the threshold, a run too short to pay", "SELECT id FROM t WHERE id IN (1, 2, 3, 4, 5)", 0, "no run"},
      {"integer column, a run and strays", "DELETE FROM t WHERE id IN (-3, -2, -1, " + run + ", 33, 35)", 1},
      {"integer column with NULLs, NOT IN", "SELECT id FROM t WHERE n NOT IN (" + run + ", -7)", 1, "", false, true},
      {"bigint column, negative values",
       "SELECT id FROM t WHERE k IN (-30, -29, -28, -27, -26, -25, -24, -23, -22, -21, -20, -19, -18, -17, -16, -15, "
       "-14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7)",
       1},
      {"numeric column between the integers", "SELECT id, x FROM t WHERE x IN (" + run + ")", 1},
      {"numeric column, NOT IN", "SELECT id, x FROM t WHERE x NOT IN (" + run + ", 40)", 1, "", false, true},
      {"NULL item", "SELECT id FROM t WHERE n NOT IN (1, 2, 3, NULL, 5)", 0, "holds NULL"},
      {"strings", "SELECT id FROM t WHERE s IN ('1', '2', '3', '4', '5')", 0, "only lists of integers"},
      {"an expression on the left", "SELECT id FROM t WHERE n + 0 IN (1, 2, 3, 4, 5)", 0, "not a plain column"},
      {"text column compared as text ('01' is not 1)", "SELECT id, s FROM t WHERE s IN (" + run + ", 100)", 1, "",
       true},
      {"text column, NOT IN", "SELECT id, s FROM t WHERE s NOT IN (" + run + ")", 1, "", true, true},
  };
  // Every dialect is served, so the refusal text is not used and stays empty. The NOT IN text is
  // the one expected under the Postgres and Generic dialects.
  check_rule_cases(GetParam(), "dense_integer_in_list_compression", true, "", "NOT IN is kept", table);
}

// Only the Postgres dialect may turn a list into an array here. The other targets run the same
// table and must refuse, with "no arrays" as the reason, the lists that reach the threshold.
TEST_P(Differential, AnyArray) {
  const auto& target = GetParam();
  const bool serves = target.dialect == Dialect::Postgres;
  // A NULL item makes IN yield NULL instead of false when nothing matches, and makes NOT IN yield
  // false or NULL but not true, so WHERE keeps no row. The array form must do the same. The NOT IN
  // in a select list shows the value itself, which a WHERE would hide by dropping false and NULL
  // alike.
  const std::vector<RuleCase> table = {
      {"under the threshold", "SELECT id FROM t WHERE k IN (1, 2, 3, 4)", 0},
      {"at the threshold", "SELECT id FROM t WHERE k IN (1, 2, 3, 4, 5)", 1},
      {"NULL item, IN", "SELECT id, n FROM t WHERE n IN (1, NULL, 3, 5, 7)", 1},
      {"NULL item, NOT IN", "SELECT id, n FROM t WHERE n NOT IN (1, NULL, 3, 5, 7)", 1},
      {"NOT IN in a select list", "SELECT id, n NOT IN (0, 2, 4, 6, 8) FROM t", 1},
      {"only NULLs", "SELECT id FROM t WHERE n NOT IN (NULL, NULL, NULL, NULL, NULL)", 0, "only NULLs"},
      {"integer column, integers beyond 64 bits", "SELECT id FROM t WHERE n IN (1, 2, 3, 99999999999999999999, -5)",
       1},
      {"bigint column, decimals", "SELECT id FROM t WHERE k IN (1.0, 2.5, 3, 4.00, 5)", 1},
      {"numeric column, integers and exponents", "SELECT id FROM t WHERE x IN (1, 2, 5e-1, 1.25e0, 0.375)", 1},
      {"varchar column, quotes and non-ASCII text",
       "SELECT id, s FROM t WHERE s IN ('O''Brien', 'it''s', '日本', 'é', '😀', 'back\\slash', '', 'NULL', NULL)", 1},
      {"varchar column, NOT IN with NULL", "SELECT id, s FROM t WHERE s NOT IN ('plain', '1', 'x, y', NULL, '''')",
       1},
      {"bigint column, quoted numbers", "SELECT id FROM t WHERE k IN ('1', '2', '3', '01', '5')", 1},
      {"date column, date strings",
       "SELECT id FROM t WHERE d IN ('2024-01-01', '2024-01-02', '2024-01-03', '2024-01-04', '2024-01-05')", 1},
      {"char column, padded strings", "SELECT id, c FROM t WHERE c IN ('ab ', 'x', 'abcd', 'zz', 'y')", 1},
      {"mixed strings and numbers", "SELECT id FROM t WHERE s IN ('1', 2, '3', '4', '5')", 0, "mixes", true},
      {"an expression on the left", "SELECT id FROM t WHERE k + 0 IN (1, 2, 3, 4, 5)", 0, "not a plain column"},
  };
  // No NOT IN refusal is passed, because this rule is expected to rewrite both forms.
  check_rule_cases(target, "in_list_to_any_array", serves, "no arrays", nullptr, table);
}

// A CASE rule on one engine under one dialect. The dialects differ in the column types the
// lookup's table may take: SQLite declares none, PostgreSQL has NUMERIC, no dialect has only the
// types both engines return alike; so a case says which of them keep it.
struct CaseRuleCase {
  // Printed in the trace of a failing case together with the statement and the rewritten script.
  const char* name;
  std::string sql;
  size_t applied;                  // lookups written where the dialect takes the CASE
  const char* skipped = "";        // why every dialect keeps it
  const char* typed = "";          // why the dialects with column types (all but SQLite's) keep it
  const char* no_dialect = "";     // why only the rewrite without a dialect keeps it
  bool sqlite_only = false;        // PostgreSQL refuses to run the original
  bool both_rules = false;         // the other CASE rule is named too
};

void check_case_rule(const Target& target, const std::string& rule, const std::vector<CaseRuleCase>& table,
                     int generated) {
  // The table runs first, with reasons fixed per dialect, then the generated CASEs with a tally.
  // The number of generated cases is the caller's choice.
  auto db = open(target.engine);
  ASSERT_TRUE(db);
  for (const auto& rule_case : table) {
    if (rule_case.sqlite_only && target.engine != Engine::Sqlite) continue;
    Case c = table_case(target, rule_case.name, rule_case.sql, rule);
    c.options.case_lookup_min_arms = 0;  // small CASEs show the same faults
    // Replaces the single rule that table_case named, so that both rules compete for the same
    // statement.
    if (rule_case.both_rules) c.options.rules = {"case_to_temp_table", "nested_case_to_temp_table"};
    // The reason is picked from the widest to the narrowest: one that holds for every dialect,
    // then one for those with column types, then one for Generic alone. A later one is used only
    // if those before it are empty.
    c.skipped = rule_case.skipped;
    if (c.skipped.empty() && target.dialect != Dialect::Sqlite) c.skipped = rule_case.typed;
    // The decimal results case has only a no_dialect reason, so Generic expects 0 rewrites with
    // that text, while the SQLite and Postgres dialects keep an empty reason and expect the case's
    // 1.
    if (c.skipped.empty() && target.dialect == Dialect::Generic) c.skipped = rule_case.no_dialect;
    // A CASE every dialect keeps may still hold CASEs that are taken; the others are kept whole.
    c.applied = c.skipped == rule_case.skipped ? rule_case.applied : 0;
    check_case(*db, c);
    if (testing::Test::HasFatalFailure()) return;
  }
  Tally tally;
  for (const auto& c : case_cases(kSeed, target.dialect, target.engine, rule, generated)) {
    check_case(*db, c, &tally);
    if (testing::Test::HasFatalFailure()) return;
  }
  // Unlike the list rules, the CASE rules must show both rewrites and refusals under every target.
  EXPECT_GT(tally.rewritten, 0);
  EXPECT_GT(tally.refused, 0);
}

// Arms keyed 1, 2, 3… on one column, one for each result.
std::string arms(const std::string& column, const std::vector<std::string>& results, bool searched = false) {
  // For column n and the results 'a' and 'b' this gives " WHEN 1 THEN 'a' WHEN 2 THEN 'b'", or "
  // WHEN n = 1 THEN 'a' WHEN n = 2 THEN 'b'" when searched. The simple form does not use the
  // column, so the caller must write it after CASE itself.
  std::string text;
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string key = std::to_string(i + 1);
    // The leading space lets the text follow "CASE n" or "CASE" directly.
    text += searched ? " WHEN " + column + " = " + key : " WHEN " + key;
    text += " THEN " + results[i];
  }
  return text;
}

// Replaces a CASE that maps keys to literals with a lookup in a temporary table. The hard parts
// are repeated keys, NULLs, the type of the result and the many places in a statement where a CASE
// can stand.
TEST_P(Differential, CaseToTempTable) {
  // These two are reasons that only the dialects with column types give; under the SQLite dialect
  // the same cases expect a rewrite.
  constexpr const char* kMixes = "mix strings and numbers";
  constexpr const char* kElseColumn = "take the type of the ELSE column";
  const std::string letters = arms("n", {"'a'", "'b'", "'c'", "'d'", "'e'"});
  const std::string numbers = arms("n", {"10", "20", "-30", "0", "50"});
  // The keys 1, 01 and +1 are one number, so only the first arm may count. A key that is found
  // with a NULL result must stay NULL: with n = 1 and ELSE 'other' the answer is NULL, not
  // 'other'. The counts are of lookups and not of CASEs, so the same CASE in the select list and
  // in GROUP BY expects 1, while two different CASEs expect 2.
  const std::vector<CaseRuleCase> table = {
      {"under the threshold", "SELECT id, CASE n WHEN 1 THEN 'a' WHEN 2 THEN 'b' WHEN 3 THEN 'c' WHEN 4 THEN 'd' END "
       "FROM t", 0},
      {"at the threshold, simple form, strings", "SELECT id, CASE n" + letters + " END FROM t", 1},
      {"at the threshold, searched form, integers", "SELECT id, CASE" + arms("k", {"1", "2", "3", "4", "5"}, true) +
       " END FROM t", 1},
      {"searched over a qualified column, ELSE literal",
       "SELECT id, CASE" + arms("t.n", {"'a'", "'b'", "'c'", "'d'", "'e'"}, true) + " ELSE 'other' END FROM t", 1},
      {"NULL keys never match", "SELECT id, CASE n WHEN NULL THEN 'null' WHEN 1 THEN 'one' WHEN null THEN 'n' "
       "WHEN 2 THEN 'two' WHEN 0 THEN 'zero' ELSE 'else' END FROM t", 1},
      {"NULL key in the searched form", "SELECT id, CASE WHEN n = NULL THEN 1 WHEN n = 1 THEN 2 WHEN n = 2 THEN 3 "
       "WHEN n = 3 THEN 4 WHEN n = 4 THEN 5 END FROM t", 1},
      {"repeated keys: the first arm wins", "SELECT id, CASE n WHEN 1 THEN 'first' WHEN 01 THEN 'zero one' "
       "WHEN +1 THEN 'plus' WHEN 2 THEN 'two' WHEN - 3 THEN 'minus three' WHEN 1 THEN 'last' END FROM t", 1},
      {"NULL results, no ELSE", "SELECT id, CASE n WHEN 1 THEN NULL WHEN 2 THEN 'b' WHEN 3 THEN NULL "
       "WHEN 4 THEN 'd' WHEN 5 THEN 'e' END FROM t", 1},
      {"NULL results and an ELSE literal", "SELECT id, CASE n WHEN 1 THEN NULL WHEN 2 THEN 'b' WHEN 3 THEN NULL "
       "WHEN 4 THEN 'd' WHEN 5 THEN 'e' ELSE 'other' END FROM t", 1},
      {"NULL results and an ELSE column", "SELECT id, CASE n WHEN 1 THEN NULL WHEN 2 THEN 20 WHEN 3 THEN NULL "
       "WHEN 4 THEN 40 WHEN 5 THEN 50 ELSE k END FROM t", 1},
      {"integer results, ELSE literal", "SELECT id, CASE n" + numbers + " ELSE -1 END FROM t", 1},
      {"integer results, ELSE column", "SELECT id, CASE k" + numbers + " ELSE n END FROM t", 1},
      {"integer results at the 64-bit bounds", "SELECT id, CASE n WHEN 1 THEN 9223372036854775807 "
       "WHEN 2 THEN -9223372036854775808 WHEN 3 THEN 0 WHEN 4 THEN -1 WHEN 5 THEN 2147483648 END FROM t", 1},
      {"integer results past 64 bits", "SELECT id, CASE n WHEN 1 THEN 99999999999999999999 WHEN 2 THEN 2 "
       "WHEN 3 THEN 3 WHEN 4 THEN 4 WHEN 5 THEN 5 END FROM t", 1, "", "", "without a dialect"},
      {"decimal results", "SELECT id, CASE n WHEN 1 THEN 1.5 WHEN 2 THEN -0.25 WHEN 3 THEN 3 WHEN 4 THEN 1e2 "
       "WHEN 5 THEN 2.500 ELSE 0.125 END FROM t", 1, "", "", "without a dialect"},
      {"strings with quotes, backslashes and non-ASCII text",
       "SELECT id, CASE n" + arms("n", {"'O''Brien'", "'日本'", "'😀'", "'back\\slash'", "''"}) +
       " ELSE 'it''s' END FROM t", 1},
      {"strings that look like numbers", "SELECT id, CASE n" + arms("n", {"'1'", "'01'", "'1.0'", "' 1'", "'NULL'"}) +
       " END FROM t", 1},
      {"bigint column", "SELECT id, k, CASE k" + letters + " END FROM t", 1},
      {"numeric column between the integers", "SELECT id, x, CASE x" + letters + " END FROM t", 1},
      {"text column against integer keys ('01' is not 1)", "SELECT id, s, CASE s" + letters + " END FROM t", 1, "", "",
       "", true},
      {"char column against integer keys, on SQLite", "SELECT id, c, CASE c" + letters + " END FROM t", 1, "", "", "",
       true},
      {"date column against integer keys, on SQLite", "SELECT id, d, CASE d" + letters + " END FROM t", 1, "", "", "",
       true},
      {"in WHERE", "SELECT id FROM t WHERE CASE n" + letters + " ELSE 'z' END IN ('a', 'c', 'z')", 1},
      {"in WHERE, NOT IN", "SELECT id FROM t WHERE CASE n" + letters + " END NOT IN ('a', 'c')", 1},
      {"in ORDER BY", "SELECT id, n FROM t ORDER BY CASE n" + numbers + " END, id", 1},
      {"in an aggregate", "SELECT sum(CASE n" + numbers + " ELSE 1 END), count(CASE n" + letters + " END) FROM t", 2},
      {"in the select list and GROUP BY", "SELECT CASE n" + letters + " ELSE 'z' END AS g, count(*) FROM t GROUP BY "
       "CASE n" + letters + " ELSE 'z' END", 1},
      {"a repeated key whose first result is NULL", "SELECT id, CASE n WHEN 1 THEN NULL WHEN 1 THEN 'b' "
       "WHEN 2 THEN 'c' WHEN 3 THEN 'd' WHEN 4 THEN 'e' ELSE 'z' END FROM t", 1},
      {"quoted names and comments between the arms", "SELECT id, CASE \"n\" /* arms */ WHEN 1 THEN 'a' -- one\n"
       "WHEN 2 THEN 'b' WHEN 3 /* three */ THEN 'c' WHEN 4 THEN 'd' WHEN 5 THEN 'e' END, CASE WHEN t.\"k\" = 1 THEN 1 "
       "WHEN t.\"k\" = 2 THEN 2 WHEN t.\"k\" = 3 THEN 3 WHEN t.\"k\" = 4 THEN 4 WHEN t.\"k\" = 5 THEN 5 END FROM t", 2},
      {"grouped by the tested column, in HAVING", "SELECT n, CASE n" + letters + " END, count(*) FROM t GROUP BY n "
       "HAVING CASE n" + numbers + " ELSE 0 END >= 0", 2},
      {"in an aggregate, grouped by another column", "SELECT k, sum(CASE n" + numbers + " END) FROM t GROUP BY k", 1},
      {"DISTINCT, ordered by the same CASE", "SELECT DISTINCT CASE n" + letters + " END FROM t ORDER BY CASE n" +
       letters + " END", 1},
      {"in a WITH and a join", "WITH m AS (SELECT id, CASE k" + letters + " ELSE 'z' END AS v FROM t) SELECT m.id, "
       "m.v, CASE b.n" + numbers + " END FROM m JOIN t AS b ON b.id = m.id", 2},
      {"DELETE WHERE", "DELETE FROM t WHERE CASE n" + letters + " END IN ('a', 'd')", 1},
      {"UPDATE RETURNING", "UPDATE t SET s = 'x' WHERE id < 10 RETURNING id, CASE n" + letters + " END", 1},
      {"a column without a type, on SQLite ('1' is not 1)", "WITH m AS (SELECT id, s || '' AS v FROM t) SELECT id, "
       "v, CASE v" + letters + " END FROM m", 1, "", "", "", true},
      {"the same CASE over two tables", "SELECT id, CASE n" + letters + " END FROM t UNION ALL SELECT id, CASE n" +
       letters + " END FROM u", 1},
      {"NULL results and an ELSE column, in an aggregate and in GROUP BY",
       "SELECT CASE n WHEN 1 THEN NULL WHEN 2 THEN 20 WHEN 3 THEN 30 WHEN 4 THEN 40 WHEN 5 THEN 50 ELSE k END AS g, "
       "count(*), sum(CASE n WHEN 1 THEN NULL WHEN 2 THEN 20 WHEN 3 THEN 30 WHEN 4 THEN 40 WHEN 5 THEN 50 ELSE k END) "
       "FROM t GROUP BY CASE n WHEN 1 THEN NULL WHEN 2 THEN 20 WHEN 3 THEN 30 WHEN 4 THEN 40 WHEN 5 THEN 50 ELSE k END",
       1},
      {"in ON CONFLICT DO UPDATE", "INSERT INTO u (id, s, n) VALUES (1000, 'x', 2), (1001, 'y', 7), (5, 'z', 3) "
       "ON CONFLICT (id) DO UPDATE SET s = CASE excluded.n" + letters + " ELSE 'kept' END, n = CASE u.n" + numbers +
       " END", 2},
      // SQLite resolves an output column's name inside expressions too.
      {"an output name in ORDER BY, on SQLite", "SELECT id, n AS m FROM t ORDER BY CASE m" + letters + " END, id", 1,
       "", "", "", true},
      {"an output name in WHERE, on SQLite", "SELECT id, n AS m FROM t WHERE CASE m" + letters + " END = 'a'", 1, "",
       "", "", true},
      {"an output name in GROUP BY, on SQLite", "SELECT n AS m, count(*) FROM t GROUP BY CASE m" + letters + " END",
       1, "", "", "", true},
      {"in a join condition", "SELECT t.id, u.id FROM t JOIN u ON CASE t.n" + numbers + " END = u.n", 1},
      {"in a window's PARTITION BY",
       "SELECT id, sum(k) OVER (PARTITION BY CASE n" + letters + " END ORDER BY id) FROM t", 1},
      {"grouped by its output name", "SELECT CASE n" + letters + " END AS g, count(*) FROM t GROUP BY g", 1},
      {"grouped by its position", "SELECT CASE n" + letters + " END AS g, count(*) FROM t GROUP BY 1", 1},
      {"ordered by its output name", "SELECT CASE n" + letters + " END AS g FROM t ORDER BY g", 1},
      {"UPDATE FROM", "UPDATE u SET s = CASE t.n" + letters + " END FROM t WHERE t.id = u.n", 1},
      {"in a correlated subquery",
       "SELECT id, (SELECT max(CASE b.n" + letters + " END) FROM t AS b WHERE b.k = t.k) FROM t", 1},
      {"in EXISTS, on the outer column",
       "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE CASE t.n" + numbers + " END = u.n)", 1},
      // PostgreSQL types a CASE of quoted results text, and refuses these two as written.
      {"string results against a date column", "SELECT id, d FROM t WHERE d < CASE n WHEN 1 THEN '2024-01-03' "
       "WHEN 2 THEN '2024-01-05' WHEN 3 THEN '2023-12-31' WHEN 4 THEN '2024-01-04' WHEN 5 THEN '2024-02-01' END", 1, "",
       "", "", true},
      {"string results into an integer column", "INSERT INTO u (id, s, n) SELECT id, s, CASE k WHEN 1 THEN '10' "
       "WHEN 2 THEN '020' WHEN 3 THEN ' 30' WHEN 4 THEN '4.0' WHEN 5 THEN 'five' END FROM t", 1, "", "", "", true},
      {"UPDATE SET", "UPDATE t SET n = CASE k" + numbers + " ELSE n END, c = CASE k" + letters + " END WHERE id > 3",
       2},
      {"UPDATE SET a numeric column to decimals", "UPDATE t SET x = CASE n WHEN 1 THEN 1.5 WHEN 2 THEN -0.125 "
       "WHEN 3 THEN 3 WHEN 4 THEN 1e2 WHEN 5 THEN NULL ELSE x END", 1, "", "", "without a dialect"},
      {"INSERT SELECT", "INSERT INTO u (id, s, n) SELECT id, CASE n" + letters + " END, CASE k" + numbers +
       " END FROM t WHERE id < 20", 2},
      {"quoted keys", "SELECT id, CASE n WHEN '1' THEN 'a' WHEN '2' THEN 'b' WHEN '3' THEN 'c' WHEN '4' THEN 'd' "
       "WHEN '5' THEN 'e' END FROM t", 0, "quoted literal"},
      {"decimal keys", "SELECT id, CASE x WHEN 1.0 THEN 'a' WHEN 2 THEN 'b' WHEN 0.5 THEN 'c' WHEN 4 THEN 'd' "
       "WHEN 5 THEN 'e' END FROM t", 0, "a point or an exponent"},
      {"keys past 64 bits", "SELECT id, CASE k WHEN 99999999999999999999 THEN 'a' WHEN 2 THEN 'b' WHEN 3 THEN 'c' "
       "WHEN 4 THEN 'd' WHEN 5 THEN 'e' END FROM t", 0, "beyond 64 bits"},
      {"an expression tested", "SELECT id, CASE n + 0" + letters + " END FROM t", 0, "does not test a plain column"},
      {"searched over two columns", "SELECT id, CASE WHEN n = 1 THEN 1 WHEN k = 2 THEN 2 WHEN n = 3 THEN 3 "
       "WHEN n = 4 THEN 4 WHEN n = 5 THEN 5 END FROM t", 0, "one plain column"},
      {"searched with another comparison", "SELECT id, CASE WHEN n = 1 THEN 1 WHEN n > 2 THEN 2 WHEN n = 3 THEN 3 "
       "WHEN n = 4 THEN 4 WHEN n = 5 THEN 5 END FROM t", 0, "one plain column"},
      {"a result that is a column", "SELECT id, CASE n WHEN 1 THEN k WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 "
       "WHEN 5 THEN 5 END FROM t", 0, "not a plain literal"},
      {"strings and numbers", "SELECT id, CASE n WHEN 1 THEN '10' WHEN 2 THEN 20 WHEN 3 THEN '30' WHEN 4 THEN 40 "
       "WHEN 5 THEN 50 END FROM t", 1, "", kMixes},
      {"string results, ELSE column", "SELECT id, CASE n" + letters + " ELSE s END FROM t", 1, "", kElseColumn},
      {"all results NULL", "SELECT id, CASE n WHEN 1 THEN NULL WHEN 2 THEN NULL WHEN 3 THEN NULL WHEN 4 THEN NULL "
       "WHEN 5 THEN NULL END FROM t", 1, "", "all NULL"},
      {"a result that is a CASE", "SELECT id, CASE k WHEN 1 THEN CASE n" + letters + " END WHEN 2 THEN 'b' "
       "WHEN 3 THEN 'c' WHEN 4 THEN 'd' WHEN 5 THEN 'e' END FROM t", 1, "nested_case_to_temp_table takes"},
      {.name = "both rules: the outer CASE kept, its inner CASE taken",
       .sql = "SELECT id, CASE k WHEN 1 THEN CASE n" + letters + " END WHEN 2 THEN 'b' ELSE lower(s) END FROM t",
       .applied = 1,
       .skipped = "the ELSE is neither",
       .both_rules = true},
  };
  check_case_rule(GetParam(), "case_to_temp_table", table, 60);
}

// Covers a CASE whose arms hold further CASEs on a second column, looked up by both keys at once.
TEST_P(Differential, NestedCaseToTempTable) {
  // k (0 to 16) picks the arm, n (0 to 8, or NULL) the inner arm.
  const std::string inner_ab = "CASE n WHEN 1 THEN 'a' WHEN 2 THEN 'b' END";
  // Used in the select list and again in GROUP BY, where both copies must remain the same
  // expression after the rewrite, or the grouped query would no longer be valid on PostgreSQL.
  const std::string grouped = "CASE k WHEN 1 THEN " + inner_ab +
                              " WHEN 2 THEN CASE n WHEN 1 THEN 'c' WHEN 3 THEN 'd' END WHEN 3 THEN 'e' ELSE 'z' END";
  // The threshold counts the outer arms plus the largest inner CASE: 2 + 2 = 4 stays below 5,
  // while 3 + 2 = 5 reaches it. Once an outer key matches, its arm decides alone. In the case of
  // repeated outer keys, k = 1 and n = 3 find no inner arm and no inner ELSE, so the result is
  // NULL and neither the later arm's 'lost' nor the outer 'else'.
  const std::vector<CaseRuleCase> table = {
      {"under the threshold: a row meets at most 2 outer and 2 inner arms",
       "SELECT id, CASE k WHEN 1 THEN " + inner_ab + " WHEN 2 THEN 'c' END FROM t", 0},
      {"at the threshold, simple at both levels, no ELSE",
       "SELECT id, CASE k WHEN 1 THEN " + inner_ab + " WHEN 2 THEN CASE n WHEN 1 THEN 'c' WHEN 3 THEN 'd' END "
       "WHEN 3 THEN 'e' END FROM t", 1},
      {"searched outside, simple inside, inner ELSEs present and absent",
       "SELECT id, CASE WHEN k = 1 THEN CASE n WHEN 1 THEN 10 WHEN 2 THEN 20 ELSE 19 END WHEN k = 2 THEN "
       "CASE n WHEN 1 THEN 30 WHEN 3 THEN 40 END WHEN k = 4 THEN 50 END FROM t", 1},
      {"simple outside, searched inside, outer ELSE literal",
       "SELECT id, CASE k WHEN 1 THEN CASE WHEN n = 1 THEN 'a' WHEN n = 2 THEN 'b' ELSE 'x' END WHEN 2 THEN "
       "CASE WHEN n = 1 THEN 'c' WHEN n = 3 THEN 'd' END WHEN 3 THEN 'e' ELSE 'other' END FROM t", 1},
      {"searched at both levels, qualified columns, outer ELSE column",
       "SELECT id, CASE WHEN t.k = 1 THEN CASE WHEN t.n = 1 THEN 1 WHEN t.n = 2 THEN 2 END WHEN t.k = 2 THEN "
       "CASE WHEN t.n = 1 THEN 3 WHEN t.n = 4 THEN 4 ELSE -4 END WHEN t.k = 5 THEN 5 ELSE t.k END FROM t", 1},
      {"literal results between inner CASEs, outer ELSE NULL",
       "SELECT id, CASE k WHEN 0 THEN 'zero' WHEN 1 THEN " + inner_ab + " WHEN 2 THEN 'two' WHEN 3 THEN "
       "CASE n WHEN 3 THEN 'c' ELSE 'not three' END WHEN 4 THEN 'four' ELSE NULL END FROM t", 1},
      {"repeated outer keys: the first arm wins whole",
       "SELECT id, CASE k WHEN 1 THEN " + inner_ab + " WHEN 2 THEN 'two' WHEN 1 THEN CASE n WHEN 3 THEN 'lost' "
       "ELSE 'lost too' END WHEN 2 THEN CASE n WHEN 1 THEN 'lost' END WHEN +01 THEN 'lost' ELSE 'else' END FROM t", 1},
      {"repeated inner keys: the first wins",
       "SELECT id, CASE k WHEN 1 THEN CASE n WHEN 1 THEN 'a' WHEN 01 THEN 'lost' WHEN 2 THEN 'b' WHEN 1 THEN 'lost' "
       "END WHEN 2 THEN CASE n WHEN 2 THEN 'c' WHEN +2 THEN 'lost' ELSE 'd' END END FROM t", 1},
      {"NULL keys at both levels", "SELECT id, CASE k WHEN NULL THEN CASE n WHEN 1 THEN 'lost' END WHEN 1 THEN "
       "CASE n WHEN NULL THEN 'lost' WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'x' END WHEN 2 THEN 'c' ELSE 'else' END "
       "FROM t", 1},
      {"NULL results beside ELSEs at both levels",
       "SELECT id, CASE k WHEN 1 THEN CASE n WHEN 1 THEN NULL WHEN 2 THEN 'b' ELSE 'x' END WHEN 2 THEN "
       "CASE n WHEN 1 THEN 'c' WHEN 2 THEN NULL END WHEN 3 THEN NULL WHEN 4 THEN 'd' ELSE 'else' END FROM t", 1},
      {"strings with quotes and non-ASCII text",
       "SELECT id, CASE k WHEN 1 THEN CASE n WHEN 1 THEN 'O''Brien' WHEN 2 THEN '日本' ELSE '😀' END WHEN 2 THEN "
       "CASE n WHEN 1 THEN 'back\\slash' WHEN 3 THEN '' END WHEN 3 THEN 'it''s' END FROM t", 1},
      {"integer and decimal results", "SELECT id, CASE k WHEN 1 THEN CASE n WHEN 1 THEN 1 WHEN 2 THEN -2 END "
       "WHEN 2 THEN CASE n WHEN 1 THEN 2.5 WHEN 3 THEN 3 END WHEN 3 THEN 4 ELSE 0 END FROM t", 1, "", "",
       "without a dialect"},
      {"the inner CASE on the outer column", "SELECT id, CASE n WHEN 1 THEN CASE n WHEN 1 THEN 'a' WHEN 2 THEN 'lost' "
       "END WHEN 2 THEN CASE n WHEN 1 THEN 'lost' ELSE 'b' END WHEN 3 THEN 'c' WHEN 4 THEN 'd' END FROM t", 1},
      {"in WHERE and in an UPDATE",
       "UPDATE t SET s = 'hit' WHERE CASE k WHEN 1 THEN CASE n WHEN 1 THEN 1 WHEN 2 THEN 2 END WHEN 2 THEN "
       "CASE n WHEN 1 THEN 3 WHEN 2 THEN 6 ELSE 4 END WHEN 3 THEN 5 ELSE 0 END > 1", 1},
      {"in the select list and GROUP BY", "SELECT " + grouped + " AS g, count(*) FROM t GROUP BY " + grouped, 1},
      {"an outer column with NULLs", "SELECT id, CASE n WHEN 1 THEN CASE k WHEN 1 THEN 'a' WHEN 8 THEN 'b' END "
       "WHEN 2 THEN CASE k WHEN 14 THEN 'c' ELSE 'd' END WHEN 3 THEN 'e' WHEN 4 THEN 'f' ELSE 'else' END FROM t", 1},
      {"inner CASEs on a text column, on SQLite ('01' is not 1)", "SELECT id, s, CASE k WHEN 1 THEN CASE s WHEN 1 "
       "THEN 'a' WHEN 2 THEN 'b' END WHEN 12 THEN CASE s WHEN 1 THEN 'c' ELSE 'd' END WHEN 10 THEN 'e' WHEN 5 THEN "
       "CASE s WHEN 0 THEN 'f' END ELSE 'else' END FROM t", 1, "", "", "", true},
      {"inner CASEs on different columns", "SELECT id, CASE k WHEN 1 THEN " + inner_ab + " WHEN 2 THEN CASE id "
       "WHEN 1 THEN 'c' WHEN 3 THEN 'd' END WHEN 3 THEN 'e' END FROM t", 0, "do not all test the same column"},
      {"three levels", "SELECT id, CASE k WHEN 1 THEN CASE n WHEN 1 THEN CASE id WHEN 1 THEN 'a' END WHEN 2 THEN 'b' "
       "WHEN 3 THEN 'c' END WHEN 2 THEN 'd' WHEN 3 THEN 'e' END FROM t", 0, "more than two levels"},
      {"an inner ELSE column", "SELECT id, CASE k WHEN 1 THEN CASE n WHEN 1 THEN 1 WHEN 2 THEN 2 ELSE n END "
       "WHEN 2 THEN CASE n WHEN 1 THEN 3 WHEN 3 THEN 4 END WHEN 3 THEN 5 END FROM t", 0, "ELSE is a column"},
      {"an inner result that is a column", "SELECT id, CASE k WHEN 1 THEN CASE n WHEN 1 THEN k WHEN 2 THEN 2 END "
       "WHEN 2 THEN CASE n WHEN 1 THEN 3 WHEN 3 THEN 4 END WHEN 3 THEN 5 END FROM t", 0, "not a plain literal"},
      {"strings and numbers", "SELECT id, CASE k WHEN 1 THEN CASE n WHEN 1 THEN '1' WHEN 2 THEN 2 END WHEN 2 THEN "
       "CASE n WHEN 1 THEN 3 WHEN 3 THEN 4 END WHEN 3 THEN 5 END FROM t", 1, "", "mix strings and numbers"},
      {.name = "both rules: a nested CASE taken whole beside a flat one",
       .sql = "SELECT id, " + grouped + ", CASE n WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 "
              "WHEN 5 THEN 5 END FROM t",
       .applied = 2,
       .both_rules = true},
  };
  check_case_rule(GetParam(), "nested_case_to_temp_table", table, 60);
}

// Runs every TEST_P once for each entry of kTargets and ends its name with the target's, as in
// Engines/Differential.InLists/GenericOnSqlite, so that one engine can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Engines, Differential, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quillet::differential
