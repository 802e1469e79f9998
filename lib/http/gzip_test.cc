#include "http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quillet::http {
namespace {

std::string compress(std::string_view text) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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
  EXPECT_FALSE(gunzip(whole.substr(0, whole.size() - 6)).has_value());
  EXPECT_FALSE(gunzip("plain text, not gzip").has_value());
}

}  // namespace
}  // namespace quillet::http
