#pragma once

#include <string_view>

#include "client/request.h"
#include "json/record.h"

namespace quillet {

// Decodes the whole answer body as one record; anything else is the client's decode error.
template <class T>
Outcome<T> read_json(const http::Response& response, const json::RecordType<T>& type, std::string_view url) {
  auto record = json::read_record(response.body, type);
  if (!record) return std::unexpected(decode_error(url, record.error().text()));
  return std::move(*record);
}

}  // namespace quillet
