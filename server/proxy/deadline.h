#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace quillet::server::proxy {

using Clock = std::chrono::steady_clock;

// Every wait of the proxy's coroutines gives its error back as a value: the proxy answers each
// failure itself, and nothing it awaits throws.
inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Calls `on_expiry` when a wait outlasts its time. Disarmed, it calls nothing even when its
// timer already fired: the waiting code has moved on and what it referred to may be gone.
class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& executor)
      : timer_(executor), armed_(std::make_shared<bool>(false)) {}
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(Clock::duration after, std::function<void()> on_expiry) {
    *armed_ = false;
    armed_ = std::make_shared<bool>(true);
    timer_.expires_after(after);
    timer_.async_wait([armed = armed_, on_expiry = std::move(on_expiry)](boost::system::error_code ec) {
      if (ec || !*armed) return;
      *armed = false;
      on_expiry();
    });
  }
  void disarm() {
    *armed_ = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

}  // namespace quillet::server::proxy
