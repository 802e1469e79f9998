/*
 * Loads, renders and saves the stored settings as a small JSON object. Loading goes from a
 * metadata check through reading, UTF-8 validation and a blank test to the record parser, and
 * stops at the first step that settles the result. Saving renders the text by hand and leaves the
 * replacement of the file to replace_file.
 */
#include "config/stored_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/replace_file.h"
#include "json/record.h"
#include "json/write.h"
#include "system/file_io.h"
#include "text/unicode.h"

namespace quillet {
namespace {

// Built once, on first use. The order of the members counts: a JSON array is read by position, so
// `["u", null]` sets server_url.
const json::RecordType<StoredConfig>& stored_config_type() {
  static const auto type = json::RecordType<StoredConfig>("StoredConfig")
                               .member("server_url", &StoredConfig::server_url)
                               .member("api_key", &StoredConfig::api_key);
  return type;
}

// stat follows symbolic links, so a link that leads nowhere counts as no file.
bool has_metadata(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Outcome<StoredConfig> load_stored_config(const std::filesystem::path& path) {
  if (!has_metadata(path)) return StoredConfig{};
  auto text = read_file(path);
  if (!text) return std::unexpected(Error::os(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(Error::io("InvalidData", "stream did not contain valid UTF-8"));
  // This has to come before the parser, which would reject empty text as well as blanks such as
  // U+00A0 that JSON does not know.
  if (is_blank(*text)) return StoredConfig{};
  auto config = json::read_record(*text, stored_config_type());
  if (!config) return fail("failed to parse config file " + to_utf8_lossy(path.native()) + ": " + config.error().text());
  return *config;
}

std::string render_stored_config(const StoredConfig& config) {
  std::string out = "{";
  bool first = true;
  auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    // The comma goes before a member, not after it, so an absent server_url leaves api_key without
    // a stray one.
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::append_json_string(out, key);
    out += ": ";
    json::append_json_string(out, *value);
  };
  add("server_url", config.server_url);
  add("api_key", config.api_key);
  out += "\n}";
  return out;
}

Status save_stored_config(const std::filesystem::path& path, const StoredConfig& config) {
  if (config.empty()) {
    if (!has_metadata(path)) return {};
    if (::unlink(path.c_str()) != 0) return std::unexpected(Error::os(errno));
    return {};
  }
  // A bare file name has an empty parent and needs no directory made.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = make_directories(parent); !made) return made;
  }
  return replace_file(path, render_stored_config(config));
}

}  // namespace quillet
