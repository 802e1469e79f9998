/*
 * Gives each test a private directory under the system's temporary directory, with small helpers
 * to write, read and inspect files in it. SetUp creates the directory and keeps its path in
 * `dir_`, which the tests build their paths on.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillet {

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so it needs a writable string, which afterwards holds
    // the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // Tests may take permissions away; give them back so everything can be removed.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_, ignored))
      if (entry.is_directory(ignored)) ::chmod(entry.path().c_str(), 0700);
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_, ignored);
  }

  static void write(const std::filesystem::path& path, std::string_view text) {
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type bits: 0100600 becomes 0600.
    return info.st_mode & 07777;
  }

  static bool running_as_root() { return ::geteuid() == 0; }

  std::filesystem::path dir_;
};

}  // namespace quillet
