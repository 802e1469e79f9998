/*
 * Checks inflate_body and gunzip on data packed by zlib itself: whole streams, joined members, cut
 * or foreign input, and the size limit. The limit tests also check that too_large is set only when
 * the limit was the cause.
 */
#include "http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quillet::http {
namespace {

// Packs in a single deflate call, which works because deflateBound gives enough room for the whole
// output.
std::string compress(std::string_view text, Coding coding = Coding::Gzip) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, coding == Coding::Gzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
               Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(Gunzip, RoundTripsSmallLargeAndConcatenatedMembers) {
  // Three million equal bytes pack to far less than a quarter of their size, so the output string
  // has to grow while inflating.
  const std::string large(3'000'000, 'x');
  for (const std::string& text : {std::string(), std::string("bad \"key\"\n"), large}) {
    auto inflated = gunzip(compress(text));
    ASSERT_TRUE(inflated.has_value()) << inflated.error().diagnostic();
    EXPECT_EQ(*inflated, text);
  }
  auto two = gunzip(compress("one ") + compress("two"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, "one two");
}

TEST(Gunzip, RejectsTruncatedAndForeignData) {
  const auto whole = compress("some text that is long enough");
  // A gzip trailer has 8 bytes, checksum and length. Cutting 6 leaves the packed data whole but
  // the trailer short, which must still fail.
  EXPECT_FALSE(gunzip(whole.substr(0, whole.size() - 6)).has_value());
  EXPECT_FALSE(gunzip("plain text, not gzip").has_value());
}

TEST(InflateBody, BothCodingsWithinTheLimitAndNotAByteMore) {
  const std::string text(100'000, 'y');
  for (Coding coding : {Coding::Gzip, Coding::Deflate}) {
    const std::string packed = compress(text, coding);
    auto whole = inflate_body(packed, coding, text.size());
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(*whole, text);
    // With a limit of 99,999 the decoder has room for 100,000 bytes; filling the last one shows
    // that the limit is passed.
    auto over = inflate_body(packed, coding, text.size() - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().too_large);
    // A limit of 0 still admits a stream that inflates to nothing.
    auto empty = inflate_body(compress("", coding), coding, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
  }
}

TEST(InflateBody, ABombStopsAtTheLimit) {
  // 256 MiB of zeros packs into a few hundred KiB; only the limit's worth is ever inflated.
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string packed(1 << 22, '\0');
  // The output is set once, outside the loop, so the pieces from all 256 calls join into one
  // stream; only the last call finishes it.
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  for (int i = 0; i < 256; ++i) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    deflate(&stream, i == 255 ? Z_FINISH : Z_NO_FLUSH);
  }
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  // The limit is 1 MiB, one 256th of the inflated size.
  auto inflated = inflate_body(packed, Coding::Gzip, 1 << 20);
  ASSERT_FALSE(inflated.has_value());
  EXPECT_TRUE(inflated.error().too_large);
}

TEST(InflateBody, MalformedIsNotTooLarge) {
  // The four bad inputs are a cut checksum, plain text, a gzip header where a zlib one is
  // expected, and a whole stream followed by extra bytes. Each would fit the limit, so too_large
  // must stay false.
  const std::string packed = compress("some text that is long enough", Coding::Deflate);
  for (const std::string& bad : {packed.substr(0, packed.size() - 3), std::string("not deflate at all"),
                                 compress("gzip, not deflate"), packed + "trailing"}) {
    auto inflated = inflate_body(bad, Coding::Deflate, 1 << 20);
    ASSERT_FALSE(inflated.has_value()) << bad.size();
    EXPECT_FALSE(inflated.error().too_large);
  }
}

}  // namespace
}  // namespace quillet::http
