#include "http/gzip.h"

#include <zlib.h>

#include <climits>

#include "error/quote.h"

namespace quillet::http {

Outcome<std::string> gunzip(std::string_view compressed) {
  z_stream stream{};
  // 16 + MAX_WBITS: expect a gzip header and trailer, not a bare zlib stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(Error::platform("Gzip { message: \"cannot start the decoder\" }"));
  }
  std::string out;
  out.resize(compressed.size() * 4 + 256);
  size_t produced = 0;
  size_t consumed = 0;
  int result = Z_OK;
  while (true) {
    const size_t in_chunk = std::min<size_t>(compressed.size() - consumed, UINT_MAX);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
    stream.avail_in = static_cast<uInt>(in_chunk);
    if (produced == out.size()) out.resize(out.size() * 2);
    const size_t out_chunk = std::min<size_t>(out.size() - produced, UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(out_chunk);
    result = inflate(&stream, Z_NO_FLUSH);
    consumed += in_chunk - stream.avail_in;
    produced += out_chunk - stream.avail_out;
    if (result == Z_STREAM_END) {
      // Another gzip member may follow.
      if (consumed == compressed.size()) break;
      if (inflateReset(&stream) != Z_OK) break;
      continue;
    }
    if (result == Z_BUF_ERROR && stream.avail_out != 0) break;  // input ended early
    if (result != Z_OK && result != Z_BUF_ERROR) break;
  }
  const std::string message = stream.msg ? stream.msg : "truncated gzip stream";
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    return std::unexpected(Error::platform("Gzip { message: " + quote_literal(message) + " }"));
  }
  out.resize(produced);
  return out;
}

}  // namespace quillet::http
