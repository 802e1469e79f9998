/*
 * Checks the pieces declared in commands/auth.h in the order a key passes through them: the
 * request body that asks for it, the answer that carries it, and the status block that reports it.
 * The functions under test take their inputs as arguments and return values, so no row needs a
 * server, a config file or real environment variables. Tables of named or self-describing rows
 * carry most of the cases, and expected JSON is compared as exact text.
 */
#include "commands/auth.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(BootstrapRequestBody, OptionalMembersInOrderValuesUntouched) {
  struct Case {
    std::optional<std::string> workspace;
    std::optional<std::string> label;
    std::string body;
  };
  // An absent option leaves its member out, while an empty one is sent as "". In the row with
  // quotes, the label holds plain quotation marks and the raw string on the right shows them
  // escaped with backslashes.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "{}"},
      {"acme", std::nullopt, R"({"workspace_slug":"acme"})"},
      {std::nullopt, "laptop", R"({"label":"laptop"})"},
      {"acme", "my \"laptop\"", R"({"workspace_slug":"acme","label":"my \"laptop\""})"},
      {"", " ", R"({"workspace_slug":"","label":" "})"},
  };
  for (const auto& c : cases) {
    AuthInitCliArgs args;
    args.workspace_slug = c.workspace;
    args.label = c.label;
    EXPECT_EQ(bootstrap_request_body(args), c.body);
  }
}

TEST(BootstrapResponse, AllThreeMembersAreRequiredStrings) {
  // "extra" holds an array that the record type does not know; it is skipped and the three known
  // members are still found, whatever their order.
  const auto good = json::read_record(
      R"({"extra":[1],"api_key_preview":"qk_l...1234","api_key":"qk_live_1234","workspace_slug":"acme"})",
      bootstrap_response_type());
  // The reads below go through good->, so the test has to stop here if there is no record.
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->workspace_slug, "acme");
  EXPECT_EQ(good->api_key, "qk_live_1234");
  EXPECT_EQ(good->api_key_preview, "qk_l...1234");

  struct Case {
    const char* body;
    const char* reason;
  };
  // Each row spoils a good answer in one way. The number 7 is not turned into the string "7", and
  // a complete object followed by " x" is refused as a whole rather than read up to its closing
  // brace.
  const Case bad[] = {
      {R"({"workspace_slug":"acme","api_key":"k"})", "missing field `api_key_preview`"},
      {R"({"workspace_slug":"acme","api_key":null,"api_key_preview":"p"})", "invalid type: null"},
      {R"({"workspace_slug":7,"api_key":"k","api_key_preview":"p"})", "invalid type: integer `7`"},
      {R"({"workspace_slug":"a","api_key":"k","api_key":"k","api_key_preview":"p"})", "duplicate field `api_key`"},
      {R"({"workspace_slug":"a","api_key":"k","api_key_preview":"p"} x)", "trailing characters"},
      {"", "EOF while parsing"},
  };
  for (const auto& c : bad) {
    const auto read = json::read_record(c.body, bootstrap_response_type());
    // error() may only be read when the read has failed, so an accepted body ends the test here.
    ASSERT_FALSE(read) << c.body;
    EXPECT_NE(read.error().text().find(c.reason), std::string::npos) << c.body << ": " << read.error().text();
  }
}

TEST(AuthStatusView, WhatIsShownFollowsSavedValuesEnvironmentAndExtras) {
  struct Case {
    const char* name;
    // Filled by position in the rows: server URL first, then API key.
    StoredConfig config;
    std::map<std::string, std::string, std::less<>> env;
    // Also filled by position: workspace, next step, json, reveal. The json flag has no effect in
    // this test, since the loop calls auth_status_json directly.
    AuthStatusExtras extras;
    std::string json;
  };
  const std::string path = R"("config_path":"/c/config.json")";
  const std::string stored = R"(,"saved_server_url_storage_path":"/c/config.json")";
  const std::string key_stored = R"(,"saved_api_key_storage_path":"/c/config.json")";
  // Saved and effective values are reported apart. In the environment row the saved key is
  // "saved-key-123", but the preview "env-...4567" and the revealed key both come from
  // QUILLET_API_KEY, while the saved flag stays true. In the last row a key of one space still
  // counts as configured, and its preview is eight asterisks, which does not give away its length.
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
    // Each row brings its own environment, so variables set on the machine running the test do not
    // enter the result.
    const auto view = auth_status_view("/c/config.json", c.config, c.extras, fixed_environment(c.env));
    ASSERT_TRUE(view) << c.name << ": " << view.error().text();
    EXPECT_EQ(auth_status_json(*view), c.json) << c.name;
  }
}

TEST(AuthStatusView, ConfigPathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The escape ends at the dot, which is not a hexadecimal digit, so it stands for exactly one
  // byte.
  const auto view = auth_status_view("/c/\xff.json", {"http://s", std::nullopt}, {}, fixed_environment({}));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->config_path, "/c/\xEF\xBF\xBD.json");
  // The storage path repeats the converted config path, so the two agree even after a replacement.
  EXPECT_EQ(view->saved_server_url_storage_path, view->config_path);
}

TEST(AuthStatusView, UnusableServerUrlFails) {
  const auto view = auth_status_view("/c/config.json", {"ftp://s", std::nullopt}, {}, fixed_environment({}));
  // A bad server URL fails the whole view instead of leaving one field empty.
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "server URL must use http or https");
}

}  // namespace
}  // namespace quillet
