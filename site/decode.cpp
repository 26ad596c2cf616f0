#include "site/decode.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "site/http_text.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace site {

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
// means UTF-8. A byte order mark is kept (as U+FEFF under UTF-8), except by
// ICU's UTF-16 and UTF-32 converters, which read the byte order from it and
// drop it: `mark_dropped` (when given) tells which.
std::string decode_with(std::string_view encoding, std::string_view bytes,
                        bool* mark_dropped = nullptr) {
  converter_ptr source = open_converter(encoding);
  UErrorCode status = U_ZERO_ERROR;
  if (mark_dropped != nullptr) {
    const std::string_view name = ucnv_getName(source.get(), &status);
    *mark_dropped = name == "UTF-16" || name == "UTF-32";
  }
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

// The name of the encoding detected from the bytes, as uchardet gives it;
// empty when none is found.
std::string detect_encoding(std::string_view bytes) {
  detector_ptr detector(uchardet_new(), uchardet_delete);
  if (!detector) return {};
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return {};
  uchardet_data_end(detector.get());
  return uchardet_get_charset(detector.get());
}

// The names uchardet gives that ICU does not know as they are (or knows as
// another set), with the converter that decodes them. ICU opens every other
// name uchardet can give as it is; site_decode_test walks them all.
struct converter_alias {
  std::string_view detected;
  std::string_view converter;
};
constexpr converter_alias converter_aliases[] = {
    // Unified Hangul Code, Windows' superset of EUC-KR; uchardet 0.0.7 names
    // EUC-KR pages so. ICU's "cp949" is IBM's code page of that number, and
    // "windows-949" alone is an ambiguous alias there.
    {"UHC", "windows-949-2000"},
    // GB18030 is a superset of GB2312 and GBK: it also decodes what a page
    // detected as GB2312 holds beyond that smaller set.
    {"GB2312", "GB18030"},
    {"GBK", "GB18030"},
};

// A byte whose character in a code page is not the one in the table that the
// code page's decoding starts from.
struct byte_change {
  unsigned char byte;
  char16_t character;
};

// Vietnamese (RFC 1456): six C0 positions and most of the upper half hold
// letters with diacritics.
constexpr byte_change viscii_changes[] = {
    {0x02, 0x1EB2}, {0x05, 0x1EB4}, {0x06, 0x1EAA}, {0x14, 0x1EF6}, {0x19, 0x1EF8}, {0x1E, 0x1EF4},
    {0x80, 0x1EA0}, {0x81, 0x1EAE}, {0x82, 0x1EB0}, {0x83, 0x1EB6}, {0x84, 0x1EA4}, {0x85, 0x1EA6},
    {0x86, 0x1EA8}, {0x87, 0x1EAC}, {0x88, 0x1EBC}, {0x89, 0x1EB8}, {0x8A, 0x1EBE}, {0x8B, 0x1EC0},
    {0x8C, 0x1EC2}, {0x8D, 0x1EC4}, {0x8E, 0x1EC6}, {0x8F, 0x1ED0}, {0x90, 0x1ED2}, {0x91, 0x1ED4},
    {0x92, 0x1ED6}, {0x93, 0x1ED8}, {0x94, 0x1EE2}, {0x95, 0x1EDA}, {0x96, 0x1EDC}, {0x97, 0x1EDE},
    {0x98, 0x1ECA}, {0x99, 0x1ECE}, {0x9A, 0x1ECC}, {0x9B, 0x1EC8}, {0x9C, 0x1EE6}, {0x9D, 0x0168},
    {0x9E, 0x1EE4}, {0x9F, 0x1EF2}, {0xA0, 0x00D5}, {0xA1, 0x1EAF}, {0xA2, 0x1EB1}, {0xA3, 0x1EB7},
    {0xA4, 0x1EA5}, {0xA5, 0x1EA7}, {0xA6, 0x1EA9}, {0xA7, 0x1EAD}, {0xA8, 0x1EBD}, {0xA9, 0x1EB9},
    {0xAA, 0x1EBF}, {0xAB, 0x1EC1}, {0xAC, 0x1EC3}, {0xAD, 0x1EC5}, {0xAE, 0x1EC7}, {0xAF, 0x1ED1},
    {0xB0, 0x1ED3}, {0xB1, 0x1ED5}, {0xB2, 0x1ED7}, {0xB3, 0x1EE0}, {0xB4, 0x01A0}, {0xB5, 0x1ED9},
    {0xB6, 0x1EDD}, {0xB7, 0x1EDF}, {0xB8, 0x1ECB}, {0xB9, 0x1EF0}, {0xBA, 0x1EE8}, {0xBB, 0x1EEA},
    {0xBC, 0x1EEC}, {0xBD, 0x01A1}, {0xBE, 0x1EDB}, {0xBF, 0x01AF}, {0xC4, 0x1EA2}, {0xC5, 0x0102},
    {0xC6, 0x1EB3}, {0xC7, 0x1EB5}, {0xCB, 0x1EBA}, {0xCE, 0x0128}, {0xCF, 0x1EF3}, {0xD0, 0x0110},
    {0xD1, 0x1EE9}, {0xD5, 0x1EA1}, {0xD6, 0x1EF7}, {0xD7, 0x1EEB}, {0xD8, 0x1EED}, {0xDB, 0x1EF9},
    {0xDC, 0x1EF5}, {0xDE, 0x1EE1}, {0xDF, 0x01B0}, {0xE4, 0x1EA3}, {0xE5, 0x0103}, {0xE6, 0x1EEF},
    {0xE7, 0x1EAB}, {0xEB, 0x1EBB}, {0xEE, 0x0129}, {0xEF, 0x1EC9}, {0xF0, 0x0111}, {0xF1, 0x1EF1},
    {0xF6, 0x1ECF}, {0xF7, 0x1ECD}, {0xF8, 0x1EE5}, {0xFB, 0x0169}, {0xFC, 0x1EE7}, {0xFE, 0x1EE3},
    {0xFF, 0x1EEE},
};

// Latin-10, for Romanian and other languages of south-eastern Europe.
constexpr byte_change iso_8859_16_changes[] = {
    {0xA1, 0x0104}, {0xA2, 0x0105}, {0xA3, 0x0141}, {0xA4, 0x20AC}, {0xA5, 0x201E}, {0xA6, 0x0160},
    {0xA8, 0x0161}, {0xAA, 0x0218}, {0xAC, 0x0179}, {0xAE, 0x017A}, {0xAF, 0x017B}, {0xB2, 0x010C},
    {0xB3, 0x0142}, {0xB4, 0x017D}, {0xB5, 0x201D}, {0xB8, 0x017E}, {0xB9, 0x010D}, {0xBA, 0x0219},
    {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}, {0xBF, 0x017C}, {0xC3, 0x0102}, {0xC5, 0x0106},
    {0xD0, 0x0110}, {0xD1, 0x0143}, {0xD5, 0x0150}, {0xD7, 0x015A}, {0xD8, 0x0170}, {0xDD, 0x0118},
    {0xDE, 0x021A}, {0xE3, 0x0103}, {0xE5, 0x0107}, {0xF0, 0x0111}, {0xF1, 0x0144}, {0xF5, 0x0151},
    {0xF7, 0x015B}, {0xF8, 0x0171}, {0xFD, 0x0119}, {0xFE, 0x021B},
};

// ICU's tables of IBM's PC code pages follow IBM's own habit for three
// control codes (0x1A gives U+001C, 0x1C U+007F, 0x7F U+001A); the code
// pages as published give each of them its own number.
constexpr byte_change ibm852_changes[] = {
    {0x1A, 0x001A}, {0x1C, 0x001C}, {0x7F, 0x007F}, {0xAA, 0x00AC}};  // ICU lacks the not sign
constexpr byte_change ibm855_changes[] = {{0x1A, 0x001A}, {0x1C, 0x001C}, {0x7F, 0x007F}};
constexpr byte_change ibm865_changes[] = {
    {0x1A, 0x001A}, {0x1C, 0x001C}, {0x7F, 0x007F}, {0xE6, 0x00B5}};  // micro sign, not mu
constexpr byte_change ibm866_changes[] = {{0x1A, 0x001A}, {0x1C, 0x001C}, {0x7F, 0x007F}};

// TIS-620 is ISO-8859-11 without its no-break space. ICU takes the name for
// Windows' code page 874, which adds punctuation at 0x80 to 0x97 and private
// use characters at the unassigned bytes.
constexpr byte_change tis_620_changes[] = {{0xA0, 0xFFFD}};

// The published tables of Windows' code pages (Microsoft's, as the Unicode
// Consortium keeps them) leave these bytes unassigned; ICU's tables pass them
// on as the C1 control of that number, as if they were text.
constexpr byte_change windows_1250_changes[] = {
    {0x81, 0xFFFD}, {0x83, 0xFFFD}, {0x88, 0xFFFD}, {0x90, 0xFFFD}, {0x98, 0xFFFD}};
constexpr byte_change windows_1251_changes[] = {{0x98, 0xFFFD}};
constexpr byte_change windows_1252_changes[] = {
    {0x81, 0xFFFD}, {0x8D, 0xFFFD}, {0x8F, 0xFFFD}, {0x90, 0xFFFD}, {0x9D, 0xFFFD}};
constexpr byte_change windows_1253_changes[] = {
    {0x81, 0xFFFD}, {0x88, 0xFFFD}, {0x8A, 0xFFFD}, {0x8C, 0xFFFD}, {0x8D, 0xFFFD},
    {0x8E, 0xFFFD}, {0x8F, 0xFFFD}, {0x90, 0xFFFD}, {0x98, 0xFFFD}, {0x9A, 0xFFFD},
    {0x9C, 0xFFFD}, {0x9D, 0xFFFD}, {0x9E, 0xFFFD}, {0x9F, 0xFFFD}, {0xAA, 0xFFFD}};
constexpr byte_change windows_1255_changes[] = {
    {0x81, 0xFFFD}, {0x8A, 0xFFFD}, {0x8C, 0xFFFD}, {0x8D, 0xFFFD}, {0x8E, 0xFFFD}, {0x8F, 0xFFFD},
    {0x90, 0xFFFD}, {0x9A, 0xFFFD}, {0x9C, 0xFFFD}, {0x9D, 0xFFFD}, {0x9E, 0xFFFD}, {0x9F, 0xFFFD}};
constexpr byte_change windows_1257_changes[] = {
    {0x81, 0xFFFD}, {0x83, 0xFFFD}, {0x88, 0xFFFD}, {0x8A, 0xFFFD}, {0x8C, 0xFFFD},
    {0x90, 0xFFFD}, {0x98, 0xFFFD}, {0x9A, 0xFFFD}, {0x9C, 0xFFFD}, {0x9F, 0xFFFD}};
constexpr byte_change windows_1258_changes[] = {{0x81, 0xFFFD}, {0x8A, 0xFFFD}, {0x8D, 0xFFFD},
                                                {0x8E, 0xFFFD}, {0x8F, 0xFFFD}, {0x90, 0xFFFD},
                                                {0x9A, 0xFFFD}, {0x9D, 0xFFFD}, {0x9E, 0xFFFD}};

// The single-byte code pages that ICU lacks, or whose ICU table maps some
// byte otherwise than the code page does: decoded through a table of 256
// characters, made from ICU's table of `base` (Latin-1 where ICU lacks the
// page) with the changes. The unit tests compare every byte of every
// single-byte page with a reference table.
struct own_page {
  std::string_view detected;
  std::string_view base;
  std::span<const byte_change> changes;
};
constexpr own_page own_pages[] = {
    {"VISCII", "ISO-8859-1", viscii_changes},
    {"ISO-8859-16", "ISO-8859-1", iso_8859_16_changes},
    {"IBM852", "ibm-852_P100-1995", ibm852_changes},
    {"IBM855", "ibm-855_P100-1995", ibm855_changes},
    {"IBM865", "ibm-865_P100-1995", ibm865_changes},
    {"IBM866", "ibm-866_P100-1995", ibm866_changes},
    {"TIS-620", "iso-8859_11-2001", tis_620_changes},
    {"WINDOWS-1250", "ibm-5346_P100-1998", windows_1250_changes},
    {"WINDOWS-1251", "ibm-5347_P100-1998", windows_1251_changes},
    {"WINDOWS-1252", "ibm-5348_P100-1997", windows_1252_changes},
    {"WINDOWS-1253", "ibm-5349_P100-1998", windows_1253_changes},
    {"WINDOWS-1255", "ibm-9447_P100-2002", windows_1255_changes},
    {"WINDOWS-1257", "ibm-9449_P100-2002", windows_1257_changes},
    {"WINDOWS-1258", "ibm-5354_P100-1998", windows_1258_changes},
};

// UCS-4 in an octet order ICU lacks, as the positions of the big-endian
// bytes: "3412" sends U+FEFF as FE FF 00 00, "2143" as 00 00 FF FE.
struct octet_order {
  std::string_view detected;
  std::size_t from[4];  // where each byte of the big-endian form is
};
constexpr octet_order octet_orders[] = {
    {"X-ISO-10646-UCS-4-3412", {2, 3, 0, 1}},
    {"X-ISO-10646-UCS-4-2143", {1, 0, 3, 2}},
};

// The page's character for each byte: its base table as ICU decodes each
// byte alone (U+FFFD where ICU maps none), then its changes.
std::array<char16_t, 256> page_table(const own_page& page) {
  UErrorCode status = U_ZERO_ERROR;
  converter_ptr base(ucnv_open(std::string(page.base).c_str(), &status), ucnv_close);
  ucnv_setToUCallBack(base.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status))
    throw std::runtime_error("ICU: " + std::string(page.base) + ": " + u_errorName(status));
  std::array<char16_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const char* in = &byte;
    UChar out[2];
    UChar* out_end = out;
    ucnv_resetToUnicode(base.get());
    ucnv_toUnicode(base.get(), &out_end, out + 2, &in, &byte + 1, nullptr, true, &status);
    table[b] = U_SUCCESS(status) && out_end == out + 1 ? out[0] : char16_t{0xFFFD};
    status = U_ZERO_ERROR;
  }
  for (const byte_change& change : page.changes) table[change.byte] = change.character;
  return table;
}

using page_tables = std::array<std::array<char16_t, 256>, std::size(own_pages)>;

page_tables all_page_tables() {
  page_tables tables;
  for (std::size_t i = 0; i < std::size(own_pages); ++i) tables[i] = page_table(own_pages[i]);
  return tables;
}

// One lookup per byte; the tables are made once, on the first use of any.
std::string decode_single_byte(const own_page& page, std::string_view bytes) {
  static const page_tables tables = all_page_tables();
  const std::array<char16_t, 256>& table = tables[static_cast<std::size_t>(&page - own_pages)];
  std::string decoded;
  decoded.reserve(bytes.size() * 3);
  for (const char byte : bytes) text::append_utf8(decoded, table[static_cast<unsigned char>(byte)]);
  return decoded;
}

// The bytes in UTF-32BE order; a last group of fewer than four bytes stays
// as it came, for the converter to find ill-formed.
std::string in_big_endian_order(const octet_order& order, std::string_view bytes) {
  std::string reordered(bytes);
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4)
    for (std::size_t i = 0; i < 4; ++i) reordered[at + i] = bytes[at + order.from[i]];
  return reordered;
}

template <typename entry, std::size_t count>
const entry* find_detected(const entry (&entries)[count], std::string_view detected) {
  for (const entry& e : entries)
    if (text::equal_ignoring_case(e.detected, detected)) return &e;
  return nullptr;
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
        text::equal_ignoring_case(trim_blanks(parameter.substr(0, equals)), "charset"))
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
  if (!declared) return decode_detected(bytes);
  // A code page decodes alike whether it is declared or detected.
  if (const own_page* page = find_detected(own_pages, *declared))
    return decode_single_byte(*page, bytes);
  return decode_with(*declared, bytes);
}

std::string_view converter_for_detected(std::string_view detected) {
  const converter_alias* alias = find_detected(converter_aliases, detected);
  if (alias != nullptr) return alias->converter;
  if (find_detected(own_pages, detected) != nullptr) return {};
  if (find_detected(octet_orders, detected) != nullptr) return "UTF-32";
  return detected;
}

std::string decode_as_detected(std::string_view detected, std::string_view bytes) {
  if (const own_page* page = find_detected(own_pages, detected))
    return decode_single_byte(*page, bytes);
  const octet_order* order = find_detected(octet_orders, detected);
  const std::string reordered = order != nullptr ? in_big_endian_order(*order, bytes) : "";
  bool mark_dropped = false;
  std::string text = decode_with(converter_for_detected(detected),
                                 order != nullptr ? reordered : bytes, &mark_dropped);
  // One mark goes, whichever layer drops it: a text that goes on with
  // U+FEFF after its mark keeps that character.
  if (!mark_dropped && std::string_view(text).substr(0, 3) == utf8_bom) text.erase(0, 3);
  return text;
}

std::string decode_detected(std::string_view bytes) {
  return decode_as_detected(detect_encoding(bytes), bytes);
}

}  // namespace site
