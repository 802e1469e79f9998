#include "json/record.h"

#include <simdjson.h>

#include "error/quote.h"
#include "json/number.h"
#include "json/characters.h"
#include "json/escapes.h"
#include "json/locate.h"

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
    case Kind::strings: return "an array of strings";
  }
  return {};
}

// Whether `token` is a JSON number (RFC 8259): -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
bool is_number(std::string_view token) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The value of a string token, quotation marks included, its escapes resolved; nothing when an
// escape is invalid. simdjson's index has refused control characters and unclosed strings. The
// bytes go straight into the value, not through simdjson's string buffer: a rewrite body is mostly
// one long string, and a second copy of it would be held for the whole read.
std::optional<std::string> string_value(std::string_view token) {
  if (token.size() < 2 || token.back() != '"') return std::nullopt;
  const std::string_view text = token.substr(1, token.size() - 2);
  std::string value(text.size(), '\0');
  char* end = value.data();
  if (!resolve<Resolve::bytes>(text.data(), text.data() + text.size(), end)) return std::nullopt;
  value.resize(static_cast<size_t>(end - value.data()));
  return value;
}

// Walks a document with simdjson On-Demand, visiting every value, so that the walk is also the
// syntax check: simdjson's index has checked the UTF-8, the strings' ends and their control
// characters, its iterators check every comma and colon, and the walk checks each scalar and
// the depth. Any stop, of syntax or of shape, sends the document to the byte-by-byte look, whose
// verdict on syntax stands.
//
// Positions of faults of shape follow the sequential reader: just after a scalar that has the
// wrong type, just before an array or object that does, just after the closing quote of a
// duplicated key, and just after the closing bracket of a record that lacks members.
class Walker {
 public:
  // Faults simdjson found; the byte-by-byte look words and places them.
  static std::unexpected<ReadError> failure(simdjson::error_code error) {
    return std::unexpected(ReadError{simdjson::error_message(error)});
  }

  // `json` is the buffer that simdjson reads, so token addresses give offsets into it.
  explicit Walker(std::string_view json) : json_(json) {}

  Result document(ondemand::document& doc, const RecordShape& shape, void* record) {
    std::string_view token;
    if (auto error = doc.raw_json_token().get(token)) return failure(error);
    token = trim_trailing_white_space(token);
    Result read;
    if (token.empty()) {
      return malformed(0);
    } else if (token.front() == '{') {
      ondemand::object object;
      if (auto error = doc.get_object().get(object)) return failure(error);
      read = read_object(object, offset_of(token), shape, record);
    } else if (token.front() == '[') {
      ondemand::array array;
      if (auto error = doc.get_array().get(array)) return failure(error);
      read = read_array(array, offset_of(token), shape, record);
    } else {
      return type_error(doc, token, expected_text(shape));
    }
    if (!read) return read;
    // Past the end of the document there is nothing left to read.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return malformed(json_.size());
    return {};
  }

 private:
  size_t offset_of(const char* p) const { return static_cast<size_t>(p - json_.data()); }
  size_t offset_of(std::string_view token) const { return offset_of(token.data()); }

  ReadError at(size_t offset, std::string reason) const { return error_at(json_, offset, std::move(reason)); }

  // A fault of syntax the walk itself found; the byte-by-byte look words and places it.
  std::unexpected<ReadError> malformed(size_t offset) const {
    return std::unexpected(at(offset, "malformed JSON"));
  }

  // Containers nest no deeper than the syntax check allows; past that the walk stops.
  class Nesting {
   public:
    explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool too_deep() const { return depth_ > max_depth; }

   private:
    int& depth_;
  };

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
        if (!is_number(token)) return malformed(offset_of(token));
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

  // A value the record has no place for: read only to check it.
  Result skip(ondemand::value value) {
    const std::string_view token = trim_trailing_white_space(value.raw_json_token());
    if (token.empty()) return malformed(0);
    switch (token.front()) {
      case '{': {
        Nesting nesting(depth_);
        if (nesting.too_deep()) return malformed(offset_of(token));
        ondemand::object object;
        if (auto error = value.get_object().get(object)) return failure(error);
        for (auto item : object) {
          ondemand::field field;
          if (auto error = std::move(item).get(field)) return failure(error);
          std::string_view key;
          if (auto error = field.unescaped_key().get(key)) return failure(error);
          if (auto read = skip(field.value()); !read) return read;
        }
        return {};
      }
      case '[': {
        Nesting nesting(depth_);
        if (nesting.too_deep()) return malformed(offset_of(token));
        ondemand::array array;
        if (auto error = value.get_array().get(array)) return failure(error);
        for (auto item : array) {
          ondemand::value element;
          if (auto error = std::move(item).get(element)) return failure(error);
          if (auto read = skip(element); !read) return read;
        }
        return {};
      }
      case '"': {
        std::string_view text;
        if (auto error = value.get_string().get(text)) return failure(error);
        return {};
      }
      default:
        if (token == "null" || token == "true" || token == "false") return {};
        if (is_number(token) && read_number(token)) return {};
        return malformed(offset_of(token));
    }
  }

  // A record given as an object.
  Result read_object(ondemand::object& object, size_t open, const RecordShape& shape, void* record) {
    Nesting nesting(depth_);
    if (nesting.too_deep()) return malformed(open);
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
      if (index == shape.members.size()) {
        if (auto read = skip(field.value()); !read) return read;
        continue;
      }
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
    Nesting nesting(depth_);
    if (nesting.too_deep()) return malformed(open);
    size_t count = 0;
    for (auto item : array) {
      ondemand::value value;
      if (auto error = std::move(item).get(value)) return failure(error);
      auto read = count < shape.members.size() ? read_member(value, shape.members[count], record) : skip(value);
      if (!read) return read;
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
    if (first == 'n' && member.optional) return token == "null" ? Result{} : malformed(offset_of(token));
    switch (member.kind) {
      case Kind::string:
        if (first == '"') {
          auto text = string_value(token);
          if (!text) return malformed(offset_of(token));
          member.assign(record, Scalar(std::in_place_type<std::string>, std::move(*text)));
          return {};
        }
        break;
      case Kind::boolean:
        if (token == "true" || token == "false") {
          member.assign(record, Scalar(std::in_place_type<bool>, first == 't'));
          return {};
        }
        break;
      case Kind::u64:
        if (first == '-' || is_digit(first)) {
          if (!is_number(token)) return malformed(offset_of(token));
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
          Nesting nesting(depth_);
          if (nesting.too_deep()) return malformed(offset_of(token));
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
      case Kind::strings:
        if (first == '[') {
          Nesting nesting(depth_);
          if (nesting.too_deep()) return malformed(offset_of(token));
          auto& strings = *static_cast<std::vector<std::string>*>(member.nested(record));
          ondemand::array array;
          if (auto error = value.get_array().get(array)) return failure(error);
          for (auto item : array) {
            ondemand::value element;
            if (auto error = std::move(item).get(element)) return failure(error);
            const std::string_view element_token = trim_trailing_white_space(element.raw_json_token());
            if (element_token.front() != '"') return not_strings(member, element_token);
            auto text = string_value(element_token);
            if (!text) return malformed(offset_of(element_token));
            strings.push_back(std::move(*text));
          }
          return {};
        }
        return not_strings(member, token);
    }
    return type_error(value, token, expected_text(member));
  }

  // Placed as type errors are: after a scalar, at the start of an array or object.
  std::unexpected<ReadError> not_strings(const Member& member, std::string_view token) const {
    const bool container = token.front() == '[' || token.front() == '{';
    return std::unexpected(
        at(offset_of(token) + (container ? 0 : token.size()), member.name + " must be an array of strings"));
  }

  std::string_view json_;
  int depth_ = 0;
};

}  // namespace

std::expected<void, ReadError> read_into(std::string_view json, size_t capacity, const RecordShape& shape,
                                         void* record) {
  std::optional<simdjson::padded_string> copy;
  simdjson::padded_string_view input;
  if (capacity >= json.size() + simdjson::SIMDJSON_PADDING) {
    input = simdjson::padded_string_view(json.data(), json.size(), capacity);
  } else {
    copy.emplace(json);
    input = *copy;
  }
  ondemand::parser parser;
  ondemand::document doc;
  Result read = std::unexpected(ReadError{});
  if (auto error = parser.iterate(input).get(doc)) read = Walker::failure(error);
  else read = Walker(std::string_view(input.data(), input.size())).document(doc, shape, record);
  if (read) return read;
  if (auto located = locate_syntax_error(json)) return std::unexpected(std::move(*located));
  return read;
}

}  // namespace quillet::json
