/*
 * Copies the parsed arguments into the settings of a rewrite, turning the disable flags into
 * enable switches and an empty rule list into an absent one.
 */
#include "commands/rewrite_settings.h"

namespace quillet {

RewriteSettings prepare_rewrite(const RewriteCliArgs& args) {
  RewriteSettings settings;
  settings.file = args.file;
  settings.server_url = args.server_url;
  settings.api_key = args.api_key;
  settings.workspace = args.workspace;
  settings.format = args.format;
  settings.dialect = args.dialect;
  settings.min_in_list_items = args.min_in_list_items;
  settings.insert_chunk_size = args.insert_chunk_size;
  settings.max_insert_sql_bytes = args.max_insert_sql_bytes;
  // These two rewrites are on by default, so their flags are negated; the case rewrites below are
  // off by default and copied directly.
  settings.enable_in_list_to_temp_table = !args.disable_in_list_rewrite;
  settings.enable_insert_values_split = !args.disable_insert_split;
  settings.enable_case_to_temp_table = args.enable_case_rewrite;
  settings.enable_nested_case_to_temp_table = args.enable_nested_case_rewrite;
  if (!args.rules.empty()) settings.rules = args.rules;
  return settings;
}

}  // namespace quillet
