/*
 * Turns command-line text into numbers, output formats, dialects and rules, and turns output
 * formats back into their names. Output formats use one table for both directions, dialects have a
 * table of their own, and rules are looked up through find_rule.
 */
#include "cli/values.h"

#include <array>
#include <utility>

namespace quillet::cli {

std::expected<uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // A lone "+" is kept so that the loop refuses it as an invalid digit; stripping it would leave
  // no digits and return 0.
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  uint64_t value = 0;
  // A bad digit is reported before an overflow at the same position, as the usual parsers do.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // Either step can overflow. For 18446744073709551616 the multiplication still fits, giving
    // 18446744073709551610, and adding the last 6 passes the maximum, which ends in 615.
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return value;
}

namespace {

struct FormatName {
  std::string_view name;
  OutputFormat format;
  bool listed;  // shown in help and errors; the other spelling is accepted quietly
};

// Keep one listed row per format: output_format_name returns the first listed match, and
// output_format_names repeats every listed row.
constexpr std::array<FormatName, 3> kFormatNames = {{
    {"json", OutputFormat::Json, true},
    {"sql-script", OutputFormat::SqlScript, true},
    {"sql_script", OutputFormat::SqlScript, false},
}};

}  // namespace

std::optional<OutputFormat> parse_output_format(std::string_view text) {
  for (const FormatName& entry : kFormatNames) {
    if (text == entry.name) return entry.format;
  }
  return std::nullopt;
}

std::string_view output_format_name(OutputFormat format) {
  for (const FormatName& entry : kFormatNames) {
    if (entry.listed && entry.format == format) return entry.name;
  }
  // Reached only when a format has no listed row.
  return {};
}

std::vector<std::string> output_format_names() {
  std::vector<std::string> names;
  for (const FormatName& entry : kFormatNames) {
    if (entry.listed) names.emplace_back(entry.name);
  }
  return names;
}

namespace {

// Only `typed` is folded, so `lower` must already be in lower case or it can never match. Bytes
// outside A-Z are compared unchanged.
bool equals_ascii_folded(std::string_view typed, std::string_view lower) {
  if (typed.size() != lower.size()) return false;
  for (size_t i = 0; i < typed.size(); ++i) {
    char c = typed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<Dialect, std::string> parse_dialect(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Dialect>, 4> kNames = {{
      {"sqlite", Dialect::Sqlite},
      {"postgres", Dialect::Postgres},
      {"postgresql", Dialect::Postgres},
      {"clickhouse", Dialect::ClickHouse},
  }};
  for (const auto& [name, dialect] : kNames) {
    if (equals_ascii_folded(text, name)) return dialect;
  }
  // The message quotes the text as typed, before any folding.
  return std::unexpected("unsupported dialect: " + std::string(text));
}

std::expected<Rule, std::string> parse_rule(std::string_view text) {
  if (auto rule = find_rule(text)) return *rule;
  return std::unexpected("unknown rule '" + std::string(text) + "'");
}

}  // namespace quillet::cli
