#include "encoding/content_type.h"

#include <algorithm>

namespace quillet::encoding {
namespace {

bool is_header_value_char(char c) { return c == '\t' || (c >= ' ' && c <= '~'); }

bool is_http_white_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_token_char); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim_http_white_space_end(std::string_view s) {
  while (!s.empty() && is_http_white_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the text up to (not including) the first of `stops`, and moves past it.
std::string_view take_until(std::string_view& rest, std::string_view stops) {
  const size_t end = std::min(rest.find_first_of(stops), rest.size());
  const std::string_view taken = rest.substr(0, end);
  rest.remove_prefix(end);
  return taken;
}

// `rest` starts with a double quote. Reads the quoted string and returns its value with the
// backslash escapes resolved; an unterminated string runs to the end of the input.
std::string take_quoted_string(std::string_view& rest) {
  std::string value;
  rest.remove_prefix(1);
  while (true) {
    value += take_until(rest, "\"\\");
    if (rest.empty()) break;
    const char quote_or_backslash = rest.front();
    rest.remove_prefix(1);
    if (quote_or_backslash == '"') break;
    if (rest.empty()) {
      value += '\\';
      break;
    }
    value += rest.front();
    rest.remove_prefix(1);
  }
  return value;
}

}  // namespace

std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  if (!std::ranges::all_of(content_type, is_header_value_char)) return std::nullopt;

  std::string_view rest = content_type;
  while (!rest.empty() && is_http_white_space(rest.front())) rest.remove_prefix(1);
  rest = trim_http_white_space_end(rest);

  const std::string_view type = take_until(rest, "/");
  if (!is_token(type) || rest.empty()) return std::nullopt;
  rest.remove_prefix(1);
  const std::string_view subtype = trim_http_white_space_end(take_until(rest, ";"));
  if (!is_token(subtype)) return std::nullopt;

  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    while (!rest.empty() && is_http_white_space(rest.front())) rest.remove_prefix(1);
    const std::string_view name = take_until(rest, ";=");
    if (!rest.empty()) {
      if (rest.front() == ';') continue;
      rest.remove_prefix(1);  // the "="
    }
    if (rest.empty()) break;

    std::string value;
    if (rest.front() == '"') {
      value = take_quoted_string(rest);
      take_until(rest, ";");
    } else {
      value = trim_http_white_space_end(take_until(rest, ";"));
      if (value.empty()) continue;
    }
    // Every remaining character is a valid quoted-string character, so only the name is checked.
    if (is_token(name) && equals_ignoring_ascii_case(name, "charset")) return value;
  }
  return std::nullopt;
}

}  // namespace quillet::encoding
