/*
 * Counts an upload's unsent bytes and answers at each arrival whether they go upstream now; the
 * count falls only through `sent`.
 */
#include "proxy/upload_gather.h"

namespace quillet::server::proxy {

bool Gathered::arrived(size_t bytes, bool body_done, bool held, Clock::time_point now) {
  // Only the first piece after a send sets the deadline, so later pieces cannot push it back.
  if (size_ == 0 && bytes > 0) due_ = now + limits_.wait;
  size_ += bytes;
  if (size_ == 0) return body_done;
  return body_done || !held || size_ >= limits_.bytes || limits_.wait.count() == 0 || now >= due_;
}

}  // namespace quillet::server::proxy
