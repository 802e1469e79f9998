// Conformance data kept in the repository under tests/data/. A file that is missing or cannot be
// read is a failure that names its path, never a crash and never a skip.
#pragma once

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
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

struct IndexEntry {
  int pointer;
  char32_t code_point;
};

// The entries of a WHATWG encoding index, `whatwg-encoding/index-<name>.txt`: lines
// "pointer<TAB>0xCODE<TAB>glyph (NAME)" and '#' comments. Lines are split on line feeds only: the
// glyph column of some tables holds U+0085, which other splitters take for a line break.
inline std::expected<std::vector<IndexEntry>, std::string> read_encoding_index(std::string_view name) {
  const std::string relative = "whatwg-encoding/index-" + std::string(name) + ".txt";
  const auto text = read_test_data(relative);
  if (!text) return std::unexpected(text.error());
  std::vector<IndexEntry> entries;
  std::string_view rest = *text;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    while (line.front() == ' ') line.remove_prefix(1);
    IndexEntry entry{};
    uint32_t code_point = 0;
    const char* const last = line.data() + line.size();
    auto pointer = std::from_chars(line.data(), last, entry.pointer);
    if (pointer.ec != std::errc() || last - pointer.ptr < 3 || std::string_view(pointer.ptr, 3) != "\t0x" ||
        std::from_chars(pointer.ptr + 3, last, code_point, 16).ec != std::errc()) {
      return std::unexpected(test_data_path(relative).string() + ":" + std::to_string(line_number) +
                             ": not an index line");
    }
    entry.code_point = static_cast<char32_t>(code_point);
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace quillet::testing
