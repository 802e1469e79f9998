#pragma once

// `quillet rewrite`: reads the SQL, sends it with the rewrite settings, prints the service's
// answer as JSON or as the SQL script.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "commands/context.h"
#include "error/error.h"

namespace quillet {

// The rewrite command as prepared from its arguments, before any file is read: the arguments as
// given, and the rule switches the request sends for them.
struct RewriteSettings {
  RewriteCliArgs given;
  bool enable_in_list_to_temp_table = true;
  bool enable_insert_values_split = true;
  bool enable_case_to_temp_table = false;
  bool enable_nested_case_to_temp_table = false;
  std::optional<std::vector<Rule>> rules;  // absent when no rule was named

  bool operator==(const RewriteSettings&) const = default;
};

std::string_view wire_name(Dialect dialect);
// The value of the rewrite endpoint's "format" query parameter.
std::string_view query_value(OutputFormat format);

// The compact JSON body of the rewrite request, members in their fixed order.
std::string rewrite_request_body(std::string_view sql, const RewriteSettings& settings);

// The SQL to rewrite: the whole file when one is named (standard input untouched, an empty file
// allowed), else all of standard input, which must not be blank. Must be UTF-8; kept exactly as read.
Outcome<std::string> read_sql_input(const std::optional<std::filesystem::path>& file);

Status run_rewrite(const RewriteSettings& settings, const CommandContext& context);

}  // namespace quillet
