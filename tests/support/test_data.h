// Conformance data kept in the repository under tests/data/. A file that is missing or cannot be
// read is a failure that names its path, never a crash and never a skip.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillet::testing {

inline std::filesystem::path test_data_path(std::string_view relative) {
  return std::filesystem::path(QUILLET_TESTDATA_DIR) / relative;
}

// The whole file as bytes, or why it could not be read.
inline std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(text).str();
}

inline std::expected<std::string, std::string> read_test_data(std::string_view relative) {
  return read_file_bytes(test_data_path(relative));
}

// The files of a data folder in name order, or why it could not be listed.
inline std::expected<std::vector<std::filesystem::path>, std::string> list_test_data(std::string_view relative) {
  const auto dir = test_data_path(relative);
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
  if (files.empty()) return std::unexpected("no files in " + dir.string());
  std::sort(files.begin(), files.end());
  return files;
}

// The lines of a text file, split on line feeds only (some index files hold U+0085 in a column).
inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace quillet::testing
