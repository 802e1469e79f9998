#include "json/write.h"

#include <charconv>
#include <cmath>

namespace quillet::json {

void append_json_string(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  // Copy the long stretches that need no escape in one go; SQL is mostly such stretches.
  while (true) {
    const size_t clean = clean_prefix(utf8);
    out.append(utf8.data(), clean);
    if (clean == utf8.size()) break;
    char escape[6];
    out.append(escape, write_escape(escape, static_cast<unsigned char>(utf8[clean])));
    utf8.remove_prefix(clean + 1);
  }
  out += '"';
}

char* write_double(char* p, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  char* end = std::to_chars(p, p + kMaxDouble - 2, d).ptr;
  if (std::string_view(p, static_cast<size_t>(end - p)).find_first_of(".e") == std::string_view::npos) {
    std::memcpy(end, ".0", 2);
    end += 2;
  }
  return end;
}

}  // namespace quillet::json
