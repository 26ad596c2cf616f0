#include "site/host_name.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace site {

namespace {

using idna_ptr = std::unique_ptr<UIDNA, decltype(&uidna_close)>;

// The conversion is the program's own, made the same way on every build and
// in every locale: libcurl would convert by the process's locale with
// libidn2 (on Linux the program keeps "C", where no name outside ASCII
// converts) or by the system's rules on Windows. The certificate is then
// checked against the A-labels.
constexpr std::uint32_t idna_options = UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
                                       UIDNA_CHECK_CONTEXTJ;

// Browsers pass over hyphens in odd places and labels or names over DNS's
// lengths; the name server then has the last word.
constexpr std::uint32_t ignored_errors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

struct error_text {
  std::uint32_t error;
  const char* text;
};

constexpr error_text error_texts[] = {
    {UIDNA_ERROR_DISALLOWED, "a character that no host name may hold"},
    {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label that starts with a combining mark"},
    {UIDNA_ERROR_PUNYCODE, "an xn-- label that is not valid Punycode"},
    {UIDNA_ERROR_INVALID_ACE_LABEL, "an xn-- label that is not in its own normal form"},
    {UIDNA_ERROR_LABEL_HAS_DOT, "a label that holds a dot"},
    {UIDNA_ERROR_BIDI, "a mix of right-to-left and left-to-right that the bidi rule forbids"},
    {UIDNA_ERROR_CONTEXTJ, "a zero-width joiner or non-joiner out of place"},
};

// The one converter of the run; null, with ICU's reason, when ICU's data for it is missing.
const UIDNA* converter(UErrorCode& failure) {
  static UErrorCode open_status = U_ZERO_ERROR;
  static const idna_ptr idna(uidna_openUTS46(idna_options, &open_status), uidna_close);
  failure = open_status;
  return U_SUCCESS(open_status) ? idna.get() : nullptr;
}

}  // namespace

ascii_host ascii_host_name(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return (c & 0x80) == 0; }))
    return {std::string(host), {}};
  UErrorCode status = U_ZERO_ERROR;
  const UIDNA* idna = converter(status);
  if (idna == nullptr)
    return {{}, std::string("cannot convert international host names: ICU ") + u_errorName(status)};
  std::string out(host.size() * 4 + 64, '\0');
  for (int tries = 0; tries < 2; ++tries) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status))
      return {{}, std::string("cannot convert the host name: ICU ") + u_errorName(status)};
    const std::uint32_t errors = info.errors & ~ignored_errors;
    if (errors != 0) {
      for (const error_text& e : error_texts)
        if ((errors & e.error) != 0)
          return {{}, std::string("bad international host name: ") + e.text};
      return {{}, "bad international host name"};
    }
    out.resize(static_cast<std::size_t>(length));
    return {std::move(out), {}};
  }
  return {{}, "bad international host name"};
}

}  // namespace site
