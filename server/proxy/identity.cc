/*
 * Turns a request's credentials into a hex string, so that they can be compared without keeping
 * them. Each hasher draws its own random key, so identities match only when the same hasher made
 * them.
 */
#include "proxy/identity.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace quillet::server::proxy {
namespace {

void append_part(std::string& out, std::string_view part) {
  // The length prefix keeps part boundaries unambiguous: "ab","c" gives "2:ab1:c", while "a","bc"
  // gives "1:a2:bc".
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

}  // namespace

IdentityHasher::IdentityHasher() : key_{} {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    // Without a secret key the hashes could be matched against guessed passwords.
    std::fputs("quillet-server: cannot draw a random key\n", stderr);
    std::abort();
  }
}

std::string IdentityHasher::identity(const Credentials& credentials) const {
  std::string text;
  for (const auto& [name, value] : credentials.fields) {
    append_part(text, name);
    append_part(text, value);
  }
  // Separates fields from parameters, so equal texts in the two lists hash differently.
  text += '|';
  for (const auto& parameter : credentials.parameters) append_part(text, parameter);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  OPENSSL_cleanse(text.data(), text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace quillet::server::proxy
