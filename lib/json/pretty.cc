#include "json/pretty.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "json/locate.h"
#include "json/number.h"
#include "json/pretty_output.h"
#include "json/pretty_text.h"
#include "json/pretty_tree.h"
#include "json/write.h"

namespace quillet::json {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

bool is_white_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view token) {
  while (!token.empty() && is_white_space(token.back())) token.remove_suffix(1);
  while (!token.empty() && is_white_space(token.front())) token.remove_prefix(1);
  return token;
}

// Walks a document that simdjson has indexed, twice: the checking pass reads every value, so that
// any fault is found before a byte is printed, and notes which objects have their keys out of
// order; the printing pass prints, reordering only those objects.
class Walker {
 public:
  Walker(const char* input_end, PrettyOutput* out) : input_end_(input_end), out_(out) {}

  // The On-Demand front end of this build may be the portable one; the string kernel of the
  // machine's best implementation is reached through a parser of its own, which leaves the
  // unescaped text in a buffer of ours instead of one that grows with the document.
  bool start() {
    return simdjson::get_active_implementation()->create_dom_parser_implementation(64, 1, strings_) ==
           SUCCESS;
  }

  template <bool Print>
  error_code value(od::value v, size_t depth) {
    od::json_type type;
    if (auto error = v.type().get(type)) return error;
    switch (type) {
      case od::json_type::object: return object<Print>(v, depth);
      case od::json_type::array: return array<Print>(v, depth);
      case od::json_type::string: return string<Print>(v);
      case od::json_type::number: return number<Print>(v);
      case od::json_type::boolean: {
        bool b = false;
        if (auto error = v.get_bool().get(b)) return error;
        if constexpr (Print) text() += b ? "true" : "false";
        return SUCCESS;
      }
      case od::json_type::null: {
        bool null = false;
        if (auto error = v.is_null().get(null)) return error;
        if (!null) return simdjson::N_ATOM_ERROR;
        if constexpr (Print) text() += "null";
        return SUCCESS;
      }
    }
    return simdjson::TAPE_ERROR;
  }

  // A document that is one string, number or literal; `token` is already known to be valid.
  void scalar(std::string_view token) {
    if (token.front() == '"') {
      append_string(*unescape(token.substr(1, token.size() - 2)));
    } else if (token == "-0") {
      // As inside a container, where simdjson reads it as the integer zero.
      text() += '0';
    } else if (token.front() == '-' || (token.front() >= '0' && token.front() <= '9')) {
      print_number(*read_number(token));
    } else {
      text() += token;
    }
  }

  void start_printing() { next_object_ = 0; }

 private:
  std::string& text() { return out_->text(); }

  // append_json_string reserves exactly what it needs, which would copy a buffer that has grown
  // large on every string: grow it geometrically first.
  void append_string(std::string_view text) {
    out_->make_room(text.size() + 2);
    append_json_string(out_->text(), text);
  }
  void indent(size_t depth) { text().append(2 * depth, ' '); }

  template <bool Print>
  error_code array(od::value v, size_t depth) {
    if (depth >= static_cast<size_t>(max_depth)) return simdjson::DEPTH_ERROR;
    od::array array;
    if (auto error = v.get_array().get(array)) return error;
    bool empty = true;
    for (auto item : array) {
      od::value element;
      if (auto error = item.get(element)) return error;
      if constexpr (Print) {
        text() += empty ? "[\n" : ",\n";
        indent(depth + 1);
      }
      empty = false;
      if (auto error = value<Print>(element, depth + 1)) return error;
      if constexpr (Print) {
        if (!out_->flush_some()) return simdjson::IO_ERROR;
      }
    }
    if constexpr (Print) {
      if (empty) {
        text() += "[]";
      } else {
        text() += '\n';
        indent(depth);
        text() += ']';
      }
    }
    return SUCCESS;
  }

  template <bool Print>
  error_code object(od::value v, size_t depth) {
    if (depth >= static_cast<size_t>(max_depth)) return simdjson::DEPTH_ERROR;
    od::object object;
    if (auto error = v.get_object().get(object)) return error;
    const size_t index = Print ? next_object_++ : out_of_order_.size();
    if constexpr (Print) {
      if (out_of_order_[index]) return reordered_object(object, depth);
    } else {
      out_of_order_.push_back(false);
    }
    // The last key seen, kept while the keys are still in order. Keys without escapes are read in
    // place; an escaped one lives in the scratch buffer and must be copied before the next string.
    std::string_view previous;
    std::string previous_copy;
    bool in_order = true;
    bool empty = true;
    for (auto member : object) {
      od::field field;
      if (auto error = std::move(member).get(field)) return error;
      std::string_view key;
      if (auto error = key_of(field, key)) return error;
      if constexpr (Print) {
        text() += empty ? "{\n" : ",\n";
        indent(depth + 1);
        append_string(key);
        text() += ": ";
      } else if (in_order) {
        if (!empty && !(previous < key)) {
          in_order = false;
        } else if (key.data() == scratch_.data()) {
          previous = previous_copy.assign(key);
        } else {
          previous = key;
        }
      }
      empty = false;
      if (auto error = value<Print>(field.value(), depth + 1)) return error;
      if constexpr (Print) {
        if (!out_->flush_some()) return simdjson::IO_ERROR;
      }
    }
    if constexpr (Print) {
      close_object(empty, depth);
    } else {
      out_of_order_[index] = !in_order;
    }
    return SUCCESS;
  }

  // Prints the members as they come, noting where each one's text lies, and puts them in order
  // when the object closes. Until then the buffer holds them.
  error_code reordered_object(od::object object, size_t depth) {
    const bool outermost = out_->hold(out_->position());
    std::vector<PrettyOutput::Member> members;
    for (auto member : object) {
      od::field field;
      if (auto error = std::move(member).get(field)) return error;
      std::string_view key;
      if (auto error = key_of(field, key)) return error;
      text() += members.empty() ? "{\n" : ",\n";
      const size_t begin = out_->position();
      indent(depth + 1);
      append_string(key);
      text() += ": ";
      members.push_back({std::string(key), begin, 0});
      if (auto error = value<true>(field.value(), depth + 1)) return error;
      members.back().end = out_->position();
    }
    if (!out_->reorder(members, outermost)) return simdjson::IO_ERROR;
    close_object(false, depth);
    return SUCCESS;
  }

  void close_object(bool empty, size_t depth) {
    if (empty) {
      text() += "{}";
      return;
    }
    text() += '\n';
    indent(depth);
    text() += '}';
  }

  error_code key_of(od::field& field, std::string_view& key) {
    auto text = unescape(body_of(field.key().raw()));
    if (!text) return simdjson::STRING_ERROR;
    key = *text;
    return SUCCESS;
  }

  template <bool Print>
  error_code string(od::value v) {
    od::raw_json_string raw;
    if (auto error = v.get_raw_json_string().get(raw)) return error;
    auto text = unescape(body_of(raw.raw()));
    if (!text) return simdjson::STRING_ERROR;
    if constexpr (Print) append_string(*text);
    return SUCCESS;
  }

  // The bytes of a string between its quotation marks; `start` is just after the opening one.
  std::string_view body_of(const char* start) const {
    const char* p = start;
    while (true) {
      const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(input_end_ - p)));
      const char* q = quote;
      while (q > start && q[-1] == '\\') --q;
      if ((quote - q) % 2 == 0) return std::string_view(start, static_cast<size_t>(quote - start));
      p = quote + 1;
    }
  }

  // A string's text with its escapes resolved, or nothing when an escape is invalid. Most strings
  // have none and are their own text.
  std::optional<std::string_view> unescape(std::string_view body) {
    if (std::memchr(body.data(), '\\', body.size()) == nullptr) return body;
    if (scratch_.size() < body.size() + simdjson::SIMDJSON_PADDING) scratch_.resize(body.size() + simdjson::SIMDJSON_PADDING);
    auto* start = reinterpret_cast<uint8_t*>(scratch_.data());
    const uint8_t* end = strings_->parse_string(
        reinterpret_cast<const uint8_t*>(body.data()), start);
    if (end == nullptr) return std::nullopt;
    return std::string_view(scratch_.data(), static_cast<size_t>(end - start));
  }

  template <bool Print>
  error_code number(od::value v) {
    od::number n;
    if (v.get_number().get(n) == SUCCESS) {
      if constexpr (Print) {
        switch (n.get_number_type()) {
          case od::number_type::signed_integer: integer(n.get_int64()); break;
          case od::number_type::unsigned_integer: integer(n.get_uint64()); break;
          case od::number_type::floating_point_number: floating(n.get_double()); break;
        }
      }
      return SUCCESS;
    }
    // simdjson takes no integer beyond 64 bits; they are read as doubles.
    const std::string_view token = trim(v.raw_json_token());
    if (locate_syntax_error(token)) return simdjson::NUMBER_ERROR;
    if constexpr (Print) print_number(*read_number(token));
    return SUCCESS;
  }

  void print_number(const Number& n) {
    switch (n.kind) {
      case Number::Kind::unsigned_integer: integer(n.unsigned_value); break;
      case Number::Kind::negative_integer: integer(n.negative_value); break;
      case Number::Kind::floating: floating(n.floating_value); break;
    }
  }

  template <class Integer>
  void integer(Integer n) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    text().append(buffer, end);
  }

  void floating(double d) {
    if (!std::isfinite(d)) {
      text() += "null";
      return;
    }
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    const std::string_view digits(buffer, static_cast<size_t>(end - buffer));
    text() += digits;
    // Keep a double recognisable as one: 2.0 stays "2.0", not "2".
    if (digits.find_first_of(".e") == std::string_view::npos) text() += ".0";
  }

  const char* input_end_;
  PrettyOutput* out_;
  std::unique_ptr<simdjson::internal::dom_parser_implementation> strings_;
  std::vector<char> scratch_;
  // Per object, in the order they open: whether its keys need sorting or have a duplicate.
  std::vector<bool> out_of_order_;
  size_t next_object_ = 0;
};

ReadError failure(std::string_view json, error_code code) {
  if (auto located = locate_syntax_error(json)) return *located;
  return ReadError{simdjson::error_message(code), 0, 0};
}

}  // namespace

std::expected<void, PrintError> print_pretty_sorted(std::string json, const Sink& write, const PrintOptions& options) {
  // simdjson reads whole blocks, so a little past the last byte must be addressable.
  if (json.capacity() - json.size() < simdjson::SIMDJSON_PADDING) json.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  const std::string_view token = trim(json);
  if (!token.empty() && (token.front() == '{' || token.front() == '[')) {
    auto printed = print_from_text(json, write, options);
    if (!printed) return std::unexpected(PrintError(std::move(printed).error()));
    if (*printed) return {};
    printed = print_through_tree(json, write, options);
    if (!printed) return std::unexpected(PrintError(std::move(printed).error()));
    if (*printed) return {};
  }

  PrettyOutput out(write, options.chunk_size);
  const std::string_view text(json);
  Walker walker(text.data() + text.size(), &out);
  if (!walker.start()) return std::unexpected(PrintError(ReadError{"out of memory", 0, 0}));

  if (token.empty() || (token.front() != '{' && token.front() != '[')) {
    // A lone string, number or literal: small as a rule, and read byte by byte.
    if (auto located = locate_syntax_error(text)) return std::unexpected(PrintError(std::move(*located)));
    walker.scalar(token);
  } else {
    simdjson::ondemand::parser parser;
    od::document document;
    od::value root;
    auto walk = [&](auto print) -> error_code {
      if (auto error = document.get_value().get(root)) return error;
      if (auto error = walker.value<decltype(print)::value>(root, 0)) return error;
      // Past the end of the index, the iterator reports no location.
      return document.current_location().error() == simdjson::OUT_OF_BOUNDS ? SUCCESS : simdjson::TRAILING_CONTENT;
    };
    error_code error = parser.iterate(simdjson::padded_string_view(text, json.capacity())).get(document);
    if (error == SUCCESS) error = walk(std::false_type{});
    if (error != SUCCESS) return std::unexpected(PrintError(failure(text, error)));
    document.rewind();
    walker.start_printing();
    error = walk(std::true_type{});
    if (error != SUCCESS) {
      if (!out.ok()) return std::unexpected(PrintError(out.failure()));
      // The checking pass read every value the printing pass reads.
      return std::unexpected(PrintError(ReadError{simdjson::error_message(error), 0, 0}));
    }
  }
  if (!out.flush_all()) return std::unexpected(PrintError(out.failure()));
  return {};
}

std::expected<std::string, ReadError> pretty_sorted(std::string json) {
  std::string result;
  const Sink append = [&result](std::string_view bytes) -> Status {
    result += bytes;
    return {};
  };
  auto printed = print_pretty_sorted(std::move(json), append);
  if (!printed) return std::unexpected(std::get<ReadError>(std::move(printed).error()));
  return result;
}

}  // namespace quillet::json
