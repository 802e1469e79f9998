/*
 * Finds a request's client by gathering the forwarded entries of all header fields into one list,
 * in order, and walking it from the right for as long as the entries are trusted.
 */
#include "http/client_address.h"

#include <vector>

namespace quillet::server::http {

namespace bhttp = boost::beast::http;
namespace ip = boost::asio::ip;

std::string client_address(std::string_view peer, const bhttp::fields& head, const Networks& trusted) {
  if (!trusted.contains(peer)) return std::string(peer);
  std::vector<std::string_view> chain;
  auto [first, last] = head.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t begin = entry.find_first_not_of(" \t");
      if (begin == std::string_view::npos) continue;
      chain.push_back(entry.substr(begin, entry.find_last_not_of(" \t") - begin + 1));
    }
  }
  std::string client(peer);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::string_view entry = *it;
    // Brackets come off before parsing, so "[2001:db8::1]" is read as 2001:db8::1.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(entry), ec);
    // The client is still the last good hop here, or the peer when this is the first entry looked
    // at.
    if (ec) break;
    // Written out anew from the parsed address, so different spellings of one address give the
    // same string.
    client = address.to_string();
    if (!trusted.contains(address)) break;
  }
  return client;
}

}  // namespace quillet::server::http
