#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "url/url.h"

// What a forwarded request and its answer keep, lose and gain on the way through the proxy,
// and the texts it writes of its own. No I/O here.
namespace quillet::server::proxy {

// Copies the end-to-end fields of a client's request head to the upstream's: hop-by-hop fields
// (Connection and the fields it names, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding,
// Upgrade), the framing (Content-Length, Expect: the proxy frames the body itself), the
// service's own X-API-Key, X-Workspace and proxy mark, and Host are left behind; Host becomes the
// upstream's, and the mark is set. Who the client is, the proxy says alone: X-Real-IP and
// Forwarded are dropped, and X-Forwarded-For becomes the peer's address, after the chain the peer
// sent only when `keep_forwarded_for` (the peer is a trusted proxy).
void copy_request_fields(const boost::beast::http::fields& from, boost::beast::http::fields& to,
                         std::string_view upstream_host, std::string_view peer_address, bool keep_forwarded_for);

// Sets the field every request the proxy sends carries (http::kProxyMarkField), its own
// requests included, so that a quillet service upstream refuses it.
void mark_as_proxied(boost::beast::http::fields& fields);

// Copies the end-to-end fields of the upstream's answer head to the client's: as above, without
// the framing and the hop-by-hop fields; everything else (X-ClickHouse-*, Content-Encoding)
// passes as it came.
void copy_response_fields(const boost::beast::http::fields& from, boost::beast::http::fields& to);

// The value of the first URL parameter called `name` in a raw query string (without "?"),
// percent-decoded with "+" read as a space, as ClickHouse reads its form; nothing when absent.
std::optional<std::string> query_parameter(std::string_view raw_query, std::string_view name);

// The names of the parameters of a raw query string, decoded, in order.
std::vector<std::string> parameter_names(std::string_view raw_query);

// The raw query string with every parameter called `name` left out.
std::string without_parameter(std::string_view raw_query, std::string_view name);

// Where a request to the proxy goes upstream: `base`'s path joined with `rest` (the client's path
// after the destination id, as sent), and the client's raw query string as sent, after any query
// of the base's own. `extra` parameters (already encoded "name=value") are appended.
std::string upstream_target(const url::Url& base, std::string_view rest, std::string_view raw_query,
                            const std::vector<std::string>& extra = {});

// Host[:port] as the upstream expects it in the Host field.
std::string host_field(const url::Url& base);

// Whether ClickHouse runs a query for this request, so that it gets a query id: at the root
// with a query string or a body. Elsewhere (/ping, /replicas_status) and on a bare GET / the
// server answers by its path alone, and any parameter would turn it into an empty query.
bool runs_query(std::string_view method, std::string_view rest, std::string_view raw_query);

// A fresh query id, a random UUID.
std::string fresh_query_id();

// The statement stopping the query with this id, the id written as a ClickHouse string literal.
std::string kill_statement(std::string_view query_id);

// What a KILL sent on the client's behalf carries of the client's request: its credentials and
// nothing else.
struct Credentials {
  std::vector<std::pair<std::string, std::string>> fields;  // Authorization, X-ClickHouse-User/Key
  std::vector<std::string> parameters;                       // "user=...", "password=...", raw
};
Credentials credentials_of(const boost::beast::http::fields& fields, std::string_view raw_query);

// Whether an upstream's error answer is ClickHouse's TYPE_MISMATCH (code 53), by its
// X-ClickHouse-Exception-Code field or the start of its body.
bool is_type_mismatch(const boost::beast::http::fields& answer_head, std::string_view body_start);

// Whether SQL text starting with `start` is an INSERT (whose data, if any, follows it in the
// body); nothing while `start` holds only blanks and comments and more may follow.
std::optional<bool> starts_with_insert(std::string_view start, bool complete);

// The one-line body of an error the proxy answers itself.
std::string error_line(std::string_view destination_id, std::string_view cause);

// That error as an answer: the line, as plain text, with `status`.
http::Response error_answer(unsigned status, std::string_view destination_id, std::string_view cause);

}  // namespace quillet::server::proxy
