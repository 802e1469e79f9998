#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rewrite/result.h"

namespace quillet::differential {

enum class Engine { Sqlite, Postgres };

// A generated case whose lists the rewrite decides on: what it did is tallied, not foretold.
inline constexpr size_t kAnyCount = static_cast<size_t>(-1);

// One statement to run as it is and as rewritten, with what the rewrite should report.
struct Case {
  std::string name;  // enough to reproduce it: the generator's seed and the case's number
  std::string sql;
  rewrite::Options options;
  size_t applied = 0;    // entries expected in Result.applied, or kAnyCount
  std::string skipped;   // a phrase expected in one of Result.skipped's reasons, or ""
};

// The tables every case starts from: t (id, k, s, n, x, c, d) with duplicates, NULLs, quotes
// and non-ASCII text, and u (id, s, n) with two rows for INSERTs to land in and collide with.
std::vector<std::string> fixture();
// Queries that read back every table of the fixture.
const std::vector<std::string>& table_dumps();

// Generated cases; the same seed gives the same cases. `dialect` is the one the rewrite is asked
// for, and PostgreSQL's string forms appear only under its own. `engine` keeps each INSERT to
// what the engine accepts (REPLACE and repeated upsert keys on SQLite, DEFAULT on PostgreSQL).
std::vector<Case> in_list_cases(uint32_t seed, rewrite::Dialect dialect, int count);
// Lists of integers, in runs or scattered, with NULLs now and then, under IN and NOT IN, against
// the fixture's integer and numeric columns, for the rules that rewrite a list where it stands.
std::vector<Case> in_place_list_cases(uint32_t seed, rewrite::Dialect dialect, const std::string& rule, int count);
// CASEs on the fixture's columns for one of the CASE rules, around the threshold: keys now and
// then NULL, repeated or of a kind the rule refuses, results of integers, strings, NULL or a mix,
// simple and searched, with and without an ELSE; for the nested rule, inner CASEs among
// literal results, now and then on another column or one level too deep.
std::vector<Case> case_cases(uint32_t seed, rewrite::Dialect dialect, Engine engine, const std::string& rule,
                             int count);
std::vector<Case> insert_cases(uint32_t seed, rewrite::Dialect dialect, Engine engine, int count);

}  // namespace quillet::differential
