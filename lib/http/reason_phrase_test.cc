/*
 * Checks reason_phrase against a table of status codes and the exact text expected for each.
 */
#include "http/reason_phrase.h"

#include <gtest/gtest.h>

namespace quillet::http {
namespace {

TEST(ReasonPhrase, RegistryWithTheseSpellings) {
  // 203 is spelled without a hyphen. 306, 499 and 599 fall within the usual classes yet get the
  // placeholder, so a known class is not enough.
  const std::pair<unsigned, std::string_view> cases[] = {
      {200, "OK"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {500, "Internal Server Error"},
      {499, "<unknown status code>"},
      {599, "<unknown status code>"},
      {306, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace quillet::http
