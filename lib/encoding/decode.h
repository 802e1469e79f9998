#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::encoding {

// Decodes an HTTP body to UTF-8 text the way a browser decodes a text resource: the charset of
// `content_type` chooses the encoding when it names a known one, otherwise UTF-8; a byte order
// mark (UTF-8, UTF-16LE, UTF-16BE) overrides that choice and is dropped. Malformed input
// becomes U+FFFD, so this never fails.
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type);

// Decodes `bytes` in the encoding with the canonical name `encoding` (as returned by
// encoding_for_label; an unknown name means UTF-8). A byte order mark is kept as U+FEFF.
std::string decode(std::string_view bytes, std::string_view encoding);

}  // namespace quillet::encoding
