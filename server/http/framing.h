#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>

#include "http/message.h"

namespace quillet::server::http {

// Whether a request head's Transfer-Encoding lets the end of its body be found: nothing when it
// does (no Transfer-Encoding, or "chunked" alone), else the answer refusing it. Only a last
// "chunked" marks where a body ends; any other list leaves that end to guesswork, and a peer
// that guesses otherwise would take the bytes after the head for a request of its own, so such
// a request gets 400 and its connection closes. A list that does end with "chunked" but asks for
// another coding first (such as "gzip, chunked") is framed well, but is not understood: 501.
std::optional<Response> framing_refusal(const boost::beast::http::fields& head);

}  // namespace quillet::server::http
