/*
 * Supplies variable lookups as callables, from the process or from a map, and filters their values
 * for callers that need usable text.
 */
#include "system/environment.h"

#include <cstdlib>

#include "text/unicode.h"

namespace quillet {

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Environment fixed_environment(std::map<std::string, std::string, std::less<>> variables) {
  // The closure owns the map, so the lookup outlives this call.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> usable_variable(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value) || is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace quillet
