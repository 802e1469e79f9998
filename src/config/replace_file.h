#pragma once

#include <filesystem>
#include <string_view>

#include "error/error.h"

namespace quillet {

// Creates `dir` and its missing ancestors, as `mkdir -p` does (0777 less the umask).
Status make_directories(const std::filesystem::path& dir);

// Gives the file at `path` the contents `text` and mode 0600, never leaving it half written:
// the text goes to a new file in the same directory, reaches the disk, and is then renamed over
// the old one. The new file has no name until just before the rename where the file system
// allows; elsewhere it is a named temporary file from the start. Temporary files that earlier,
// interrupted calls left beside the file and that are more than a few minutes old are removed.
// A symbolic link at `path` stays; the file it leads to is the one replaced. On failure the old
// file is untouched and the new one removed.
Status replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quillet
