#pragma once

#include <filesystem>

#include "error/error.h"
#include "system/environment.h"

namespace quillet {

// Where this run keeps its configuration file: QUILLET_CONFIG_PATH itself, else
// XDG_CONFIG_HOME/quillet/config.json, else HOME/.config/quillet/config.json, else
// APPDATA/quillet/config.json, taking the first variable that is set, valid UTF-8 and not blank.
Outcome<std::filesystem::path> resolve_config_path(const Environment& env);

}  // namespace quillet
