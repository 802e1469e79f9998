#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

#include "http/networks.h"

namespace quillet::server::http {

// The address a request comes from, for every rule that goes by address: its peer's, unless the
// peer is a trusted proxy (a load balancer in front); then the right-most address of
// X-Forwarded-For that is not itself a trusted proxy. Anything left of that one was written by
// the client and proves nothing. An entry that is not an IP address ends the walk at the trusted
// proxy that passed it on; when every entry is trusted, the left-most is the client.
std::string client_address(std::string_view peer, const boost::beast::http::fields& head, const Networks& trusted);

}  // namespace quillet::server::http
