#pragma once

#include <cstddef>
#include <string_view>

// The UTF-8 sequence that starts at `at`: how many bytes it takes and whether
// they are one well-formed character (no overlong form, no surrogate, nothing
// above U+10FFFF, not cut short). An ill-formed sequence takes its maximal
// subpart, the bytes one replacement character stands for (at least one).
// Header only: the fuzz targets, built without the tests, use it too.
struct utf8_sequence {
  std::size_t size;
  bool valid;
};

inline utf8_sequence utf8_sequence_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC2 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF5 ? 4
                                           : 0;
  if (length == 0) return {1, false};
  // The allowed range of the second byte rules out overlong forms, surrogates
  // and code points above U+10FFFF.
  const unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  std::size_t n = 1;
  for (; n < length && at + n < text.size(); ++n) {
    const auto next = static_cast<unsigned char>(text[at + n]);
    if (next < (n == 1 ? low : 0x80) || next > (n == 1 ? high : 0xBF)) break;
  }
  return {n, n == length};
}
