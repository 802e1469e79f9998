#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "error/error.h"

namespace quillet::server::http {

// The server's certificate and key, as a TLS context for new connections: TLS 1.2 and later,
// HTTP/1.1 the only protocol offered through ALPN. `reload` reads the same files again; a pair
// that does not load leaves the one in use in place.
class TlsKeys {
 public:
  // The certificate file may hold the chain after the server's own certificate.
  static Outcome<std::shared_ptr<TlsKeys>> load(std::string cert_file, std::string key_file);

  Status reload();
  // The context new connections use; connections keep the one they started with.
  std::shared_ptr<boost::asio::ssl::context> current() const;

  TlsKeys(std::string cert_file, std::string key_file, std::shared_ptr<boost::asio::ssl::context> context)
      : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), context_(std::move(context)) {}

 private:
  const std::string cert_file_;
  const std::string key_file_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace quillet::server::http
