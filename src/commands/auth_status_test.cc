/*
 * Checks the data of the status block, mostly through its JSON form. Each row of the main test
 * feeds a saved configuration, a set of environment variables and the command's extras to
 * auth_status_view, then compares the complete output of auth_status_json. Two smaller tests cover
 * a config path that is not UTF-8 and a server URL that cannot be used. The text form is not
 * exercised here.
 */
#include "commands/auth_status.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(AuthStatusView, WhatIsShownFollowsSavedValuesEnvironmentAndExtras) {
  struct Case {
    const char* name;
    StoredConfig config;
    // The transparent comparator lets the map be searched by string_view without building a string
    // first.
    std::map<std::string, std::string, std::less<>> env;
    AuthStatusExtras extras;
    std::string json;
  };
  // The expected objects are put together from fragments. This one comes first in the object and
  // so has no leading comma; the two below start with one and are used only in rows where that
  // value is saved.
  const std::string path = R"("config_path":"/c/config.json")";
  const std::string stored = R"(,"saved_server_url_storage_path":"/c/config.json")";
  const std::string key_stored = R"(,"saved_api_key_storage_path":"/c/config.json")";
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {},
       "{" + path + R"(,"saved_server_url":null,"saved_server_url_configured":false,)"
       R"("saved_api_key_configured":false,"effective_server_url":"http://127.0.0.1:8080",)"
       R"("effective_api_key_configured":false,"effective_api_key_preview":null})"},
      {"both saved, not revealed", {"http://s:1", "0123456789"}, {}, {},
       "{" + path + R"(,"saved_server_url":"http://s:1","saved_server_url_configured":true)" + stored +
       R"(,"saved_api_key_configured":true)" + key_stored + R"(,"effective_server_url":"http://s:1",)"
       R"("effective_api_key_configured":true,"effective_api_key_preview":"0123...6789"})"},
      {"environment overrides what is shown, saved key still reported as saved",
       {std::nullopt, "saved-key-123"},
       {{"QUILLET_API_KEY", "env-key-4567"}, {"QUILLET_SERVER_URL", "https://e.example/"}},
       {std::nullopt, std::nullopt, false, true},
       "{" + path + R"(,"saved_server_url":null,"saved_server_url_configured":false,)"
       R"("saved_api_key_configured":true)" + key_stored + R"(,"effective_server_url":"https://e.example",)"
       R"("effective_api_key_configured":true,"effective_api_key_preview":"env-...4567",)"
       R"("effective_api_key":"env-key-4567"})"},
      {"reveal without a key reveals nothing; init extras pass through", {}, {},
       {"acme", "Run it", true, true},
       "{" + path + R"(,"saved_server_url":null,"saved_server_url_configured":false,)"
       R"("saved_api_key_configured":false,"effective_server_url":"http://127.0.0.1:8080",)"
       R"("effective_api_key_configured":false,"effective_api_key_preview":null,)"
       R"("workspace_slug":"acme","next_step":"Run it"})"},
      {"short and blank saved keys preview as asterisks", {std::nullopt, " "}, {}, {},
       "{" + path + R"(,"saved_server_url":null,"saved_server_url_configured":false,)"
       R"("saved_api_key_configured":true)" + key_stored + R"(,"effective_server_url":"http://127.0.0.1:8080",)"
       R"("effective_api_key_configured":true,"effective_api_key_preview":"********"})"},
  };
  for (const auto& c : cases) {
    const auto view = auth_status_view("/c/config.json", c.config, c.extras, fixed_environment(c.env));
    // Ends the test on failure, because the next line reads the view.
    ASSERT_TRUE(view) << c.name << ": " << view.error().text();
    EXPECT_EQ(auth_status_json(*view), c.json) << c.name;
  }
}

TEST(AuthStatusView, ConfigPathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  const auto view = auth_status_view("/c/\xff.json", {"http://s", std::nullopt}, {}, fixed_environment({}));
  ASSERT_TRUE(view);
  // The single byte FF turns into EF BF BD, the UTF-8 form of U+FFFD; the rest of the path is
  // unchanged.
  EXPECT_EQ(view->config_path, "/c/\xEF\xBF\xBD.json");
  EXPECT_EQ(view->saved_server_url_storage_path, view->config_path);
}

TEST(AuthStatusView, UnusableServerUrlFails) {
  // The environment is empty, so the saved ftp address is the one that gets resolved and refused.
  const auto view = auth_status_view("/c/config.json", {"ftp://s", std::nullopt}, {}, fixed_environment({}));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "server URL must use http or https");
}

}  // namespace
}  // namespace quillet
