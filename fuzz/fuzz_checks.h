#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/support/utf8.h"

// What every fuzz target checks beyond "no crash": a broken promise of the
// code under test aborts, and libFuzzer keeps the input that did it.

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

// True when `text` is well-formed UTF-8: no overlong form, no surrogate,
// nothing above U+10FFFF, no sequence cut short.
inline bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8_sequence sequence = utf8_sequence_at(text, i);
    if (!sequence.valid) return false;
    i += sequence.size;
  }
  return true;
}
