/*
 * Checks both ends of the bootstrap exchange without a network: the exact text of the request
 * body, and which answers the record type accepts or refuses. Both tests run tables of rows in a
 * loop.
 */
#include "commands/auth_bootstrap.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(BootstrapRequestBody, OptionalMembersInOrderValuesUntouched) {
  struct Case {
    std::optional<std::string> workspace;
    std::optional<std::string> label;
    std::string body;
  };
  // Presence decides, not content: the last row gives an empty slug and a blank label, and both
  // are still written.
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
  // The answer lists its members in another order than the record type does and adds an unknown
  // "extra"; neither stops the read.
  const auto good = json::read_record(
      R"({"extra":[1],"api_key_preview":"qk_l...1234","api_key":"qk_live_1234","workspace_slug":"acme"})",
      bootstrap_response_type());
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->workspace_slug, "acme");
  EXPECT_EQ(good->api_key, "qk_live_1234");
  EXPECT_EQ(good->api_key_preview, "qk_l...1234");

  struct Case {
    const char* body;
    const char* reason;
  };
  // A null counts as a wrong type rather than as missing, and a repeated member is refused even
  // when both values are equal.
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
    ASSERT_FALSE(read) << c.body;
    // Only a part of the message is matched, so the rest of its wording is left open.
    EXPECT_NE(read.error().text().find(c.reason), std::string::npos) << c.body << ": " << read.error().text();
  }
}

}  // namespace
}  // namespace quillet
