#include "json/record.h"

#include <simdjson.h>

#include "error/quote.h"
#include "json/number.h"
#include "json/syntax.h"

namespace quillet::json {
namespace {

namespace ondemand = simdjson::ondemand;

using Result = std::expected<void, ReadError>;

std::string_view trim_trailing_white_space(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\t' || token.back() == '\r'))
    token.remove_suffix(1);
  return token;
}

std::string expected_text(const RecordShape& shape) { return "struct " + shape.name; }

std::string expected_text(const Member& member) {
  switch (member.kind) {
    case Kind::string: return "a string";
    case Kind::u64: return "u64";
    case Kind::boolean: return "a boolean";
    case Kind::record: return expected_text(*member.shape);
    case Kind::records: return "a sequence";
  }
  return {};
}

// Walks a document that has already passed the syntax check, so every token is well formed and
// simdjson's lazy parsing finds no faults of its own; what is left to find are faults of shape.
// Positions follow the sequential reader: just after a scalar that has the wrong type, just
// before an array or object that does, just after the closing quote of a duplicated key, and
// just after the closing bracket of a record that lacks members.
class Walker {
 public:
  // `json` is the padded copy that simdjson reads, so token addresses give offsets into it.
  explicit Walker(std::string_view json) : json_(json) {}

  Result document(ondemand::document& doc, const RecordShape& shape, void* record) {
    std::string_view token;
    if (auto error = doc.raw_json_token().get(token)) return failure(error);
    token = trim_trailing_white_space(token);
    if (token.front() == '{') {
      ondemand::object object;
      if (auto error = doc.get_object().get(object)) return failure(error);
      return read_object(object, offset_of(token), shape, record);
    }
    if (token.front() == '[') {
      ondemand::array array;
      if (auto error = doc.get_array().get(array)) return failure(error);
      return read_array(array, offset_of(token), shape, record);
    }
    return type_error(doc, token, expected_text(shape));
  }

 private:
  size_t offset_of(const char* p) const { return static_cast<size_t>(p - json_.data()); }
  size_t offset_of(std::string_view token) const { return offset_of(token.data()); }

  ReadError at(size_t offset, std::string reason) const { return error_at(json_, offset, std::move(reason)); }

  // Faults the syntax check should have caught; they carry no position.
  static std::unexpected<ReadError> failure(simdjson::error_code error) {
    return std::unexpected(ReadError{simdjson::error_message(error)});
  }

  // What the wrong value is, as type errors name it.
  template <class Source>
  std::expected<std::string, ReadError> describe(Source& source, std::string_view token) {
    switch (token.front()) {
      case 'n': return "null";
      case 't': return "boolean `true`";
      case 'f': return "boolean `false`";
      case '[': return "sequence";
      case '{': return "map";
      case '"': {
        std::string_view text;
        if (auto error = source.get_string().get(text)) return failure(error);
        return "string " + quote_literal(text);
      }
      default: {
        auto number = read_number(token);
        if (!number) return std::unexpected(at(offset_of(token) + token.size(), "number out of range"));
        return describe_number(*number);
      }
    }
  }

  template <class Source>
  Result type_error(Source& source, std::string_view token, const std::string& expected) {
    auto found = describe(source, token);
    if (!found) return std::unexpected(std::move(found.error()));
    // An array or object is refused on sight; a scalar only once it has been read.
    const bool container = token.front() == '[' || token.front() == '{';
    const size_t offset = offset_of(token) + (container ? 0 : token.size());
    return std::unexpected(at(offset, "invalid type: " + *found + ", expected " + expected));
  }

  // The offset just after the array or object that opens at `open`.
  size_t end_of_container(size_t open) const {
    int depth = 0;
    for (size_t i = open; i < json_.size(); ++i) {
      switch (json_[i]) {
        case '"':
          for (++i; json_[i] != '"'; ++i)
            if (json_[i] == '\\') ++i;
          break;
        case '[': case '{': ++depth; break;
        case ']': case '}':
          if (--depth == 0) return i + 1;
          break;
        default: break;
      }
    }
    return json_.size();
  }

  // A record given as an object.
  Result read_object(ondemand::object& object, size_t open, const RecordShape& shape, void* record) {
    std::vector<bool> seen(shape.members.size());
    for (auto item : object) {
      ondemand::field field;
      if (auto error = std::move(item).get(field)) return failure(error);
      const char* key_end = field.key().raw();
      while (*key_end != '"') key_end += *key_end == '\\' ? 2 : 1;
      std::string_view key;
      if (auto error = field.unescaped_key().get(key)) return failure(error);
      size_t index = 0;
      while (index < shape.members.size() && shape.members[index].name != key) ++index;
      if (index == shape.members.size()) continue;
      const Member& member = shape.members[index];
      if (seen[index]) return std::unexpected(at(offset_of(key_end) + 1, "duplicate field `" + member.name + "`"));
      seen[index] = true;
      if (auto read = read_member(field.value(), member, record); !read) return read;
    }
    for (size_t index = 0; index < shape.members.size(); ++index) {
      const Member& member = shape.members[index];
      if (!seen[index] && !member.optional)
        return std::unexpected(at(end_of_container(open), "missing field `" + member.name + "`"));
    }
    return {};
  }

  // A record given as the array of its member values in declared order.
  Result read_array(ondemand::array& array, size_t open, const RecordShape& shape, void* record) {
    size_t count = 0;
    for (auto item : array) {
      ondemand::value value;
      if (auto error = std::move(item).get(value)) return failure(error);
      if (count < shape.members.size()) {
        if (auto read = read_member(value, shape.members[count], record); !read) return read;
      }
      ++count;
    }
    const size_t wanted = shape.members.size();
    if (count == wanted) return {};
    return std::unexpected(at(end_of_container(open), "invalid length " + std::to_string(count) + ", expected " +
                                                          expected_text(shape) + " with " + std::to_string(wanted) +
                                                          (wanted == 1 ? " element" : " elements")));
  }

  Result read_nested_record(ondemand::value& value, std::string_view token, const RecordShape& shape, void* record) {
    if (token.front() == '{') {
      ondemand::object object;
      if (auto error = value.get_object().get(object)) return failure(error);
      return read_object(object, offset_of(token), shape, record);
    }
    ondemand::array array;
    if (auto error = value.get_array().get(array)) return failure(error);
    return read_array(array, offset_of(token), shape, record);
  }

  Result read_member(ondemand::value value, const Member& member, void* record) {
    const std::string_view token = trim_trailing_white_space(value.raw_json_token());
    const char first = token.front();
    if (first == 'n' && member.optional) return {};
    switch (member.kind) {
      case Kind::string:
        if (first == '"') {
          std::string_view text;
          if (auto error = value.get_string().get(text)) return failure(error);
          member.assign(record, Scalar(std::in_place_type<std::string>, text));
          return {};
        }
        break;
      case Kind::boolean:
        if (first == 't' || first == 'f') {
          member.assign(record, Scalar(std::in_place_type<bool>, first == 't'));
          return {};
        }
        break;
      case Kind::u64:
        if (first == '-' || (first >= '0' && first <= '9')) {
          auto number = read_number(token);
          if (number && number->kind == Number::Kind::unsigned_integer) {
            member.assign(record, Scalar(std::in_place_type<uint64_t>, number->unsigned_value));
            return {};
          }
          if (number && number->kind == Number::Kind::negative_integer)
            return std::unexpected(at(offset_of(token) + token.size(),
                                      "invalid value: " + describe_number(*number) + ", expected u64"));
        }
        break;
      case Kind::record:
        if (first == '{' || first == '[') return read_nested_record(value, token, *member.shape, member.nested(record));
        break;
      case Kind::records:
        if (first == '[') {
          ondemand::array array;
          if (auto error = value.get_array().get(array)) return failure(error);
          for (auto item : array) {
            ondemand::value element;
            if (auto error = std::move(item).get(element)) return failure(error);
            const std::string_view element_token = trim_trailing_white_space(element.raw_json_token());
            if (element_token.front() != '{' && element_token.front() != '[')
              return type_error(element, element_token, expected_text(*member.shape));
            if (auto read = read_nested_record(element, element_token, *member.shape, member.nested(record)); !read)
              return read;
          }
          return {};
        }
        break;
    }
    return type_error(value, token, expected_text(member));
  }

  std::string_view json_;
};

}  // namespace

std::expected<void, ReadError> read_into(std::string_view json, const RecordShape& shape, void* record) {
  if (auto checked = check_syntax(json); !checked) return checked;
  simdjson::padded_string padded(json);
  ondemand::parser parser;
  ondemand::document doc;
  if (auto error = parser.iterate(padded).get(doc)) return std::unexpected(ReadError{simdjson::error_message(error)});
  return Walker(std::string_view(padded.data(), padded.size())).document(doc, shape, record);
}

}  // namespace quillet::json
