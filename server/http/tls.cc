/*
 * Builds OpenSSL server contexts from a PEM certificate chain and key, and swaps the one in use at
 * run time. First load and later reloads go through the same function, so both get the same
 * protocol settings and checks. A context is complete before it is published under the mutex.
 * Readers take a shared pointer to it, so a replaced context lives until its last holder lets go.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quillet::server::http {

namespace ssl = boost::asio::ssl;

namespace {

// ALPN wire form: a length byte, then that many characters. Here 8 and "http/1.1" make 9 bytes,
// with no terminating zero for sizeof to count.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// HTTP/1.1 when the client offers it; a client that offers only others (h2 alone, say) is
// refused in the handshake rather than answered in a protocol it did not ask for; one that
// offers nothing goes on without ALPN.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                    unsigned int offered_length, void*) {
  unsigned char* chosen = nullptr;
  // Without a match OpenSSL still points `chosen` at a fallback, so the result decides, not the
  // pointer. An offer of h2 and http/1.1 yields http/1.1, length 8.
  if (SSL_select_next_proto(&chosen, out_length, kHttp11, sizeof kHttp11, offered, offered_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string failure(std::string_view what, const std::string& file, const boost::system::error_code& ec) {
  std::string message = "cannot load the TLS ";
  message += what;
  message += " from ";
  message += file;
  message += ": ";
  message += ec.message();
  return message;
}

Outcome<std::shared_ptr<ssl::context>> make_context(const std::string& cert_file, const std::string& key_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, select_protocol, nullptr);
  // An encrypted key is refused instead of prompting for its passphrase on the terminal.
  SSL_CTX_set_default_passwd_cb(native, [](char*, int, int, void*) { return 0; });
  boost::system::error_code ec;
  if (context->use_certificate_chain_file(cert_file, ec); ec) return fail(failure("certificate", cert_file, ec));
  context->use_private_key_file(key_file, ssl::context::pem, ec);
  // With the certificate already loaded, OpenSSL compares the key against it while loading, so a
  // mismatch can surface here as a load error. It is singled out to get the message naming both
  // files.
  const bool mismatch = ec && ec.category() == boost::asio::error::get_ssl_category() &&
                        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH;
  if (ec && !mismatch) return fail(failure("key", key_file, ec));
  if (mismatch || SSL_CTX_check_private_key(native) != 1) {
    // OpenSSL's error queue is per thread; entries left behind could be blamed on a later TLS
    // call.
    ERR_clear_error();
    std::string message = "the TLS key in ";
    message += key_file;
    message += " does not match the certificate in ";
    message += cert_file;
    return fail(std::move(message));
  }
  return context;
}

}  // namespace

Outcome<std::shared_ptr<TlsKeys>> TlsKeys::load(std::string cert_file, std::string key_file) {
  auto context = make_context(cert_file, key_file);
  if (!context) return std::unexpected(context.error());
  return std::make_shared<TlsKeys>(std::move(cert_file), std::move(key_file), std::move(*context));
}

Status TlsKeys::reload() {
  auto context = make_context(cert_file_, key_file_);
  if (!context) return std::unexpected(context.error());
  // Taken only after the files are read and checked, so callers of current() do not wait on the
  // disk.
  std::lock_guard lock(mutex_);
  context_ = std::move(*context);
  return {};
}

std::shared_ptr<ssl::context> TlsKeys::current() const {
  std::lock_guard lock(mutex_);
  return context_;
}

}  // namespace quillet::server::http
