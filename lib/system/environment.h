#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Reads one environment variable, as raw bytes; nothing when it is unset.
// Logic that consults the environment takes one of these, so tests can hand in a map.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment, read afresh at every call.
Environment process_environment();

// A fixed environment for tests.
Environment fixed_environment(std::map<std::string, std::string, std::less<>> variables);

// The variable's value when it is set, valid UTF-8 and not blank.
std::optional<std::string> usable_variable(const Environment& env, std::string_view name);

}  // namespace quillet
