/*
 * Converts a domain to ASCII. Unless strict, pure ASCII input is only lower-cased; other input
 * first gets the mapping updates and then goes to ICU, whose hyphen errors and, unless strict,
 * length errors are masked out. Both routes end in the same checks for an empty result and
 * forbidden characters. The two ICU instances, one for each strictness, are opened on first use
 * and shared.
 */
#include "url/idna.h"

#include <unicode/uidna.h>

#include <memory>

#include "url/idna_update.h"
#include "url/reason.h"

namespace quillet::url {
namespace {

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using IdnaHandle = std::unique_ptr<UIDNA, IdnaCloser>;

// A UTS #46 instance is immutable once opened, so one per option set serves every thread.
const UIDNA* uts46(bool be_strict) {
  auto open = [](uint32_t options) {
    UErrorCode status = U_ZERO_ERROR;
    IdnaHandle handle(uidna_openUTS46(options, &status));
    // A failed open leaves a null handle for the rest of the process, which icu_to_ascii reports
    // as an invalid domain.
    return U_SUCCESS(status) ? std::move(handle) : IdnaHandle();
  };
  constexpr uint32_t kOptions =
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
  // Initialisation of local statics is thread-safe, so concurrent first calls open each instance
  // once.
  static const IdnaHandle lenient = open(kOptions);
  static const IdnaHandle strict = open(kOptions | UIDNA_USE_STD3_RULES);
  return be_strict ? strict.get() : lenient.get();
}

// ICU always checks hyphens and DNS lengths; the URL Standard turns CheckHyphens off, and
// VerifyDnsLength off unless strict.
constexpr uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

bool is_forbidden_domain_code_point(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f ||
         std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// ASCII is only lower-cased, even where a label looks like Punycode: "xn--a" stays as written.
bool is_ascii(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::expected<std::string, std::string_view> icu_to_ascii(std::string_view domain, bool be_strict) {
  const UIDNA* idna = uts46(be_strict);
  // ICU takes 32-bit signed lengths; this bound keeps both the domain and the first buffer within
  // them.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::unexpected(kInvalidDomain);
  std::string out(domain.size() + 64, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the next round has room.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::unexpected(kInvalidDomain);
    // Errors arrive as bits in info.errors while status stays a success, so both have to be looked
    // at. Unless strict, an empty label as in "ü..de" is let through.
    uint32_t ignored = kHyphenErrors | (be_strict ? 0 : kLengthErrors);
    if ((info.errors & ~ignored) != 0) return std::unexpected(kInvalidDomain);
    out.resize(static_cast<size_t>(length));
    return out;
  }
}

}  // namespace

std::expected<std::string, std::string_view> to_ascii(std::string_view domain, bool be_strict) {
  std::expected<std::string, std::string_view> result;
  // Strict ASCII input still goes through ICU, since the length and STD3 rules are applied there.
  if (!be_strict && is_ascii(domain)) {
    result = std::string(domain);
    for (char& c : *result)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    auto updated = apply_idna_updates(domain);
    result = icu_to_ascii(updated ? *updated : domain, be_strict);
  }
  if (!result) return result;
  // A domain made only of ignored code points, such as a soft hyphen, maps to nothing.
  if (result->empty()) return std::unexpected(kInvalidDomain);
  // Needed after mapping, because mapping can bring such characters in: U+2100 becomes "a/c".
  for (char c : *result)
    if (is_forbidden_domain_code_point(c)) return std::unexpected(kInvalidDomainCharacter);
  return result;
}

}  // namespace quillet::url
