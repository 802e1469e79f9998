#include "json/pretty_output.h"

#include <algorithm>

#include "system/huge_pages.h"

namespace quillet::json {

PrettyOutput::PrettyOutput(const Sink& write, size_t chunk_size)
    : write_(write), chunk_size_(std::max<size_t>(chunk_size, 1)) {
  pending_.reserve(std::min<size_t>(chunk_size_, size_t{1} << 24) + 4096);
}

void PrettyOutput::grow(size_t size) {
  pending_.reserve(std::max(2 * pending_.capacity(), pending_.size() + size));
  // A buffer that outgrows the chunk size is holding an object of a large answer.
  advise_huge_pages(pending_.data(), pending_.capacity());
}

bool PrettyOutput::send(std::string_view bytes) {
  if (failure_) return false;
  if (bytes.empty()) return true;
  if (auto sent = write_(bytes); !sent) failure_ = std::move(sent).error();
  return ok();
}

bool PrettyOutput::flush(bool all) {
  size_t limit = pending_.size();
  if (held_from_ && !all) limit = std::min(limit, *held_from_ - flushed_);
  if (limit == 0) return ok();
  if (!send(std::string_view(pending_).substr(0, limit))) return false;
  pending_.erase(0, limit);
  flushed_ += limit;
  return true;
}

bool PrettyOutput::hold(size_t position) {
  if (held_from_) return false;
  held_from_ = position;
  return true;
}

bool PrettyOutput::reorder(std::vector<Member>& members, bool outermost) {
  const size_t base = members.front().begin - flushed_;
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
  auto segment = [&](const Member& m) {
    return std::string_view(pending_).substr(m.begin - flushed_, m.end - m.begin);
  };

  if (!outermost) {
    // An enclosing object still holds these bytes: rebuild them in place.
    std::string sorted;
    sorted.reserve(pending_.size() - base);
    for (const Member& m : members) {
      if (!sorted.empty()) sorted += ",\n";
      sorted += segment(m);
    }
    pending_.replace(base, std::string::npos, sorted);
    return ok();
  }

  // Nothing outside holds: everything before the first member is final, and the members go out in
  // their new order straight from the buffer, small ones gathered into pieces of the chunk size.
  held_from_.reset();
  if (!send(std::string_view(pending_).substr(0, base))) return false;
  size_t sent = base;
  std::string gathered;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) gathered += ",\n";
    const std::string_view bytes = segment(members[i]);
    if (bytes.size() < chunk_size_) {
      gathered += bytes;
    } else {
      sent += gathered.size() + bytes.size();
      if (!send(gathered) || !send(bytes)) return false;
      gathered.clear();
    }
    if (gathered.size() >= chunk_size_) {
      sent += gathered.size();
      if (!send(gathered)) return false;
      gathered.clear();
    }
  }
  // The buffer may have grown to the size of the object: let that memory go.
  std::string rest;
  rest.reserve(pending_.capacity() > 2 * chunk_size_ ? chunk_size_ + 4096 : pending_.capacity());
  rest = gathered;
  pending_.swap(rest);
  flushed_ += sent;
  return true;
}

}  // namespace quillet::json
