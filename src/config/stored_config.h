#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error/error.h"

namespace quillet {

// The settings kept between runs. Values are held exactly as read.
struct StoredConfig {
  std::optional<std::string> server_url;
  std::optional<std::string> api_key;

  bool empty() const { return !server_url && !api_key; }
  bool operator==(const StoredConfig&) const = default;
};

// A missing file, one whose metadata cannot be read, and a blank one all load as the empty
// configuration. Unknown members are skipped and null members count as absent.
Outcome<StoredConfig> load_stored_config(const std::filesystem::path& path);

// The file's text: "{", one line per present field, "}", with no final line feed.
std::string render_stored_config(const StoredConfig& config);

// Writes the configuration, owner-only, replacing the old file in one step so that a failed
// save leaves it as it was. The empty configuration removes the file instead.
Status save_stored_config(const std::filesystem::path& path, const StoredConfig& config);

}  // namespace quillet
