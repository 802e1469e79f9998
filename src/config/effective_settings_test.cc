/*
 * Tables of cases for how the server URL, API key and workspace are chosen. Each row sets up an
 * option, an environment and a saved value, and states the result expected from that mix. The
 * configuration is built in memory and the environment is fixed, so no file or real variable
 * affects the outcome.
 */
#include "config/effective_settings.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// One row of the URL table. Rows that expect an error set ok to false, and expected then holds the
// full message.
struct ServerUrlCase {
  const char* name;
  std::optional<std::string> option;
  Env env;
  std::optional<std::string> saved;
  std::string expected;  // the URL, or the error message
  bool ok = true;
};

TEST(ResolveServerUrl, SourcesNormalisationAndErrors) {
  const ServerUrlCase cases[] = {
      {"default", {}, {}, {}, "http://127.0.0.1:8080"},
      {"base wins over server", {}, {{"QUILLET_BASE_URL", "http://a"}, {"QUILLET_SERVER_URL", "http://b"}}, {}, "http://a"},
      {"blank base skipped", {}, {{"QUILLET_BASE_URL", "  "}, {"QUILLET_SERVER_URL", "http://b"}}, {}, "http://b"},
      {"environment before saved", {}, {{"QUILLET_SERVER_URL", "http://b"}}, "http://saved", "http://b"},
      {"saved before default", {}, {}, "http://saved/", "http://saved"},
      {"option before everything", "http://opt", {{"QUILLET_BASE_URL", "http://a"}}, "http://saved", "http://opt"},
      {"trimmed, trailing slash removed", " http://127.0.0.1:9000/ ", {}, {}, "http://127.0.0.1:9000"},
      {"upper case kept", "HTTP://127.0.0.1:9000/", {}, {}, "HTTP://127.0.0.1:9000"},
      {"every trailing slash", "http://h/a///", {}, {}, "http://h/a"},
      {"slash after a query", "http://h/?x=1/", {}, {}, "http://h/?x=1"},
      {"unicode white space trimmed", "\u3000https://h\u00a0", {}, {}, "https://h"},
      {"empty option", "", {{"QUILLET_BASE_URL", "http://a"}}, {}, "server URL must not be empty", false},
      {"blank saved", {}, {}, " \t", "server URL must not be empty", false},
      {"no scheme", "127.0.0.1:8080", {}, {},
       "invalid server URL '127.0.0.1:8080': relative URL without a base", false},
      {"bad port", "http://h:99999", {}, {}, "invalid server URL 'http://h:99999': invalid port number", false},
      {"scheme localhost", "localhost:8080", {}, {}, "server URL must use http or https", false},
      {"ftp", "ftp://h/", {}, {}, "server URL must use http or https", false},
  };
  for (const auto& c : cases) {
    StoredConfig config;
    config.server_url = c.saved;
    const auto result = resolve_server_url(c.option, config, fixed_environment(c.env));
    if (c.ok) {
      // The assertion guards the dereference below and ends the whole test on failure, so later
      // rows do not run. The message, with its call to error(), is evaluated only when there is no
      // value.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
      EXPECT_EQ(*result, c.expected) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      // Checks the kind of error as well as its text: these are plain messages, not operating
      // system errors.
      EXPECT_TRUE(result.error().is_message()) << c.name;
      EXPECT_EQ(result.error().text(), c.expected) << c.name;
    }
  }
}

TEST(ResolveApiKey, SourcesAndBlankValues) {
  struct Case {
    const char* name;
    std::optional<std::string> option;
    Env env;
    std::optional<std::string> saved;
    std::optional<std::string> expected;
  };
  // The two rows with a blank option matter most: they have an environment key that must be
  // ignored, so the result is the saved key in one and nothing in the other. " k " comes back with
  // its spaces, since blankness is tested but the value is not trimmed.
  const Case cases[] = {
      {"nothing", {}, {}, {}, {}},
      {"option unchanged", " k ", {{"QUILLET_API_KEY", "env"}}, "saved", " k "},
      {"blank option skips the environment", "  ", {{"QUILLET_API_KEY", "env"}}, "saved", "saved"},
      {"environment before saved", {}, {{"QUILLET_API_KEY", "env"}}, "saved", "env"},
      {"blank environment skipped", {}, {{"QUILLET_API_KEY", " "}}, "saved", "saved"},
      {"blank saved key used as is", {}, {}, " ", " "},
      {"blank option, nothing saved", "", {{"QUILLET_API_KEY", "env"}}, {}, {}},
  };
  for (const auto& c : cases) {
    StoredConfig config;
    config.api_key = c.saved;
    EXPECT_EQ(resolve_api_key(c.option, config, fixed_environment(c.env)), c.expected) << c.name;
  }
  // With no source at all, require_api_key must turn the missing value into the message that tells
  // the user what to run.
  const auto missing = require_api_key(std::nullopt, StoredConfig{}, fixed_environment({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "missing API key; run `quillet auth init` or `quillet auth login --api-key ...`, or pass --api-key");
}

// An empty name is passed on as it is, which tells a given but empty option apart from one left
// out.
TEST(ResolveWorkspace, OptionUnchangedElseDefault) {
  EXPECT_EQ(resolve_workspace(std::nullopt), "default");
  EXPECT_EQ(resolve_workspace(std::string("")), "");
  EXPECT_EQ(resolve_workspace(std::string(" team ")), " team ");
}

}  // namespace
}  // namespace quillet
