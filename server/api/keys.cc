/*
 * Makes API keys and random ids from OpenSSL's generator, and turns keys into the hash used for
 * lookup. mint_api_key generates one key and derives its hash and preview from it, so the three
 * belong together. A failed draw is passed up as an error.
 */
#include "api/keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

#include "text/mask.h"

namespace quillet::server {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* data, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first, two digits per byte, so 0x0A gives "0a" and the length is fixed.
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0F];
  }
  return out;
}

Outcome<std::vector<unsigned char>> random_bytes(size_t size) {
  std::vector<unsigned char> bytes(size);
  if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) return fail("cannot draw random bytes");
  return bytes;
}

}  // namespace

Outcome<std::string> generate_api_key() {
  auto bytes = random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating NUL: 45 of the 64 are
  // used.
  std::array<unsigned char, 64> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), bytes->data(), static_cast<int>(bytes->size()));
  std::string key(kApiKeyPrefix);
  for (int i = 0; i < length; ++i) {
    const char c = static_cast<char>(encoded[static_cast<size_t>(i)]);
    // Padding comes last, so stopping at the first '=' leaves 43 characters.
    if (c == '=') break;
    key += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return key;
}

std::string hash_api_key(std::string_view key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  return to_hex(digest.data(), digest.size());
}

Outcome<MintedKey> mint_api_key() {
  auto key = generate_api_key();
  if (!key) return std::unexpected(key.error());
  MintedKey minted{*key, hash_api_key(*key), mask_api_key(*key)};
  return minted;
}

Outcome<std::string> random_hex(size_t size) {
  auto bytes = random_bytes(size);
  if (!bytes) return std::unexpected(bytes.error());
  return to_hex(bytes->data(), bytes->size());
}

bool is_valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 63) return false;
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace quillet::server
