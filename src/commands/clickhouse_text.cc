/*
 * Renders destinations as text for the terminal. Text from the service or the user goes through
 * shown() before it is styled or appended, while fixed labels and numbers do not need it. The
 * single-record view ends with next steps, and whether these mention the API key depends on the
 * parsed path of the proxy base URL.
 */
#include "commands/clickhouse_text.h"

#include "output/style.h"
#include "output/terminal_text.h"
#include "url/url.h"

namespace quillet {
namespace {

// The trailing slash keeps out "/v1/proxy/clickhouse" itself and longer names such as
// "/v1/proxy/clickhouse2".
constexpr std::string_view kProxyPathPrefix = "/v1/proxy/clickhouse/";

// Appends the value as given, so callers pass outside text through shown() first.
void label_line(std::string& out, std::string_view indent, std::string_view label, std::string_view value) {
  out += indent;
  out += styled(label, style::kLabel);
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

bool proxy_needs_api_key(std::string_view proxy_base_url) {
  auto parsed = url::parse(proxy_base_url);
  // A URL that fails to parse gives false here rather than an error. The path is compared after
  // parsing, so the host, port, query and fragment play no part.
  return parsed && !parsed->opaque_path && parsed->path.starts_with(kProxyPathPrefix);
}

std::string destination_text(std::string_view title, const ClickHouseDestination& destination) {
  // shown() runs first so that it sees only the service's text, not the styling added around it.
  // The result is used twice below.
  const std::string proxy = styled(shown(destination.proxy_base_url), style::kValue);
  std::string out = styled(title, style::kHeading);
  out += "\n\n";
  label_line(out, "", "Name:", shown(destination.name));
  label_line(out, "", "ID:", styled(shown(destination.id), style::kDim));
  label_line(out, "", "Upstream:", shown(destination.upstream_base_url));
  label_line(out, "", "Proxy base URL:", proxy);
  label_line(out, "", "Proxy path:", shown(destination.proxy_path));
  label_line(out, "", "Min IN-list items:", std::to_string(destination.min_in_list_items));
  out += '\n';
  out += styled("Next", style::kHeading);
  out += '\n';
  out += "  Point your ClickHouse HTTP client at ";
  out += proxy;
  out += '\n';
  if (proxy_needs_api_key(destination.proxy_base_url)) {
    out += "  Raw HTTP requests to that proxy also need your Quillet API key in ";
    out += styled("X-API-Key", style::kLabel);
    out += '\n';
  }
  return out;
}

std::string destination_list_text(const ClickHouseDestinationList& list) {
  // Returns early so that an empty list gives one plain sentence instead of a heading with nothing
  // under it.
  if (list.destinations.empty()) {
    std::string out = styled("No ClickHouse destinations.", style::kDim);
    out += '\n';
    return out;
  }
  std::string out = styled("ClickHouse destinations", style::kHeading);
  out += "\n\n";
  for (const auto& destination : list.destinations) {
    out += styled(shown(destination.name), style::kValue);
    out += "  ";
    out += styled(shown(destination.id), style::kDim);
    out += '\n';
    label_line(out, "  ", "Proxy:", shown(destination.proxy_base_url));
    label_line(out, "  ", "Upstream:", shown(destination.upstream_base_url));
    label_line(out, "  ", "Min IN-list items:", std::to_string(destination.min_in_list_items));
    // Each record ends with a blank line, the last one included.
    out += '\n';
  }
  return out;
}

std::string deleted_text(std::string_view id) {
  std::string out = styled("Deleted ClickHouse destination", style::kHeading);
  out += ' ';
  out += styled(shown(id), style::kDim);
  out += '\n';
  return out;
}

}  // namespace quillet
