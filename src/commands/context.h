#pragma once

#include <filesystem>

#include "config/stored_config.h"
#include "system/environment.h"

namespace boost::asio {
class io_context;
}

namespace quillet {

// Everything a command may need besides its own arguments.
struct CommandContext {
  boost::asio::io_context& io;
  const Environment& env;
  const std::filesystem::path& config_path;
  const StoredConfig& config;
};

}  // namespace quillet
