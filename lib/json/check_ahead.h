#pragma once

#include <cstddef>
#include <optional>
#include <thread>

#include "json/arrival.h"
#include "json/pretty_text.h"

namespace quillet::json {

// Checks a large JSON text on a thread of its own while it arrives, so that printing it can start
// once the last byte is in instead of after another pass over it. A check that fails or cannot
// start costs nothing but the work: the printer then checks the text itself.
class CheckAhead {
 public:
  CheckAhead() = default;
  CheckAhead(const CheckAhead&) = delete;
  CheckAhead& operator=(const CheckAhead&) = delete;
  ~CheckAhead() { end(); }

  // The text will arrive at `data`, `size` bytes. Small texts are not worth a thread.
  void begin(const char* data, size_t size);
  // `bytes` from the start have arrived.
  void arrived(size_t bytes) {
    if (thread_.joinable()) arrival_.arrived(bytes);
  }
  // No more bytes will come. Returns once the thread no longer reads the text.
  void end();

  // The text checked, when all of it arrived and passed; for PrintOptions::checked.
  const CheckedText* checked() const { return result_ ? &*result_ : nullptr; }

 private:
  static constexpr size_t kWorthIt = size_t{1} << 20;

  ArrivalCount arrival_;
  std::thread thread_;
  std::optional<CheckedText> result_;
};

}  // namespace quillet::json
