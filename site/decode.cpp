#include "site/decode.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "site/http_text.h"

namespace {

using converter_ptr = std::unique_ptr<UConverter, decltype(&ucnv_close)>;
using detector_ptr = std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)>;

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// Every ill-formed or unmappable sequence becomes U+FFFD, whatever substitute
// character the converter's own table would use.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to replace
  static const UChar replacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

converter_ptr open_converter(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  // A comma would pass options to the converter: such a name is unknown.
  if (!name.empty() && name.find(',') == std::string_view::npos) {
    converter_ptr c(ucnv_open(std::string(name).c_str(), &status), ucnv_close);
    if (U_SUCCESS(status) && c) return c;
  }
  status = U_ZERO_ERROR;
  converter_ptr c(ucnv_open("UTF-8", &status), ucnv_close);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: ") + u_errorName(status));
  return c;
}

std::string_view unquoted(std::string_view value) {
  value = trim_blanks(value);
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return trim_blanks(value);
}

// The bytes decoded in the named encoding; a name the converter does not know
// means UTF-8. A byte order mark is kept (as U+FEFF under UTF-8).
std::string decode_with(std::string_view encoding, std::string_view bytes) {
  converter_ptr source = open_converter(encoding);
  UErrorCode status = U_ZERO_ERROR;
  converter_ptr utf8(ucnv_open("UTF-8", &status), ucnv_close);
  ucnv_setToUCallBack(source.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: ") + u_errorName(status));

  std::string text;
  text.reserve(bytes.size() + bytes.size() / 2);
  const char* in = bytes.data();
  const char* const in_end = in + bytes.size();
  UChar pivot[4096];
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  char chunk[16384];
  bool reset = true;
  do {
    char* out = chunk;
    status = U_ZERO_ERROR;
    ucnv_convertEx(utf8.get(), source.get(), &out, chunk + sizeof chunk, &in, in_end, pivot,
                   &pivot_source, &pivot_target, pivot + 4096, reset, true, &status);
    reset = false;
    text.append(chunk, static_cast<std::size_t>(out - chunk));
  } while (status == U_BUFFER_OVERFLOW_ERROR);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: ") + u_errorName(status));
  return text;
}

// The name of the encoding detected from the bytes, empty when none is found.
std::string detect_encoding(std::string_view bytes) {
  detector_ptr detector(uchardet_new(), uchardet_delete);
  if (!detector) return {};
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return {};
  uchardet_data_end(detector.get());
  std::string name = uchardet_get_charset(detector.get());
  // GB18030 is a superset of GB2312 and GBK: it also decodes what a page
  // detected as GB2312 holds beyond that smaller set.
  if (name == "GB2312" || name == "GBK") name = "GB18030";
  return name;
}

}  // namespace

std::optional<std::string> declared_encoding(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  const std::string_view media_type = trim_blanks(content_type.substr(0, semicolon));
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view parameter = rest.substr(0, next);
    rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        equal_ignoring_case(trim_blanks(parameter.substr(0, equals)), "charset"))
      return std::string(unquoted(parameter.substr(equals + 1)));
  }
  // HTTP/1.1's old default: a text type without a charset is ISO-8859-1. The
  // list's server is read the way a client of that time would read it, so a
  // "text/plain" list without a charset is Latin-1, never guessed at.
  if (media_type.find("text") != std::string_view::npos) return "ISO-8859-1";
  return std::nullopt;
}

std::string decode_declared(std::string_view content_type, std::string_view bytes) {
  const std::optional<std::string> declared = declared_encoding(content_type);
  return declared ? decode_with(*declared, bytes) : decode_detected(bytes);
}

std::string decode_detected(std::string_view bytes) {
  std::string text = decode_with(detect_encoding(bytes), bytes);
  if (std::string_view(text).substr(0, 3) == utf8_bom) text.erase(0, 3);
  return text;
}
