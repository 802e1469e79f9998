#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace quillet::server {

// The prefix that makes a key recognisable, in logs a user pastes or a secret scanner's rules.
inline constexpr std::string_view kApiKeyPrefix = "qlt_";

// A new key: the prefix and 32 random bytes from OpenSSL, base64url without padding.
Outcome<std::string> generate_api_key();

// What is stored of a key: its SHA-256, in lower-case hex.
std::string hash_api_key(std::string_view key);

// A new key with what is stored of it.
struct MintedKey {
  std::string key;      // shown once, never stored
  std::string hash;     // hash_api_key(key)
  std::string preview;  // the masked form, stored and shown in its place
};
Outcome<MintedKey> mint_api_key();

// `bytes` random bytes from OpenSSL, in lower-case hex.
Outcome<std::string> random_hex(size_t bytes);

// Lower-case ASCII letters, digits and hyphens, 1 to 63 characters.
bool is_valid_slug(std::string_view slug);

}  // namespace quillet::server
