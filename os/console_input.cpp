/*
 * Scans one console line piece by piece; the caller's console_line carries the state between
 * calls.
 */
#include "os/console_input.h"

namespace os {

console_line_end scan_console_input(console_line& line, std::wstring_view piece) {
  if (piece.empty()) return console_line_end::input;
  if (!line.started && piece.front() == L'\x1a') return console_line_end::input;
  line.started = true;
  for (const wchar_t c : piece) {
    if (c == L'\n') return console_line_end::line;
    // Enter alone, "\r\n", leaves got_any false.
    if (c != L'\r') line.got_any = true;
  }
  return console_line_end::not_yet;
}

}  // namespace os
