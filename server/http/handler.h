#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "http/exchange.h"
#include "http/message.h"

namespace quillet::server::http {

// One caller's part of what the transport spends on requests, made by the handler for a request
// it admits. The transport counts the request's held body bytes against it as well as against its
// own budget, gives those back, and lets go of the share (ending whatever the share counts, such
// as the request's place among its caller's requests in flight) once the request has ended, on
// every path. Called on the connection's strand; shares of one caller may live on many strands.
class Share {
 public:
  virtual ~Share() = default;
  // Counts `bytes` more as held; false, counting nothing, when that would pass the caller's part.
  virtual bool hold(uint64_t bytes) = 0;
  virtual void release(uint64_t bytes) = 0;
};

// Runs a job somewhere other than the connection's I/O thread; false, running nothing, when it
// cannot take one more.
using Runner = std::function<bool(std::function<void()>)>;

struct Admission;
// The handler's decision on a request, from its head: how to read it, or the answer.
using Decision = std::expected<Admission, Response>;
// Takes a decision that was put off: callable from any thread, exactly once.
using Decide = std::function<void(Decision)>;

// What the transport needs to read a request whose head was accepted.
struct Admission {
  uint64_t body_limit = 0;  // past it: 413
  // Work that may take long: run on the worker pool, off the threads that move bytes.
  bool heavy = false;
  // Served through `Handler::stream` rather than `handle`: the body is not read by the
  // transport, and `body_limit` and the held-bytes total do not apply to it.
  bool streamed = false;
  // The caller's share, when its requests are counted apart from other callers'.
  std::shared_ptr<Share> share{};
  // Handed to `handle` or `stream` as the request's `admitted`.
  std::shared_ptr<const Admitted> admitted{};
  // Where `handle` runs, when set, in place of this thread or the worker pool (`heavy`): work
  // that waits on something the handler knows of. When it refuses the job the request is
  // answered 503 with Retry-After.
  Runner runner{};
  // Set when the handler cannot decide at once (it must wait on something, off this thread):
  // the transport calls it once with a `Decide`, reads nothing of the request meanwhile, and
  // carries on, on the connection's executor, with the decision that comes. No other field of
  // this admission counts then.
  std::function<void(Decide)> later{};
};

// What the transport serves. Both calls may run on any thread, at the same time.
class Handler {
 public:
  virtual ~Handler() = default;
  // Judges a request from its head alone (its body empty), before any of the body is read:
  // the answer to give whatever the body holds, or how to read it, or (`Admission::later`) that
  // the decision will come.
  virtual Decision admit(const Request& head) = 0;
  // Answers a whole request, which it owns: a large body can be let go as soon as it has been
  // read, not held to the end of the request. Never fails: every fault becomes an error response.
  virtual Response handle(Request request) = 0;
  // Serves an admitted request marked `streamed`; see Exchange.
  virtual void stream(std::shared_ptr<Exchange> exchange) = 0;
  // Told of every request answered, as the access log is: for counters. `path` has no query.
  virtual void record(std::string_view method, std::string_view path, unsigned status, uint64_t bytes_in,
                      uint64_t bytes_out) = 0;
  // The answer to a request whose head passed the transport's limit (414 or 431, `message` says
  // which), in the format of the endpoint its target names; `target` may be cut short.
  virtual Response refuse_head(std::string_view target, unsigned status, std::string_view message) {
    (void)target;
    return error_response(status, message);
  }
};

}  // namespace quillet::server::http
