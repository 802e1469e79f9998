#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/read_error.h"

namespace quillet::json {

// Reading JSON documents into typed records.
//
// A record type names its members and what each holds. A document gives a record either as an
// object, whose members may come in any order, or as an array of the member values in declared
// order. Unknown object members are skipped; a member given twice, a value of the wrong type, a
// missing required member and an array of the wrong length are errors. Members held in a
// std::optional are optional: missing or null leaves them empty.
//
// The document is read in one pass that also checks its syntax; only when that pass stops does
// a byte-by-byte look say where a syntax fault is, and a fault of syntax anywhere in the document
// is reported before any fault of shape.

enum class Kind { string, u64, boolean, record, records, strings };

using Scalar = std::variant<std::string, uint64_t, bool>;

struct RecordShape;

struct Member {
  std::string name;
  Kind kind;
  bool optional = false;
  std::shared_ptr<const RecordShape> shape;  // record and records
  // Scalar kinds: stores the value read into the record.
  std::function<void(void* record, Scalar value)> assign;
  // Record kinds: the nested record to fill; for records, a new element at the end. Strings: the
  // std::vector<std::string> to fill.
  std::function<void*(void* record)> nested;
};

struct RecordShape {
  std::string name;  // errors say "expected struct {name}"
  std::vector<Member> members;
};

// Reads `json` into the record at `record`, whose layout `shape` describes. `capacity` is how many
// bytes from json.data() may be read: with simdjson's padding (64 bytes) past the text the
// document is read where it lies, otherwise it is first copied once into a padded buffer.
std::expected<void, ReadError> read_into(std::string_view json, size_t capacity, const RecordShape& shape,
                                         void* record);

template <class V>
concept ScalarField = std::same_as<V, std::string> || std::same_as<V, uint64_t> || std::same_as<V, bool>;

template <class T>
class RecordType {
 public:
  explicit RecordType(std::string name) : shape_(std::make_shared<RecordShape>()) { shape_->name = std::move(name); }

  template <ScalarField V>
  RecordType& member(std::string name, V T::*field) {
    return add(std::move(name), kind_of<V>(), false, [field](void* r, Scalar v) {
      static_cast<T*>(r)->*field = std::get<V>(std::move(v));
    });
  }

  template <ScalarField V>
  RecordType& member(std::string name, std::optional<V> T::*field) {
    return add(std::move(name), kind_of<V>(), true, [field](void* r, Scalar v) {
      static_cast<T*>(r)->*field = std::get<V>(std::move(v));
    });
  }

  template <class U>
  RecordType& member(std::string name, U T::*field, const RecordType<U>& type) {
    return add_nested(std::move(name), Kind::record, false, type,
                      [field](void* r) -> void* { return &(static_cast<T*>(r)->*field); });
  }

  // An array of strings; missing or null leaves it empty. Anything else is refused as
  // "{name} must be an array of strings".
  RecordType& member(std::string name, std::optional<std::vector<std::string>> T::*field) {
    shape_->members.push_back(Member{std::move(name), Kind::strings, true, nullptr, nullptr,
                                     [field](void* r) -> void* { return &(static_cast<T*>(r)->*field).emplace(); }});
    return *this;
  }

  template <class U>
  RecordType& member(std::string name, std::optional<U> T::*field, const RecordType<U>& type) {
    return add_nested(std::move(name), Kind::record, true, type,
                      [field](void* r) -> void* { return &(static_cast<T*>(r)->*field).emplace(); });
  }

  template <class U>
  RecordType& member(std::string name, std::vector<U> T::*field, const RecordType<U>& type) {
    return add_nested(std::move(name), Kind::records, false, type,
                      [field](void* r) -> void* { return &(static_cast<T*>(r)->*field).emplace_back(); });
  }

  const std::shared_ptr<RecordShape>& shape() const { return shape_; }

 private:
  template <class V>
  static constexpr Kind kind_of() {
    if constexpr (std::same_as<V, std::string>) return Kind::string;
    else if constexpr (std::same_as<V, uint64_t>) return Kind::u64;
    else return Kind::boolean;
  }

  RecordType& add(std::string name, Kind kind, bool optional, std::function<void(void*, Scalar)> assign) {
    shape_->members.push_back(Member{std::move(name), kind, optional, nullptr, std::move(assign), nullptr});
    return *this;
  }

  template <class U>
  RecordType& add_nested(std::string name, Kind kind, bool optional, const RecordType<U>& type,
                         std::function<void*(void*)> nested) {
    shape_->members.push_back(Member{std::move(name), kind, optional, type.shape(), nullptr, std::move(nested)});
    return *this;
  }

  std::shared_ptr<RecordShape> shape_;
};

// `capacity` as for read_into: a request body kept in a std::string with spare capacity is read
// without a copy.
template <class T>
std::expected<T, ReadError> read_record(std::string_view json, size_t capacity, const RecordType<T>& type) {
  T record{};
  if (auto read = read_into(json, capacity, *type.shape(), &record); !read)
    return std::unexpected(std::move(read.error()));
  return record;
}

template <class T>
std::expected<T, ReadError> read_record(std::string_view json, const RecordType<T>& type) {
  return read_record(json, json.size(), type);
}

}  // namespace quillet::json
