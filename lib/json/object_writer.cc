/*
 * Appends JSON text straight to one growing string. The constructor writes the outer opening brace
 * and finish the closing one; named members in between go through key, which has separate put the
 * comma. Commas depend on a stack with one flag per open level, so the caller must close what it
 * opens, innermost first, before calling finish.
 */
#include "json/object_writer.h"

#include <charconv>

#include "json/write.h"
#include "system/huge_pages.h"

namespace quillet::json {

ObjectWriter::ObjectWriter(size_t expected_size) {
  out_.reserve(expected_size);
  // Comes after the reserve, so that the advice covers the buffer the text will fill.
  advise_huge_pages(out_.data(), out_.capacity());
  out_ += '{';
}

void ObjectWriter::separate() {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void ObjectWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_ += ':';
}

ObjectWriter& ObjectWriter::string(std::string_view name, std::string_view value) {
  key(name);
  append_json_string(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view name, uint64_t value) {
  key(name);
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view name, bool value) {
  key(name);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view name) {
  key(name);
  out_ += "null";
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view name, std::string_view json) {
  key(name);
  out_ += json;
  return *this;
}

ObjectWriter& ObjectWriter::open_array(std::string_view name) {
  key(name);
  out_ += '[';
  first_.push_back(true);
  return *this;
}

ObjectWriter& ObjectWriter::open_object() {
  // Array items have no name, so the comma is placed here instead of by key.
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

ObjectWriter& ObjectWriter::close_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

ObjectWriter& ObjectWriter::close_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

std::string ObjectWriter::finish() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace quillet::json
