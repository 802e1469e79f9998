#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

  // An array member of objects, written in place rather than built apart and copied in (an
  // answer's statements can be most of a gigabyte): open_array, then open_object, its members
  // and close_object for each item, then close_array.
  ObjectWriter& open_array(std::string_view name);
  ObjectWriter& open_object();
  ObjectWriter& close_object();
  ObjectWriter& close_array();

  // The object text; the writer is spent afterwards.
  std::string finish();

 private:
  void key(std::string_view name);
  void separate();
  std::string out_;
  // Per open object or array, innermost last: whether nothing has been written in it yet.
  std::vector<bool> first_{true};
};

}  // namespace quillet::json
