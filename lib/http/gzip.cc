/*
 * Inflates gzip and zlib data held in memory. inflate_body drives zlib in a loop over a growing
 * output string and enforces the size limit; gunzip calls it without a limit and turns its failure
 * into an Error.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "error/quote.h"

namespace quillet::http {

std::expected<std::string, InflateFailure> inflate_body(std::string_view compressed, Coding coding,
                                                        size_t max_output) {
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip header and trailer; MAX_WBITS alone: a zlib stream.
  const int window_bits = coding == Coding::Gzip ? 16 + MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&stream, window_bits) != Z_OK) {
    return std::unexpected(InflateFailure{false, "cannot start the decoder"});
  }
  // One byte past the limit tells a body that is too large from one that just fits.
  const size_t room = max_output == SIZE_MAX ? SIZE_MAX : max_output + 1;
  std::string out;
  // Starts from a guess of four times the input: 100 bytes get 656, or `room` if that is less.
  out.resize(std::min(room, compressed.size() * 4 + 256));
  size_t produced = 0;
  size_t consumed = 0;
  int result = Z_OK;
  while (true) {
    // zlib counts in uInt, so larger inputs and outputs are handed over in pieces.
    const size_t in_chunk = std::min<size_t>(compressed.size() - consumed, UINT_MAX);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
    stream.avail_in = static_cast<uInt>(in_chunk);
    if (produced == out.size()) {
      // All of `room` is filled, so the output is one byte past the limit.
      if (out.size() == room) break;
      // Doubles up to `room`; comparing with half of it first keeps the product from overflowing.
      out.resize(out.size() > room / 2 ? room : out.size() * 2);
    }
    const size_t out_chunk = std::min<size_t>(out.size() - produced, UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(out_chunk);
    result = inflate(&stream, Z_NO_FLUSH);
    consumed += in_chunk - stream.avail_in;
    produced += out_chunk - stream.avail_out;
    if (result == Z_STREAM_END) {
      // Another gzip member may follow.
      if (consumed == compressed.size() || coding != Coding::Gzip) break;
      // Starts the next member with the same settings; output continues after the last one.
      if (inflateReset(&stream) != Z_OK) break;
      continue;
    }
    // With output space left, Z_BUF_ERROR means that input is missing. With none left, the next
    // pass grows the string.
    if (result == Z_BUF_ERROR && stream.avail_out != 0) break;  // input ended early
    if (result != Z_OK && result != Z_BUF_ERROR) break;
  }
  const std::string message = stream.msg               ? stream.msg
                              : coding == Coding::Gzip ? "truncated gzip stream"
                                                       : "truncated deflate stream";
  inflateEnd(&stream);
  // Tested before `result`, which may still be Z_OK when the loop stopped at the limit.
  if (produced > max_output) {
    return std::unexpected(InflateFailure{true, "inflates past " + std::to_string(max_output) + " bytes"});
  }
  if (result != Z_STREAM_END || consumed != compressed.size()) {
    return std::unexpected(
        InflateFailure{false, consumed != compressed.size() && result == Z_STREAM_END ? "data after the stream" : message});
  }
  out.resize(produced);
  return out;
}

Outcome<std::string> gunzip(std::string_view compressed) {
  auto inflated = inflate_body(compressed, Coding::Gzip, SIZE_MAX);
  if (!inflated) return std::unexpected(Error::platform("Gzip { message: " + quote_literal(inflated.error().message) + " }"));
  return std::move(*inflated);
}

}  // namespace quillet::http
