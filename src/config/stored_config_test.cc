/*
 * Checks how file contents become a StoredConfig and back into text. The load tests write a file
 * into the scratch directory, load it, and compare either the resulting value or the exact error,
 * since the wording and position of parse errors are part of what is fixed here. Other tests tell
 * apart the states that load as empty from those that are errors. Rendering is tested without the
 * fixture, as it touches no files.
 */
#include "config/stored_config.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "scratch_dir.h"

namespace quillet {
namespace {

using LoadStoredConfig = ScratchDirTest;

// Shortens the tables below; std::nullopt stands for an absent member.
StoredConfig config(std::optional<std::string> server_url, std::optional<std::string> api_key) {
  return StoredConfig{std::move(server_url), std::move(api_key)};
}

TEST_F(LoadStoredConfig, ReadsTheFile) {
  struct Case {
    std::string_view text;
    StoredConfig config;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \n\t ", {}},
      {"\xC2\xA0\xE3\x80\x80", {}},  // blank by Unicode's measure, not JSON's
      {R"({"server_url": "https://q.example", "api_key": "k1"})", config("https://q.example", "k1")},
      {"{\n  \"server_url\": \"  kept as is/ \"\n}", config("  kept as is/ ", std::nullopt)},
      {R"({"server_url": null, "api_key": "k"})", config(std::nullopt, "k")},
      {R"({"workspace": {"any": [1, true]}, "api_key": "k\u00e9"})", config(std::nullopt, "k\xC3\xA9")},
      {R"(["u", null])", config("u", std::nullopt)},
      {"\r\n[null, \"k\"]\n", config(std::nullopt, "k")},
  };
  const auto path = dir_ / "config.json";
  for (const Case& c : cases) {
    // Names the failing case by its text, as all cases share the same assertions.
    SCOPED_TRACE(c.text);
    write(path, c.text);
    auto loaded = load_stored_config(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().diagnostic();
    EXPECT_EQ(*loaded, c.config);
  }
}

// The column counts from 1 and marks where the reader noticed the problem, often the end of a
// token. In `{"server_url": true}` the word covers columns 16 to 19, so 19 is reported; the
// duplicate key is reported at its closing quote, column 30. For `tru ` it is the space at column
// 16, where the missing letter was due.
TEST_F(LoadStoredConfig, ParseFailuresNameFileLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view detail;
  };
  const Case cases[] = {
      {R"({"api_key": 5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"server_url": true})", "invalid type: boolean `true`, expected a string at line 1 column 19"},
      {R"({"server_url":"a","server_url":"b"})", "duplicate field `server_url` at line 1 column 30"},
      {R"({"api_key":"k"} x)", "trailing characters at line 1 column 17"},
      {"{\"server_url\": \"a\",\n \"api_key\": tru }", "expected ident at line 2 column 16"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct StoredConfig at line 1 column 1"},
      {"\"u\"", "invalid type: string \"u\", expected struct StoredConfig at line 1 column 3"},
      {R"(["u"])", "invalid length 1, expected struct StoredConfig with 2 elements at line 1 column 5"},
      {R"(["u", "k", "x"])", "invalid length 3, expected struct StoredConfig with 2 elements at line 1 column 15"},
      {R"(["u", 1])", "invalid type: integer `1`, expected a string at line 1 column 7"},
  };
  const auto path = dir_ / "config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(path, c.text);
    auto loaded = load_stored_config(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().is_message());
    EXPECT_EQ(loaded.error().text(), "failed to parse config file " + path.string() + ": " + std::string(c.detail));
  }
}

TEST_F(LoadStoredConfig, PathWithInvalidUtf8IsShownWithReplacementCharacter) {
  // The byte FF cannot occur in UTF-8. The file is still opened under its real name; only the
  // message shows U+FFFD, the bytes EF BF BD, in its place.
  const auto path = dir_ / "conf\xFFig.json";
  write(path, "[");
  auto loaded = load_stored_config(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "failed to parse config file " + dir_.string() +
                                       "/conf\xEF\xBF\xBDig.json: EOF while parsing a list at line 1 column 1");
}

TEST_F(LoadStoredConfig, MissingFileIsEmpty) {
  for (const auto& path : {dir_ / "config.json", dir_ / "no" / "such" / "config.json"}) {
    auto loaded = load_stored_config(path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
  }
}

TEST_F(LoadStoredConfig, ReadFailuresAreOsErrors) {
  // A directory has metadata, so it does not pass for a missing file, and the error comes from
  // reading it.
  auto loaded = load_stored_config(dir_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().diagnostic(), Error::os(EISDIR).diagnostic());

  const auto path = dir_ / "config.json";
  // Apart from the byte FF this is a well-formed object, so the UTF-8 check has to be what rejects
  // it, ahead of the parser.
  write(path, "{\"api_key\": \"\xFF\"}");
  loaded = load_stored_config(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().diagnostic(), "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
}

// stat needs no read permission on the file itself, only search permission on the directories
// above it. Mode 0200 on the file therefore gets past the metadata check and fails at the read,
// while mode 0600 on the directory makes stat fail and the load comes back empty.
TEST_F(LoadStoredConfig, PermissionFailures) {
  if (running_as_root()) GTEST_SKIP() << "root reads and searches regardless of permissions";
  const auto path = dir_ / "config.json";
  write(path, "{}");
  ::chmod(path.c_str(), 0200);
  auto loaded = load_stored_config(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().diagnostic(), Error::os(EACCES).diagnostic());

  // A directory that cannot be searched hides the file: its metadata cannot be read.
  ::chmod(path.c_str(), 0600);
  ::chmod(dir_.c_str(), 0600);
  loaded = load_stored_config(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
}

TEST(RenderStoredConfig, Format) {
  struct Case {
    StoredConfig config;
    std::string_view text;
  };
  const Case cases[] = {
      {config("https://q.example", "k1"), "{\n  \"server_url\": \"https://q.example\",\n  \"api_key\": \"k1\"\n}"},
      {config("u", std::nullopt), "{\n  \"server_url\": \"u\"\n}"},
      {config(std::nullopt, "k"), "{\n  \"api_key\": \"k\"\n}"},
      {config("a\"b\\c/\n\x01", "\xC3\xA9"), "{\n  \"server_url\": \"a\\\"b\\\\c/\\n\\u0001\",\n  \"api_key\": \"\xC3\xA9\"\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_stored_config(c.config), c.text);
}

}  // namespace
}  // namespace quillet
