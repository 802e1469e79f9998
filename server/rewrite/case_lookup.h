#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rewrite/edits.h"
#include "rewrite/position.h"
#include "rewrite/result.h"
#include "rewrite/script.h"
#include "rewrite/statement_pass.h"
#include "rewrite/temp_names.h"

namespace quillet::rewrite {

// The two rules that turn a long CASE into a lookup in a temporary table.
struct CaseRules {
  bool flat = false;    // case_to_temp_table
  bool nested = false;  // nested_case_to_temp_table
};

// What the CASE rules make of one statement: the tables created and filled before it and
// dropped after it, and where its text changes.
struct CaseLookups {
  std::vector<Statement> setup;
  std::vector<Statement> cleanup;
  std::vector<TextEdit> edits;  // in the order of the text, none inside another
  bool over_limit = false;      // the tables' statements would not fit in the room given
};

class StatementCases;

// Finds the CASE expressions of at least min_in_list_items arms that map a plain column's
// integer values to literals (and, for the nested rule, CASEs whose results are such CASEs on a
// second column) and rewrites each as a lookup; the others of that size are reported in
// out.skipped with the reason. Reads each token of the statement as the pass sends it.
class CaseLookup : public PassConsumer {
 public:
  CaseLookup(std::string_view sql, const Options& options, CaseRules rules,
             const std::unordered_set<std::string>& reserved, TempNames& names, Locator& locator);
  ~CaseLookup() override;

  Subscription subscription() const override { return {.tokens = true}; }
  void statement_begin(const Token& first, bool second_reading) override;
  void token(const Token& token) override;

  // The lookups of the statement read last, its reports in out.
  CaseLookups take(uint64_t room, Result& out);

 private:
  std::string_view sql_;
  const Options& options_;
  CaseRules rules_;
  bool names_clash_ = false;
  TempNames& names_;
  Locator& locator_;
  std::unique_ptr<StatementCases> cases_;
};

}  // namespace quillet::rewrite
