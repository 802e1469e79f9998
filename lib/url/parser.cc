// The basic URL parser: a state machine over the input, one byte at a time. Every decision is
// taken on an ASCII byte, and the bytes of a non-ASCII code point are always copied or
// percent-encoded alike, so working on UTF-8 bytes gives the same result as on code points.

#include <algorithm>
#include <cstdint>

#include "text/unicode.h"
#include "url/host.h"
#include "url/percent_encode.h"
#include "url/reason.h"
#include "url/scheme.h"
#include "url/url.h"

namespace quillet::url {
namespace {

// The end of input is fed to the states like a byte, so that each can finish its part. No byte
// equals it, as bytes are read unsigned.
constexpr int kEof = -1;

// What the next byte will be read as. A state that only decides where to go steps p_ back, so that
// the state it chose sees the same byte again.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Only `text` is folded; `lower` has to be in lower case already.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (to_lower(text[i]) != lower[i]) return false;
  return true;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The pair must be a whole segment: "C:/x" and "C|?q" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

// Escaped dots count as dots, so "/a/%2E%2e/b" comes out as "/b".
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The first path segment, when it is a drive letter such as "C:".
bool starts_with_normalized_drive(std::string_view path) {
  // The form with a bar needs no test, since the path state has rewritten it as a colon by then.
  return path.size() >= 3 && path[0] == '/' && is_alpha(path[1]) && path[2] == ':' &&
         (path.size() == 3 || path[3] == '/');
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Removes what the Standard strips before parsing, copying only when it has to.
std::string_view clean_input(std::string_view input, std::string& storage) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  if (!is_valid_utf8(input)) {
    storage = to_utf8_lossy(input);
    input = storage;
  }
  // Tabs and newlines go from the middle too, so a scheme broken across two lines still reads as
  // one. Inner spaces stay.
  if (input.find_first_of("\t\n\r") == std::string_view::npos) return input;
  // `input` may be a view of `storage` by now, so the copy is built apart and moved in only when
  // complete.
  std::string stripped;
  stripped.reserve(input.size());
  for (char c : input)
    if (!is_tab_or_newline(c)) stripped += c;
  storage = std::move(stripped);
  return storage;
}

// A single parse: run() moves url_ out and does not reset the other members, so each input needs a
// new Parser. The input and the base are borrowed and must live until run() returns. url_ grows as
// parts are completed, while buffer_ holds the part still being read.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  std::expected<Url, std::string_view> run();

 private:
  bool next_is(char c) const { return p_ + 1 < size() && in_[static_cast<size_t>(p_ + 1)] == c; }
  std::string_view rest() const { return in_.substr(static_cast<size_t>(p_)); }
  ptrdiff_t size() const { return static_cast<ptrdiff_t>(in_.size()); }

  // special_ depends on the scheme and steers backslashes, slashes, hosts and queries, so the two
  // are set together.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  // Needs a base. The relative states that call it are entered only when there is one.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  // Drops the last path segment, but never a file URL's drive letter.
  void shorten_path() {
    // Only a path that is just the drive, "/C:", is kept; "/C:/a" still shrinks to "/C:".
    if (url_.scheme == "file" && url_.path.size() == 3 && starts_with_normalized_drive(url_.path))
      return;
    // "/a/b" becomes "/a", "/a" becomes empty, and an empty path stays as it is.
    size_t slash = url_.path.rfind('/');
    if (slash != std::string::npos) url_.path.erase(slash);
  }
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  void encode(int c, EncodeSet set, std::string& out) {
    char byte = static_cast<char>(c);
    percent_encode(std::string_view(&byte, 1), set, out);
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
  bool special_ = false;
  State state_ = State::kSchemeStart;
  // Signed, because a restart sets it to -1 and the loop's increment then brings it to the first
  // byte.
  ptrdiff_t p_ = 0;
  // A state that completes its part empties this for the next one, except that the file host state
  // leaves a drive letter in it for the path state.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Keeps the colons of "[::1]" from being taken for the start of a port.
  bool inside_brackets_ = false;
  // Stays set across a further "@", so what follows still goes to the password.
  bool password_token_seen_ = false;
};

std::expected<Url, std::string_view> Parser::run() {
  auto failure = [](std::string_view reason) { return std::unexpected(reason); };
  for (p_ = 0;; ++p_) {
    int c = p_ < size() ? static_cast<unsigned char>(in_[static_cast<size_t>(p_)]) : kEof;
    switch (state_) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer_ += to_lower(c);
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          --p_;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += to_lower(c);
        } else if (c == ':') {
          set_scheme(std::move(buffer_));
          // A moved-from string has unspecified contents, so it is emptied explicitly before
          // reuse.
          buffer_.clear();
          // Comes before the special cases, because file URLs have their own rules for slashes and
          // drive letters.
          if (url_.scheme == "file") {
            state_ = State::kFile;
          } else if (special_ && base_ != nullptr && base_->scheme == url_.scheme) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special_) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (next_is('/')) {
            state_ = State::kPathOrAuthority;
            ++p_;
          } else {
            // No slash after the colon, as in "mailto:x": the path is one string without segments,
            // and such a URL can serve as a base only for a fragment.
            url_.opaque_path = true;
            state_ = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer_.clear();
          state_ = State::kNoScheme;
          // "a.b/c" gets here at the slash and is read again from the first byte as a relative
          // path.
          p_ = -1;
        }
        break;

      case State::kNoScheme:
        if (base_ == nullptr) return failure(kNoBase);
        // An opaque path has no segments to resolve against, so the input may only replace the
        // fragment.
        if (base_->opaque_path && c != '#') return failure(kCannotBeABase);
        if (base_->opaque_path) {
          set_scheme(base_->scheme);
          url_.path = base_->path;
          url_.opaque_path = true;
          url_.query = base_->query;
          url_.fragment.emplace();
          state_ = State::kFragment;
        } else {
          state_ = base_->scheme == "file" ? State::kFile : State::kRelative;
          --p_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && next_is('/')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::kRelative;
          --p_;
        }
        break;

      case State::kPathOrAuthority:
        // The first slash was consumed with the scheme; a second one announces an authority, and
        // anything else belongs to the path.
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kRelative:
        set_scheme(base_->scheme);
        if (c == '/' || (special_ && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          // Take over the base and then replace from the first part that the input gives. Empty
          // input keeps path and query, but the base's fragment is not copied.
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::kFragment;
          } else if (c != kEof) {
            // "x" against "/a/b?q" drops the query and the last segment and gives "/a/x".
            url_.query.reset();
            shorten_path();
            state_ = State::kPath;
            --p_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          // A single slash keeps the base's authority but none of its path or query.
          copy_authority_from_base();
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is('/'))
          ++p_;
        else
          --p_;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --p_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // The earlier "@" turned out to be part of the userinfo: "a@b@h" gives the user name
          // "a%40b" and the host "h".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // The first colon separates name and password and is dropped; later ones are data.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            encode(static_cast<unsigned char>(b), EncodeSet::kUserinfo,
                   password_token_seen_ ? url_.password : url_.username);
          }
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty()) return failure(kEmptyHost);
          // Go back over what followed the last "@" and read it as the host.
          p_ -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
          // p_ is now one byte before the host, which the loop's increment makes up for.
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets_) {
          // A port needs a host before it, whatever the scheme.
          if (buffer_.empty()) return failure(kEmptyHost);
          auto host = parse_host(buffer_, !special_);
          if (!host) return failure(host.error());
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::kPort;
        } else if (ends_authority(c)) {
          // Leaves the byte that ended the host for the path start state to judge.
          --p_;
          // Other schemes may have an empty host, which is kept as present but empty.
          if (special_ && buffer_.empty()) return failure(kEmptyHost);
          auto host = parse_host(buffer_, !special_);
          if (!host) return failure(host.error());
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (ends_authority(c)) {
          // An empty port, as in "h:/", is no error and leaves the port unset.
          if (!buffer_.empty()) {
            uint32_t value = 0;
            // The clamp stops a long run of digits from wrapping round into a valid port, while
            // leading zeros do no harm.
            for (char d : buffer_)
              value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(d - '0'), 65536);
            if (value > 65535) return failure(kInvalidPort);
            auto port = static_cast<uint16_t>(value);
            if (default_port(url_.scheme) == port)
              url_.port.reset();
            else
              url_.port = port;
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --p_;
        } else {
          return failure(kInvalidPort);
        }
        break;

      case State::kFile:
        set_scheme("file");
        // The host is present but empty, which differs from no host at all, until the base or the
        // input supplies one.
        url_.host.emplace();
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(rest()))
              shorten_path();
            else
              url_.path.clear();
            state_ = State::kPath;
            --p_;
          }
        } else {
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(rest()) &&
                starts_with_normalized_drive(base_->path))
              url_.path.append(base_->path, 0, 3);
          }
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C|/": the drive letter is the path's first segment, not a host; the path
            // state takes it over from the buffer.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host.emplace();
            state_ = State::kPathStart;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return failure(host.error());
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            buffer_.clear();
            state_ = State::kPathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        // A special URL has at least the path "/": either the slash is consumed here, or the byte,
        // even kEof, is read again by the path state.
        if (special_) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment.emplace();
          // For other schemes an absent path stays empty, so nothing is added at the end of input.
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --p_;
        }
        break;

      case State::kPath: {
        bool slash = c == '/' || (special_ && c == '\\');
        // buffer_ now holds one whole segment, already encoded, and is either resolved as dots or
        // appended.
        if (slash || c == kEof || c == '?' || c == '#') {
          if (is_double_dot(buffer_)) {
            shorten_path();
            // Dots at the very end still name a directory: "/a/b/.." gives "/a/", whereas in
            // "/a/b/../c" the next segment brings its own slash.
            if (!slash) url_.path += '/';
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path += '/';
          } else {
            // Only a first segment can be a drive, so "C|" becomes "C:" there and stays as it is
            // further down the path.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
              buffer_[1] = ':';
            // The slash goes before the segment, so a trailing slash in the input shows up as an
            // empty last segment: "/a/" is "/a" and then "/".
            url_.path += '/';
            url_.path += buffer_;
          }
          buffer_.clear();
          if (c == '?') {
            url_.query.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::kFragment;
          }
        } else {
          encode(c, EncodeSet::kPath, buffer_);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url_.query.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::kFragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that it survives a
          // round trip through the serialised form.
          url_.path += next_is('?') || next_is('#') ? "%20" : " ";
        } else if (c != kEof) {
          encode(c, EncodeSet::kC0Control, url_.path);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          // The query has to exist, even when empty, before its state writes to it, so each way
          // into that state creates it first; the fragment works alike.
          url_.fragment.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          encode(c, special_ ? EncodeSet::kSpecialQuery : EncodeSet::kQuery, *url_.query);
        }
        break;

      case State::kFragment:
        // Only the end of input ends a fragment, so another "#" is part of it.
        if (c != kEof) encode(c, EncodeSet::kFragment, *url_.fragment);
        break;
    }
    if (p_ >= size()) break;
  }
  return std::move(url_);
}

}  // namespace

// Limits the size, cleans the input, runs the parser and measures the result. Without a base only
// absolute URLs parse. The returned Url owns its strings and does not refer to `input` or `base`.
std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  constexpr size_t kMaxLength = UINT32_MAX;
  if (input.size() > kMaxLength) return std::unexpected(std::string(kOverflow));
  // Declared out here because `cleaned` may be a view of it and is read until run() returns.
  std::string storage;
  std::string_view cleaned = clean_input(input, storage);
  auto url = Parser(cleaned, base).run();
  if (!url) return std::unexpected(std::string(url.error()));
  // Percent-encoding can triple the input; the serialised form must still fit.
  size_t length = url->scheme.size() + url->username.size() + url->password.size() +
                  (url->host ? url->host->size() : 0) + url->path.size() +
                  (url->query ? url->query->size() : 0) +
                  (url->fragment ? url->fragment->size() : 0);
  if (length > kMaxLength) return std::unexpected(std::string(kOverflow));
  return std::move(*url);
}

}  // namespace quillet::url
