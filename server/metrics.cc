/*
 * Counts requests and proxied traffic in atomic counters and renders them as Prometheus text.
 * Requests go straight to a fixed array by endpoint, while proxied calls and rewritten lists first
 * pass through destination(), which finds or creates the counters for an id or falls back to the
 * shared "other" entry. The mutex guards only the two maps, not the counters: entries are never
 * erased, so references to them outlive the lock. A rendering made during traffic can therefore
 * mix counts from slightly different moments.
 */
#include "metrics.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "json/write.h"

namespace quillet::server {
namespace {

// Indexed by the value of EndpointLabel, so the order must match the enum. A name left out still
// compiles and shows as an empty label.
constexpr std::array<std::string_view, kEndpoints> kEndpointLabels = {
    "healthz", "bootstrap", "rewrite", "destinations", "destination", "proxy", "metrics", "readyz", "other"};

// Position is the status divided by 100, less one; proxied() relies on the last entry being the
// catch-all.
constexpr std::array<std::string_view, 6> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};

// The size follows kLatencyBounds but the texts do not: a changed or added bound needs its label
// edited at the same position.
constexpr std::array<std::string_view, Metrics::kLatencyBounds.size()> kLatencyLabels = {
    "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "5", "30"};

// The label of the destinations past the cap, and of any id not in the store's form.
constexpr std::string_view kOtherDestination = "other";
constexpr size_t kLongestId = 64;

// The store makes ids of lower-case hex digits; anything else is not one of its ids, and a
// label value made of these needs no escaping.
bool is_destination_id(std::string_view id) {
  // all_of is true of an empty range, so the empty id needs its own test. The label "other" fails
  // the check too, so no id can collide with it.
  return !id.empty() && id.size() <= kLongestId &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Relaxed order is enough because no other data is published through a counter; fetch_add alone
// keeps concurrent additions from being lost.
void add(std::atomic<uint64_t>& counter, uint64_t amount) { counter.fetch_add(amount, std::memory_order_relaxed); }

uint64_t read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

void append_number(std::string& out, uint64_t value) { out += std::to_string(value); }

void append_seconds(std::string& out, uint64_t nanoseconds) {
  char buffer[json::kMaxDouble];
  // write_double returns the end of what it wrote, and just that range is appended: 1500000000
  // nanoseconds become 1.5.
  char* end = json::write_double(buffer, static_cast<double>(nanoseconds) / 1e9);
  out.append(buffer, end);
}

void append_header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

// The atomics make this neither copyable nor movable, so it lives behind a unique_ptr, which also
// keeps its address fixed when the map rehashes.
struct Metrics::Destination {
  explicit Destination(std::string_view name) : id(name) {}
  const std::string id;
  std::array<std::atomic<uint64_t>, kStatusClasses.size()> by_status_class{};
  // Not cumulative: each counts the waits above the previous bound; the last, those above all.
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> latency_buckets{};
  std::atomic<uint64_t> latency_nanoseconds{0};
  std::atomic<uint64_t> lists_rewritten{0};
};

// The fallback entry exists from the start and stays outside destinations_, so it can be returned
// without a lock and uses up no workspace's cap.
Metrics::Metrics(size_t max_destinations)
    : max_destinations_(max_destinations), others_(std::make_unique<Destination>(kOtherDestination)) {}

// Defined here because the header only declares Destination, and unique_ptr needs the complete
// type to delete it.
Metrics::~Metrics() = default;

void Metrics::request(EndpointLabel endpoint, unsigned status, uint64_t bytes_in, uint64_t bytes_out) {
  auto& counters = endpoints_[static_cast<size_t>(endpoint)];
  const bool known = status >= kFirstStatus && status < kFirstStatus + kStatuses;
  // Slot 0 takes codes outside 100 to 599; the others are shifted by one, so 200 goes to slot 101
  // and 599 to slot 500.
  add(counters.by_status[known ? status - kFirstStatus + 1 : 0], 1);
  add(counters.bytes_in, bytes_in);
  add(counters.bytes_out, bytes_out);
}

// Entries are keyed by id alone: a known id is returned whichever workspace asks, and it counts
// against the cap of the workspace that first brought it.
Metrics::Destination& Metrics::destination(std::string_view workspace, std::string_view id) {
  if (!is_destination_id(id)) return *others_;
  {
    std::shared_lock lock(destinations_mutex_);
    if (auto found = destinations_.find(id); found != destinations_.end()) return *found->second;
  }
  std::unique_lock lock(destinations_mutex_);
  // Looked up again because another thread may have added the id between the two locks; without
  // this the workspace would be charged twice for it.
  if (auto found = destinations_.find(id); found != destinations_.end()) return *found->second;
  auto labels = labels_per_workspace_.find(workspace);
  if (labels == labels_per_workspace_.end()) labels = labels_per_workspace_.emplace(std::string(workspace), 0).first;
  // With a cap of 2, the first two new ids raise the count to 2 and the third gets the fallback,
  // without being stored.
  if (labels->second >= max_destinations_) return *others_;
  ++labels->second;
  auto [entry, _] = destinations_.emplace(std::string(id), std::make_unique<Destination>(id));
  return *entry->second;
}

void Metrics::proxied(std::string_view workspace, std::string_view destination_id, unsigned status,
                      std::chrono::nanoseconds latency) {
  Destination& counters = destination(workspace, destination_id);
  const size_t status_class = status >= 100 && status < 600 ? status / 100 - 1 : kStatusClasses.size() - 1;
  add(counters.by_status_class[status_class], 1);
  const double seconds = std::chrono::duration<double>(latency).count();
  // lower_bound gives the first bound not below the wait, which matches the inclusive meaning of
  // le: 0.001 s goes to bucket 0, 0.001001 s to bucket 1, and 31 s to the extra bucket 12.
  const size_t bucket = static_cast<size_t>(
      std::ranges::lower_bound(kLatencyBounds, seconds) - kLatencyBounds.begin());
  add(counters.latency_buckets[bucket], 1);
  // A negative wait is added as zero, since the cast to unsigned would turn it into a huge sum.
  add(counters.latency_nanoseconds, static_cast<uint64_t>(std::max<int64_t>(latency.count(), 0)));
}

void Metrics::lists_rewritten(std::string_view workspace, std::string_view destination_id, uint64_t count) {
  add(destination(workspace, destination_id).lists_rewritten, count);
}

std::string Metrics::render() const {
  std::string out;

  append_header(out, "quillet_http_requests_total", "counter", "Requests answered, by endpoint and status.");
  for (size_t e = 0; e < kEndpoints; ++e) {
    const auto& by_status = endpoints_[e].by_status;
    for (size_t s = 0; s < by_status.size(); ++s) {
      const uint64_t count = read(by_status[s]);
      // Unused pairs are left out; otherwise each rendering would carry 9 × 501 = 4509 lines here.
      if (count == 0) continue;
      out += "quillet_http_requests_total{endpoint=\"";
      out += kEndpointLabels[e];
      out += "\",status=\"";
      if (s == 0) out += "other";
      else append_number(out, kFirstStatus + s - 1);
      out += "\"} ";
      append_number(out, count);
      out += '\n';
    }
  }
  const struct {
    std::string_view name;
    std::string_view help;
    std::atomic<uint64_t> EndpointCounters::*field;
  } byte_counters[] = {
      {"quillet_http_request_bytes_total", "Request body bytes read, by endpoint.", &EndpointCounters::bytes_in},
      {"quillet_http_response_bytes_total", "Answer body bytes written, by endpoint.", &EndpointCounters::bytes_out},
  };
  for (const auto& counter : byte_counters) {
    append_header(out, counter.name, "counter", counter.help);
    for (size_t e = 0; e < kEndpoints; ++e) {
      const auto& counters = endpoints_[e];
      // One answered request is enough to show an endpoint, so a byte total of 0 is printed for it
      // rather than missing.
      const bool seen = std::ranges::any_of(counters.by_status, [](const auto& c) { return read(c) > 0; });
      if (!seen) continue;
      out += counter.name;
      out += "{endpoint=\"";
      out += kEndpointLabels[e];
      out += "\"} ";
      append_number(out, read(counters.*counter.field));
      out += '\n';
    }
  }

  // Destinations by id, those past the cap last.
  std::vector<const Destination*> destinations;
  {
    // Only pointers are gathered under the lock, so formatting does not hold up a thread that is
    // adding a destination.
    std::shared_lock lock(destinations_mutex_);
    destinations.reserve(destinations_.size() + 1);
    for (const auto& [_, entry] : destinations_) destinations.push_back(entry.get());
  }
  // The map has no stable order, hence the sort; the fallback is appended afterwards to stay last.
  std::ranges::sort(destinations, {}, &Destination::id);
  destinations.push_back(others_.get());
  auto seen = [](const Destination& d) {
    return std::ranges::any_of(d.by_status_class, [](const auto& c) { return read(c) > 0; }) ||
           read(d.lists_rewritten) > 0;
  };
  // Filtered once for all three families below, so they list the same destinations even if counts
  // change meanwhile.
  std::erase_if(destinations, [&](const Destination* d) { return !seen(*d); });
  // Leaves the brace open, so the caller can add another label or close it.
  auto open = [&out](std::string_view name, const Destination& d) {
    out += name;
    out += "{destination=\"";
    out += d.id;
    out += '"';
  };

  append_header(out, "quillet_proxy_requests_total", "counter",
                "Requests forwarded to an upstream, by destination and status class.");
  for (const Destination* d : destinations) {
    for (size_t c = 0; c < kStatusClasses.size(); ++c) {
      const uint64_t count = read(d->by_status_class[c]);
      if (count == 0) continue;
      open("quillet_proxy_requests_total", *d);
      out += ",status_class=\"";
      out += kStatusClasses[c];
      out += "\"} ";
      append_number(out, count);
      out += '\n';
    }
  }

  append_header(out, "quillet_proxy_upstream_latency_seconds", "histogram",
                "Wait for the upstream's answer head, by destination.");
  for (const Destination* d : destinations) {
    uint64_t cumulative = 0;
    for (size_t b = 0; b < d->latency_buckets.size(); ++b) {
      // The format wants running totals: stored counts of 1, 1, 0 come out as 1, 2, 2.
      cumulative += read(d->latency_buckets[b]);
      open("quillet_proxy_upstream_latency_seconds_bucket", *d);
      out += ",le=\"";
      out += b < kLatencyLabels.size() ? kLatencyLabels[b] : "+Inf";
      out += "\"} ";
      append_number(out, cumulative);
      out += '\n';
    }
    open("quillet_proxy_upstream_latency_seconds_sum", *d);
    out += "} ";
    append_seconds(out, read(d->latency_nanoseconds));
    out += '\n';
    open("quillet_proxy_upstream_latency_seconds_count", *d);
    out += "} ";
    // Taken from the buckets just printed rather than read again, so it equals the +Inf sample
    // even while waits are being counted.
    append_number(out, cumulative);
    out += '\n';
  }

  append_header(out, "quillet_proxy_in_lists_rewritten_total", "counter",
                "IN lists moved into external data, by destination.");
  for (const Destination* d : destinations) {
    open("quillet_proxy_in_lists_rewritten_total", *d);
    out += "} ";
    append_number(out, read(d->lists_rewritten));
    out += '\n';
  }
  return out;
}

}  // namespace quillet::server
