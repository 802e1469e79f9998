/*
 * Rewrites request and response heads, query strings and short SQL texts for a proxy in front of
 * ClickHouse, using only its arguments and keeping no state between calls. Both copy functions
 * first collect the names listed in Connection, then filter the fields against them and a fixed
 * hop-by-hop list. The query-string functions share one splitter that hands out a decoded name for
 * comparing and the raw bytes for passing on, so kept parameters are not re-encoded. The rest
 * builds or classifies short texts: query ids, KILL statements, error lines, and the openings of
 * error bodies and SQL.
 */
#include "proxy/forwarding.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "http/message.h"
#include "url/percent_encode.h"

namespace quillet::server::proxy {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string_view trim(std::string_view text) {
  // Only spaces and tabs count as blank. Blank text returns early, so the search from the end
  // always finds a character.
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The field names the Connection fields list: hop-by-hop for this one connection.
std::vector<std::string> connection_options(const bhttp::fields& fields) {
  std::vector<std::string> names;
  // Connection may occur several times in one head, so the whole range is read and not just the
  // first field.
  auto [first, last] = fields.equal_range(bhttp::field::connection);
  for (auto it = first; it != last; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      // Cuts one item off the list per round: "keep-alive, X-Secret-Hop" yields both names, and
      // the empty item in "a,,b" is skipped. With no comma left, substr(0, npos) takes the
      // remainder and the loop ends.
      const size_t comma = rest.find(',');
      const std::string_view token = trim(rest.substr(0, comma));
      if (!token.empty()) names.emplace_back(token);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return names;
}

// `named` has to come from the same head as `name`, because a Connection field speaks only for its
// own message.
bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& named) {
  static constexpr std::array<std::string_view, 7> kHopByHop = {
      "connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade", "proxy-connection"};
  for (auto hop : kHopByHop) {
    if (beast::iequals(name, hop)) return true;
  }
  // Catches proxy fields the array does not list, such as Proxy-Authorization.
  if (name.size() >= 6 && beast::iequals(name.substr(0, 6), "proxy-")) return true;
  return std::ranges::any_of(named, [&](const std::string& option) { return beast::iequals(name, option); });
}

bool is_framing(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "expect");
}

std::string decode_form(std::string_view text) {
  std::string plus_as_space(text);
  // Plus signs are replaced before decoding. The other way round, an encoded plus would end up as
  // a space: "p+q%2Br" must become "p q+r".
  std::ranges::replace(plus_as_space, '+', ' ');
  return url::percent_decode(plus_as_space);
}

// Calls `each(name, value, raw_parameter)` for every "name=value" of a raw query string.
template <class F>
void for_each_parameter(std::string_view raw_query, F&& each) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view parameter = raw_query.substr(0, amp);
    // The query shrinks before the empty check, so stray ampersands cannot stall the loop:
    // "&&user=u&&" makes a single call.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (parameter.empty()) continue;
    // Splits at the first equals sign, so "a=b=c" has the value "b=c", and a bare "b" has an empty
    // value. The value is passed on still encoded; a callback that needs it plain decodes it.
    const size_t eq = parameter.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : parameter.substr(eq + 1);
    each(decode_form(parameter.substr(0, eq)), value, parameter);
  }
}

}  // namespace

void copy_request_fields(const bhttp::fields& from, bhttp::fields& to, std::string_view upstream_host,
                         std::string_view peer_address, bool keep_forwarded_for) {
  const auto named = connection_options(from);
  std::string forwarded_for;
  for (const auto& field : from) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value(field.value().data(), field.value().size());
    if (is_hop_by_hop(name, named) || is_framing(name) || beast::iequals(name, "host") ||
        beast::iequals(name, "x-api-key") || beast::iequals(name, "x-workspace") ||
        beast::iequals(name, "x-real-ip") || beast::iequals(name, "forwarded") ||
        beast::iequals(name, http::kProxyMarkField)) {
      continue;
    }
    // Reached only after the hop-by-hop test, so a chain that Connection names is dropped even
    // when `keep_forwarded_for` is set.
    if (beast::iequals(name, "x-forwarded-for")) {
      if (!keep_forwarded_for || trim(value).empty()) continue;
      // Several X-Forwarded-For fields are joined into one list in the order they came.
      if (!forwarded_for.empty()) forwarded_for += ", ";
      forwarded_for += value;
      continue;
    }
    // insert keeps repeated fields, where set would leave only the last one.
    to.insert(name, value);
  }
  to.set(bhttp::field::host, upstream_host);
  if (!forwarded_for.empty()) forwarded_for += ", ";
  // The peer's address comes last: a kept chain "a, b" becomes "a, b, peer", and without a chain
  // the peer stands alone.
  forwarded_for += peer_address;
  to.set("X-Forwarded-For", forwarded_for);
  mark_as_proxied(to);
}

// set replaces an earlier value, so marking the same head twice still leaves one field.
void mark_as_proxied(bhttp::fields& fields) { fields.set(http::kProxyMarkField, "1"); }

void copy_response_fields(const bhttp::fields& from, bhttp::fields& to) {
  const auto named = connection_options(from);
  for (const auto& field : from) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    // Expect is not filtered here, unlike in requests, so is_framing is not used.
    if (is_hop_by_hop(name, named) || beast::iequals(name, "content-length")) continue;
    to.insert(name, std::string_view(field.value().data(), field.value().size()));
  }
}

std::optional<std::string> query_parameter(std::string_view raw_query, std::string_view name) {
  std::optional<std::string> found;
  for_each_parameter(raw_query, [&](const std::string& parameter_name, std::string_view value, std::string_view) {
    // The first match wins, even with an empty value: "query_id=" gives an empty string, not
    // nullopt.
    if (!found && parameter_name == name) found = decode_form(value);
  });
  return found;
}

std::vector<std::string> parameter_names(std::string_view raw_query) {
  std::vector<std::string> names;
  for_each_parameter(raw_query, [&](const std::string& name, std::string_view, std::string_view) { names.push_back(name); });
  return names;
}

std::string without_parameter(std::string_view raw_query, std::string_view name) {
  std::string kept;
  for_each_parameter(raw_query, [&](const std::string& parameter_name, std::string_view, std::string_view raw) {
    // The decoded name is compared but the raw text is kept, so "query%5Fid=z" is removed as
    // query_id while the other parameters keep their bytes. Empty parts between ampersands
    // disappear.
    if (parameter_name == name) return;
    if (!kept.empty()) kept += '&';
    kept += raw;
  });
  return kept;
}

std::string upstream_target(const url::Url& base, std::string_view rest, std::string_view raw_query,
                            const std::vector<std::string>& extra) {
  std::string target = base.path.empty() ? "/" : base.path;
  // Exactly one slash joins the two paths: "/clickhouse" and "/replicas_status" give
  // "/clickhouse/replicas_status".
  if (!target.ends_with('/')) target += '/';
  while (rest.starts_with('/')) rest.remove_prefix(1);
  target += rest;
  std::string query = base.query.value_or("");
  // Puts an ampersand only between parts that have text, so an empty client query or an empty
  // extra leaves no stray separator.
  auto append = [&](std::string_view part) {
    if (part.empty()) return;
    if (!query.empty()) query += '&';
    query += part;
  };
  append(raw_query);
  for (const auto& parameter : extra) append(parameter);
  if (!query.empty()) {
    target += '?';
    target += query;
  }
  return target;
}

std::string host_field(const url::Url& base) { return base.host_with_port(); }

bool runs_query(std::string_view method, std::string_view rest, std::string_view raw_query) {
  // `rest` is compared as given, without the slash stripping of upstream_target, so "/" counts as
  // a path and not as the root.
  return rest.empty() && (method == "POST" || !raw_query.empty());
}

std::string fresh_query_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Not a secret: uniqueness is all that matters, and the clock gives enough of it.
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(now >> ((i % 8) * 8));
  }
  // Overwrites the bits a UUID reserves: a byte of 0xab becomes 0x4b here, and 0xff becomes 0xbf
  // in the next line.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 1
  // Holds 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string kill_statement(std::string_view query_id) {
  std::string statement = "KILL QUERY WHERE query_id = '";
  // Escapes in a single pass, so added backslashes are not escaped again. Without the backslash
  // case, an id ending in one would swallow the closing quote.
  for (const char c : query_id) {
    switch (c) {
      case '\\': statement += "\\\\"; break;
      case '\'': statement += "\\'"; break;
      case '\n': statement += "\\n"; break;
      case '\r': statement += "\\r"; break;
      case '\t': statement += "\\t"; break;
      case '\0': statement += "\\0"; break;
      default: statement += c;
    }
  }
  statement += '\'';
  return statement;
}

Credentials credentials_of(const bhttp::fields& fields, std::string_view raw_query) {
  Credentials credentials;
  for (const std::string_view name : {"Authorization", "X-ClickHouse-User", "X-ClickHouse-Key"}) {
    if (auto it = fields.find(name); it != fields.end()) {
      // The name is stored in the spelling of the list above, not the client's, and find takes the
      // first field of that name.
      credentials.fields.emplace_back(name, std::string(it->value()));
    }
  }
  for_each_parameter(raw_query, [&](const std::string& name, std::string_view, std::string_view raw) {
    // Kept encoded, so it can go into another query string as it is. Repeated parameters are all
    // kept, in order.
    if (name == "user" || name == "password") credentials.parameters.emplace_back(raw);
  });
  return credentials;
}

bool is_type_mismatch(const bhttp::fields& answer_head, std::string_view body_start) {
  if (auto code = answer_head.find("X-ClickHouse-Exception-Code"); code != answer_head.end()) {
    // When the field is present it decides alone, and the body is not looked at.
    return std::string_view(code->value().data(), code->value().size()) == "53";
  }
  const size_t begin = body_start.find_first_not_of(" \t\r\n");
  // The comma belongs to the match; without it "Code: 530," would pass as well.
  return begin != std::string_view::npos && body_start.substr(begin).starts_with("Code: 53,");
}

std::optional<bool> starts_with_insert(std::string_view start, bool complete) {
  // Skips blanks and comments in turn until something else starts. An unclosed comment is a plain
  // no when the text is complete, and undecided otherwise.
  for (;;) {
    const size_t begin = start.find_first_not_of(" \t\r\n\f\v");
    start = begin == std::string_view::npos ? std::string_view() : start.substr(begin);
    if (start.starts_with("--")) {
      const size_t end = start.find('\n');
      if (end == std::string_view::npos) return complete ? std::optional(false) : std::nullopt;
      start.remove_prefix(end + 1);
    } else if (start.starts_with("/*")) {
      const size_t end = start.find("*/", 2);
      if (end == std::string_view::npos) return complete ? std::optional(false) : std::nullopt;
      start.remove_prefix(end + 2);
    } else {
      break;
    }
  }
  constexpr std::string_view kInsert = "insert";
  // A lone "-" or "/" may open a comment, and a prefix of the keyword may become it.
  if (!complete && start.size() <= kInsert.size() &&
      (start == "-" || start == "/" || beast::iequals(start, kInsert.substr(0, start.size())))) {
    // Covers an empty start, "INS", and also a full "INSERT", whose next character could still
    // make it "INSERTED".
    return std::nullopt;
  }
  if (start.size() < kInsert.size() || !beast::iequals(start.substr(0, kInsert.size()), kInsert)) return false;
  if (start.size() == kInsert.size()) return true;
  const unsigned char next = static_cast<unsigned char>(start[kInsert.size()]);
  // The keyword must end here: "insert into" passes, "insert_log" does not. Bytes from 0x80 up
  // count as part of a word.
  return !(std::isalnum(next) || next == '_' || next >= 0x80);
}

std::string error_line(std::string_view destination_id, std::string_view cause) {
  std::string line = "upstream of ";
  line += destination_id;
  line += ' ';
  // Each line break becomes one space, so the length of the cause is unchanged.
  for (const char c : cause) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  return line;
}

http::Response error_answer(unsigned status, std::string_view destination_id, std::string_view cause) {
  http::Response response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = error_line(destination_id, cause);
  return response;
}

}  // namespace quillet::server::proxy
