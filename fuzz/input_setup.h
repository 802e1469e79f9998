// How the fuzz target reads an input: its first bytes choose the dialect, the rules and small
// settings (see README.md), the rest is the SQL. Shared with the test that replays the corpus
// against recorded outputs (tests/rewrite_golden), so that both read an input alike.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rewrite/result.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite::fuzz {

// The rules under test, with the switch that turns each on when no list of rules is given
// (nullptr for a rule that runs only when named). Adding a rule here is all it takes to fuzz it.
struct FuzzedRule {
  Rule rule;
  bool Options::*switch_on;
};
constexpr std::array kFuzzedRules = {
    FuzzedRule{Rule::InListToTempTable, &Options::in_list_to_temp_table},
    FuzzedRule{Rule::InsertValuesSplit, &Options::insert_values_split},
    FuzzedRule{Rule::DenseIntegerInListCompression, nullptr},
    FuzzedRule{Rule::InListToAnyArray, nullptr},
    FuzzedRule{Rule::CaseToTempTable, &Options::case_to_temp_table},
    FuzzedRule{Rule::NestedCaseToTempTable, &Options::nested_case_to_temp_table},
};
static_assert(kFuzzedRules.size() <= 8, "the rule mask is one byte");

constexpr size_t kHeaderBytes = 3;

// The service allows 8 bytes out per byte in, and at least a fixed amount; a small floor here
// lets the fuzzer reach the limit.
constexpr uint64_t kOutputPerByte = 8;
constexpr uint64_t kOutputFloor = 512;

struct Setup {
  Options options;
  std::vector<std::string_view> requested;  // rules that may apply
};

// Byte 0: bits 0-1 the dialect (none, sqlite, postgres, clickhouse); bit 2 set names the rules
// in `rules`, clear sets the switches; bit 3 adds a duplicate and an unknown name to `rules`;
// bit 4 lifts clickhouse_items_per_range, which no short input reaches otherwise.
// Byte 1: one bit per entry of kFuzzedRules. Byte 2: bits 0-1 min_in_list_items (0 to 3),
// bits 2-3 insert_chunk_size (0 to 3), bits 4-5 max_insert_sql_bytes, bits 6-7
// postgres_temp_table_min_items.
inline Setup read_setup(const uint8_t* header, size_t sql_size) {
  Setup setup;
  Options& options = setup.options;
  options.dialect = static_cast<Dialect>(header[0] & 3);
  const bool named = (header[0] & 4) != 0;
  const bool extra_names = (header[0] & 8) != 0;
  if ((header[0] & 16) != 0) options.clickhouse_items_per_range = 0;
  if (named) options.rules.emplace();
  for (const auto& fuzzed : kFuzzedRules) {
    if (fuzzed.switch_on != nullptr) options.*fuzzed.switch_on = false;
  }
  for (size_t i = 0; i < kFuzzedRules.size(); ++i) {
    if ((header[1] >> i & 1) == 0) continue;
    const auto name = rule_name(kFuzzedRules[i].rule);
    if (named) {
      options.rules->emplace_back(name);
    } else if (kFuzzedRules[i].switch_on != nullptr) {
      options.*kFuzzedRules[i].switch_on = true;
    } else {
      continue;
    }
    setup.requested.push_back(name);
  }
  if (named && extra_names) {
    if (!options.rules->empty()) options.rules->push_back(options.rules->front());
    options.rules->emplace_back("no_such_rule");
  }
  const uint8_t settings = header[2];
  constexpr std::array<uint64_t, 4> kInsertBytes = {0, 24, 64, 200};
  constexpr std::array<uint64_t, 4> kPostgresFloor = {0, 1, 3, 250000};
  options.min_in_list_items = settings & 3;
  options.insert_chunk_size = settings >> 2 & 3;
  options.max_insert_sql_bytes = kInsertBytes[settings >> 4 & 3];
  options.postgres_temp_table_min_items = kPostgresFloor[settings >> 6 & 3];
  // The floor of arms, like the list threshold, is what no short input would reach otherwise.
  options.case_lookup_min_arms = 0;
  options.max_output_bytes = std::max(kOutputFloor, kOutputPerByte * sql_size);
  return setup;
}

// The input's SQL, past the setting bytes; the input must hold at least kHeaderBytes.
inline std::string_view sql_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data) + kHeaderBytes, size - kHeaderBytes};
}

}  // namespace quillet::rewrite::fuzz
