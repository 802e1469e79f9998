#include "json/check_ahead.h"

#include <string_view>
#include <system_error>

namespace quillet::json {

void CheckAhead::begin(const char* data, size_t size) {
  if (size < kWorthIt || thread_.joinable()) return;
  try {
    thread_ = std::thread([this, data, size] {
      try {
        if (auto plan = check_text(std::string_view(data, size), &arrival_)) {
          result_ = CheckedText{data, size, std::move(*plan)};
        }
      } catch (const std::bad_alloc&) {
        // The printer checks the text itself.
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the printer checks the text itself.
  }
}

void CheckAhead::end() {
  if (!thread_.joinable()) return;
  arrival_.end();
  thread_.join();
}

}  // namespace quillet::json
