/*
 * Turns outside text into a quotable form and builds the one-line failure report around a message.
 * shown_text walks its input one UTF-8 sequence at a time, copying it or percent-encoding its
 * bytes, and stops at the size bound. Callers quote outside parts first and then pass the whole
 * message to report_line or put_report_line, which copy it unchanged. The two share one layout,
 * since report_line allocates the buffer and put_report_line fills it.
 */
#include "text/report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "text/ascii.h"
#include "text/utf8.h"

namespace text {

namespace {

// What every report line begins with.
constexpr std::string_view report_prefix = "skin_downloader: ";

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to
// 4), or 0 when its first byte begins none (Unicode's table of well-formed
// byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Needs a non-empty text; shown_text calls only while bytes remain.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first, so byte(1) is never read past the end. The narrowed range rejects
  // E0 80, an overlong start.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!is_utf8_continuation(byte(i))) return 0;
  return length;
}

// The code point of a well-formed sequence of `length` bytes.
char32_t code_point(std::string_view sequence, std::size_t length) {
  // Indexed by length. E2 80 AE has length 3: 0xE2 & 0x0F is 2, then 0x80, then 0x202E.
  static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(sequence[0]) & lead_bits[length];
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  return c;
}

bool is_shown_encoded(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_encoded(std::string& out, std::string_view bytes) {
  for (const char byte : bytes) append_percent_byte(out, static_cast<unsigned char>(byte));
}

}  // namespace

std::string shown_text(std::string_view outside) {
  std::string shown;
  shown.reserve(std::min(outside.size(), shown_bytes) + 32);
  std::size_t at = 0;
  while (at < outside.size()) {
    const std::size_t length = sequence_length(outside.substr(at));
    // A malformed byte is taken alone, so decoding resumes at the very next byte.
    const std::size_t taken = length == 0 ? 1 : length;
    // The bound counts input bytes, so encoded output can be longer. In a 1500-byte text, a 3-byte
    // character at 1023 would end at 1026 and is left out.
    if (outside.size() > shown_bytes && at + taken > shown_bytes) break;
    const std::string_view piece = outside.substr(at, taken);
    if (length == 0 || is_shown_encoded(code_point(piece, length)))
      append_encoded(shown, piece);
    else
      shown.append(piece);
    at += taken;
  }
  if (at < outside.size())
    shown += "\xE2\x80\xA6(" + std::to_string(outside.size()) + " bytes in all)";
  return shown;
}

const char* failure_text(const std::exception& failure) noexcept {
  // Also matches types derived from std::bad_alloc.
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return std::strerror(ENOMEM);
  return failure.what();
}

std::string report_line(std::string_view what, std::string_view line_end) {
  std::string line(report_prefix.size() + what.size() + line_end.size(), '\0');
  line.resize(put_report_line(line.data(), line.size(), what, line_end));
  return line;
}

std::size_t put_report_line(char* line, std::size_t room, std::string_view what,
                            std::string_view line_end) noexcept {
  const std::size_t frame = report_prefix.size() + line_end.size();
  // Keeps the unsigned subtraction below from wrapping.
  if (room < frame) return 0;
  const std::size_t kept = std::min(what.size(), room - frame);
  char* at = line;
  at = std::copy(report_prefix.begin(), report_prefix.end(), at);
  at = std::copy(what.begin(), what.begin() + static_cast<std::ptrdiff_t>(kept), at);
  at = std::copy(line_end.begin(), line_end.end(), at);
  return static_cast<std::size_t>(at - line);
}

}  // namespace text
