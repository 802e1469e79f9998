/*
 * Picks the configuration file path from environment variables, trying them from the most specific
 * to the most general. Only the text is put together: no file or directory is looked up or
 * created.
 */
#include "config/config_path.h"

#include <string>

namespace quillet {
namespace {

// Values are used as given: no trimming, no normalisation, just no doubled separator.
std::string join(std::string base, std::string_view name) {
  // Both "/x" and "/x/" lead to "/x/quillet/config.json".
  if (!base.ends_with('/')) base += '/';
  base += name;
  return base;
}

}  // namespace

Outcome<std::filesystem::path> resolve_config_path(const Environment& env) {
  // This variable names the file itself, so nothing is appended; the ones below name directories.
  if (auto path = usable_variable(env, "QUILLET_CONFIG_PATH")) return std::filesystem::path(*path);
  if (auto dir = usable_variable(env, "XDG_CONFIG_HOME")) return std::filesystem::path(join(*dir, "quillet/config.json"));
  if (auto home = usable_variable(env, "HOME")) return std::filesystem::path(join(*home, ".config/quillet/config.json"));
  if (auto dir = usable_variable(env, "APPDATA")) return std::filesystem::path(join(*dir, "quillet/config.json"));
  return fail("could not resolve a config path; set QUILLET_CONFIG_PATH");
}

}  // namespace quillet
