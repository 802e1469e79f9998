#include "http/framing.h"

#include <gtest/gtest.h>

namespace quillet::server::http {
namespace {

TEST(FramingTest, TransferEncoding) {
  struct Case {
    std::vector<std::string> fields;  // one Transfer-Encoding field each
    unsigned status;                  // 0: framed and understood
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{"chunked"}, 0},
      {{"Chunked"}, 0},
      {{" , chunked ,"}, 0},
      // A coding before the final chunked: the end is known, the coding is not understood.
      {{"gzip, chunked"}, 501},
      {{"gzip", "chunked"}, 501},
      {{"identity, chunked"}, 501},
      // Without a last chunked the body's end is guesswork.
      {{"chunked, gzip"}, 400},
      {{"chunked", "identity"}, 400},
      {{"gzip"}, 400},
      {{"identity"}, 400},
      {{"xchunked"}, 400},
      {{""}, 400},
      {{"chunked, chunked"}, 400},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields head;
    for (const auto& value : c.fields) head.insert(boost::beast::http::field::transfer_encoding, value);
    const auto refusal = framing_refusal(head);
    std::string shown;
    for (const auto& value : c.fields) shown += "[" + value + "]";
    EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << shown;
  }
}

}  // namespace
}  // namespace quillet::server::http
