/*
 * Checks the value parsers through tables of accepted and refused inputs. The refusal tests
 * compare the full message where a parser gives one, so changing the wording in values.cc breaks
 * them. Loops stop at the first wrong outcome, because reading the value or the error of the other
 * state would be invalid.
 */
#include "cli/values.h"

#include <gtest/gtest.h>

namespace quillet::cli {
namespace {

TEST(ParseU64, AcceptsDigitsWithOptionalPlus) {
  // Covers both ends of the range, the optional plus, and leading zeros, which do not switch to
  // octal.
  const std::pair<std::string_view, uint64_t> cases[] = {
      {"0", 0},
      {"1000", 1000},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse_u64(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(*value, expected) << text;
  }
}

TEST(ParseU64, RefusesWithTheUsualReasons) {
  // Each input fails for one reason. A minus sign is never stripped, so even "-0" is a bad digit,
  // and only one plus is removed, so the second one in "++5" is refused. Spaces and underscores
  // are not skipped either.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-5", "invalid digit found in string"},
      {"-0", "invalid digit found in string"},
      {"5k", "invalid digit found in string"},
      {" 5", "invalid digit found in string"},
      {"5 ", "invalid digit found in string"},
      {"++5", "invalid digit found in string"},
      {"1_000", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"99999999999999999999999", "number too large to fit in target type"},
      // The bad digit comes after the overflow, so the overflow is what is reported.
      {"184467440737095516160x", "number too large to fit in target type"},
      {"1844674407370955161x", "invalid digit found in string"},
  };
  // The two numbers that end in x differ in where they stop: the first overflows at its twentieth
  // digit and never reaches the x, while the nineteen digits of the second fit, so the x is what
  // fails.
  for (const auto& [text, reason] : cases) {
    auto value = parse_u64(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), reason) << text;
  }
}

TEST(ParseOutputFormat, MatchesExactly) {
  EXPECT_EQ(parse_output_format("json"), OutputFormat::Json);
  EXPECT_EQ(parse_output_format("sql-script"), OutputFormat::SqlScript);
  // The unlisted spelling parses to the same format as the listed one.
  EXPECT_EQ(parse_output_format("sql_script"), OutputFormat::SqlScript);
  // Unlike dialects, formats are compared without folding, so a change of case is enough to be
  // refused, as is a leading space.
  for (std::string_view refused : {"JSON", "Json", "sql script", "sqlscript", "", " json"}) {
    EXPECT_EQ(parse_output_format(refused), std::nullopt) << refused;
  }
}

TEST(ParseDialect, FoldsAsciiLettersOnly) {
  // Mixed case is accepted for each dialect, and both postgres spellings lead to the same value.
  const std::pair<std::string_view, Dialect> accepted[] = {
      {"sqlite", Dialect::Sqlite},         {"SQLite", Dialect::Sqlite},
      {"postgres", Dialect::Postgres},     {"PostgreSQL", Dialect::Postgres},
      {"POSTGRESQL", Dialect::Postgres},   {"clickhouse", Dialect::ClickHouse},
      {"CLICKHOUSE", Dialect::ClickHouse}, {"ClickHouse", Dialect::ClickHouse},
  };
  for (const auto& [text, dialect] : accepted) {
    auto value = parse_dialect(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(*value, dialect) << text;
  }
  // "\xc5\xbf" is LATIN SMALL LETTER LONG S, and U+212A KELVIN SIGN folds to "k" in Unicode:
  // neither may match, since only A-Z fold.
  for (std::string_view refused : {"mysql", "click_house", "", "postgre", "sqlite ", "\xc5\xbfqlite",
                                   "clic\xe2\x84\xaahouse"}) {
    auto value = parse_dialect(refused);
    ASSERT_FALSE(value.has_value()) << refused;
    EXPECT_EQ(value.error(), "unsupported dialect: " + std::string(refused));
  }
}

TEST(ParseRule, MatchesExactly) {
  // These names are what users type, so renaming a rule shows up here as a failure.
  const std::pair<std::string_view, Rule> accepted[] = {
      {"dense_integer_in_list_compression", Rule::DenseIntegerInListCompression},
      {"in_list_to_any_array", Rule::InListToAnyArray},
      {"in_list_to_temp_table", Rule::InListToTempTable},
      {"insert_values_split", Rule::InsertValuesSplit},
      {"case_to_temp_table", Rule::CaseToTempTable},
      {"nested_case_to_temp_table", Rule::NestedCaseToTempTable},
  };
  for (const auto& [text, rule] : accepted) {
    auto value = parse_rule(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(*value, rule);
  }
  // Neither case nor dashes are adjusted, and a comma-separated pair is treated as one unknown
  // name rather than split.
  for (std::string_view refused : {"Case_To_Temp_Table", "case-to-temp-table", "a,b", ""}) {
    auto value = parse_rule(refused);
    ASSERT_FALSE(value.has_value()) << refused;
    EXPECT_EQ(value.error(), "unknown rule '" + std::string(refused) + "'");
  }
}

}  // namespace
}  // namespace quillet::cli
