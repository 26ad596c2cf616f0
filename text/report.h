#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace text {

// How a failure report looks, wherever it is written: one line on standard
// error, "skin_downloader: " and what failed, outside text in it quoted and
// bounded. Every layer hands its text here; none formats a report itself.

// The longest part of an outside text that a report quotes, in bytes (shown_text).
inline constexpr std::size_t shown_bytes = 1024;

// Room for a whole report line kept ahead of time, for a process that ends at
// once (in a signal handler, where nothing may be allocated): twice shown_bytes,
// room for a shown URL with its mark and the words around it.
inline constexpr std::size_t kept_report_bytes = 2 * shown_bytes;

// Text from outside the program (a URL, a header value, a name from the hero
// list, a file name built from names) as a failure report quotes it, so that
// no server or list can steer the terminal the report is written to, nor
// hide the report's reason behind a name of any length:
// - Control characters become %XX of their UTF-8 bytes: C0 (U+0000-001F),
//   DEL, C1 (U+0080-009F) and the bidirectional controls (U+061C, U+200E,
//   U+200F, U+202A-202E, U+2066-2069). ESC gives "%1B", U+202E "%E2%80%AE".
//   Bytes that are not UTF-8 become %XX each, as a terminal in another
//   encoding could read them as controls. "%" itself stays as it is.
// - A text longer than shown_bytes (1024) is cut at the last character that
//   ends within its first 1024 bytes, and "…(N bytes in all)" follows, N being
//   the length of the whole text: a report of a 150,000-character name still
//   ends with its reason.
// Throws only std::bad_alloc.
std::string shown_text(std::string_view outside);

// What a report says of a failure: the system's words for running out of
// memory (strerror(ENOMEM)) for std::bad_alloc, whose what() names a C++
// type; otherwise what(). Never throws.
const char* failure_text(const std::exception& failure) noexcept;

// The report line of `what`: "skin_downloader: <what><line_end>".
// Throws only std::bad_alloc.
std::string report_line(std::string_view what, std::string_view line_end);

// The same line written into `line` of `room` bytes, allocating nothing (a
// signal handler may call it); `what` is cut where the line would not fit,
// the line end always kept. Returns the line's length; 0 when not even the
// prefix and the line end fit.
std::size_t put_report_line(char* line, std::size_t room, std::string_view what,
                            std::string_view line_end) noexcept;

}  // namespace text
