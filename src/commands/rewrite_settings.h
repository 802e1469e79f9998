#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace quillet {

// The rewrite command as prepared from its arguments, before any file is read.
struct RewriteSettings {
  std::optional<std::filesystem::path> file;
  std::optional<std::string> server_url;
  std::optional<std::string> api_key;
  std::optional<std::string> workspace;
  OutputFormat format = OutputFormat::Json;
  std::optional<Dialect> dialect;
  uint64_t min_in_list_items = 1000;
  uint64_t insert_chunk_size = 1000;
  uint64_t max_insert_sql_bytes = 0;
  bool enable_in_list_to_temp_table = true;
  bool enable_insert_values_split = true;
  bool enable_case_to_temp_table = false;
  bool enable_nested_case_to_temp_table = false;
  std::optional<std::vector<Rule>> rules;  // absent when no rule was named

  bool operator==(const RewriteSettings&) const = default;
};

// The disable flags of the case rewrites change nothing: those rewrites are off unless enabled.
RewriteSettings prepare_rewrite(const RewriteCliArgs& args);

}  // namespace quillet
