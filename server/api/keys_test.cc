/*
 * Checks the slug rules, the form of generated keys and the hash against fixed expectations.
 */
#include "api/keys.h"

#include <gtest/gtest.h>

namespace quillet::server {
namespace {

// 63 and 64 characters sit on either side of the length limit; the accented letter shows that
// bytes outside ASCII are refused.
TEST(Keys, SlugRules) {
  const struct {
    std::string slug;
    bool valid;
  } cases[] = {
      {"acme", true},           {"a", true},         {"team-42", true},  {std::string(63, 'a'), true},
      {"", false},              {std::string(64, 'a'), false},           {"Acme", false},
      {"a_b", false},           {"a b", false},      {"caf\xc3\xa9", false}, {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_slug(c.slug), c.valid) << c.slug;
}

TEST(Keys, GeneratedKeysArePrefixedUrlSafeAndDistinct) {
  auto first = generate_api_key();
  auto second = generate_api_key();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_TRUE(first->starts_with(kApiKeyPrefix));
  // 32 bytes in unpadded base64 are 43 characters.
  EXPECT_EQ(first->size(), kApiKeyPrefix.size() + 43);
  // The search starts after the prefix; npos means no '+', '/' or '=' was left in.
  EXPECT_EQ(first->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_",
                                     kApiKeyPrefix.size()),
            std::string::npos);
}

TEST(Keys, HashIsSha256Hex) {
  // The standard SHA-256 test value for "abc". Another result would mean hashes already stored no
  // longer match their keys.
  EXPECT_EQ(hash_api_key("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

}  // namespace
}  // namespace quillet::server
