#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet::json {

// Builds one compact JSON object, members in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(size_t expected_size = 64);

  ObjectWriter& string(std::string_view name, std::string_view value);
  ObjectWriter& number(std::string_view name, uint64_t value);
  ObjectWriter& boolean(std::string_view name, bool value);
  ObjectWriter& null(std::string_view name);
  // `json` must already be one JSON value.
  ObjectWriter& raw(std::string_view name, std::string_view json);

  // The object text; the writer is spent afterwards.
  std::string finish();

 private:
  void key(std::string_view name);
  std::string out_;
  bool first_ = true;
};

}  // namespace quillet::json
