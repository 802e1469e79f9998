#pragma once

#include <array>
#include <string>

#include "proxy/forwarding.h"

namespace quillet::server::proxy {

// Names the ClickHouse identity a request speaks as (its credentials) without keeping them: an
// HMAC-SHA256 under a key drawn afresh for each process, so that what the proxy remembers per
// identity can be told apart but never turned back into a password, nor matched across runs.
class IdentityHasher {
 public:
  IdentityHasher();  // draws the key from OpenSSL's generator

  // Hex text; the same for the same credentials in the same order.
  std::string identity(const Credentials& credentials) const;

 private:
  std::array<unsigned char, 32> key_;
};

}  // namespace quillet::server::proxy
