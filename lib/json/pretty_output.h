#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/pretty.h"

namespace quillet::json {

// The printer's output buffer in front of a sink. Bytes go on to the sink in pieces of about the
// chunk size, except those of objects that are being reordered: they stay until the object closes.
// Positions count every byte printed, flushed or not.
class PrettyOutput {
 public:
  PrettyOutput(const Sink& write, size_t chunk_size);

  std::string& text() { return pending_; }
  // Makes room for `size` more bytes, growing the buffer geometrically.
  void make_room(size_t size) {
    if (pending_.capacity() - pending_.size() < size) grow(size);
  }
  size_t position() const { return flushed_ + pending_.size(); }

  // Hands on what may go, once enough has gathered. False once the sink has failed.
  bool flush_some() {
    if (pending_.size() < chunk_size_) return ok();
    return flush(false);
  }
  // Hands on everything; only valid when nothing is held.
  bool flush_all() { return flush(true); }

  bool ok() const { return !failure_; }
  const Error& failure() const { return *failure_; }

  // One member of an object: its key and where its printed text (indentation, key, value) lies.
  struct Member {
    std::string key;
    size_t begin;
    size_t end;
  };

  // Keeps everything from `position` on until the matching release. Returns whether this call
  // started the hold (an enclosing object may already hold).
  bool hold(size_t position);

  // Puts the members of an object, printed from its first member to the end of the buffer and
  // joined by ",\n", in ascending order of their keys, the last of equal keys kept.
  // `outermost` is what hold returned for the object; it also ends the hold.
  bool reorder(std::vector<Member>& members, bool outermost);

 private:
  void grow(size_t size);
  bool flush(bool all);
  bool send(std::string_view bytes);

  const Sink& write_;
  size_t chunk_size_;
  std::string pending_;
  size_t flushed_ = 0;
  std::optional<size_t> held_from_;
  std::optional<Error> failure_;
  std::string scratch_;
};

}  // namespace quillet::json
