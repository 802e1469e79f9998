#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillet::server {

// The fixed set of names requests are counted under: never the path itself, which a caller
// chooses and which carries destination ids.
enum class EndpointLabel { Healthz, Bootstrap, Rewrite, Destinations, Destination, Proxy, Metrics, Readyz, Other };
inline constexpr size_t kEndpoints = 9;

// Counters of the service, shown in the Prometheus text format. Only counts and destination
// ids: nothing that names a key, a query, a destination's name or where it points.
// Every call may come from any thread at any time; counting takes no lock, except a shared one
// to find a destination's counters.
class Metrics {
 public:
  // Destinations counted each under their own id, up to `max_destinations` per workspace; a
  // workspace's destinations seen after its first `max_destinations` are counted under the label
  // "other", so no caller can make the set grow past its own part, nor push another workspace's
  // destinations out of it.
  explicit Metrics(size_t max_destinations = 1000);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A request answered: its status, the body bytes read and the answer bytes written.
  void request(EndpointLabel endpoint, unsigned status, uint64_t bytes_in, uint64_t bytes_out);
  // A request forwarded to a destination of `workspace`, answered with `status` after `latency`
  // (the wait for the upstream's answer head). The workspace is never shown.
  void proxied(std::string_view workspace, std::string_view destination_id, unsigned status,
               std::chrono::nanoseconds latency);
  // IN lists moved out of a query sent to a destination.
  void lists_rewritten(std::string_view workspace, std::string_view destination_id, uint64_t count);

  // The exposition, version 0.0.4.
  std::string render() const;

  // Upper bounds of the upstream latency buckets, in seconds, and as the `le` label shows them.
  static constexpr std::array<double, 12> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    5,     30};

  struct Destination;

 private:
  // Status codes 100 to 599 each count on their own; anything else as 0.
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kStatuses = 500;
  struct EndpointCounters {
    std::array<std::atomic<uint64_t>, kStatuses + 1> by_status{};
    std::atomic<uint64_t> bytes_in{0};
    std::atomic<uint64_t> bytes_out{0};
  };

  Destination& destination(std::string_view workspace, std::string_view id);

  std::array<EndpointCounters, kEndpoints> endpoints_{};
  const size_t max_destinations_;
  mutable std::shared_mutex destinations_mutex_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::unique_ptr<Destination>, Hash, std::equal_to<>> destinations_;
  // Destinations counted under their own id, per workspace.
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> labels_per_workspace_;
  std::unique_ptr<Destination> others_;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace quillet::server
