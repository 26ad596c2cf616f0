#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace os {

// The console as the program sees it: the two output streams, one line of
// input, the line end of the platform, and what a failure report written
// there shows.

enum class out_stream { standard_output, standard_error };

// "standard output" or "standard error", for failure reports.
const char* stream_name(out_stream stream);

// Text from outside the program (a URL, a header value, a name from the hero
// list, a file name built from names) as a failure report quotes it, so that
// no server or list can steer the terminal the report is written to, nor
// hide the report's reason behind a name of any length:
// - Control characters become %XX of their UTF-8 bytes: C0 (U+0000-001F),
//   DEL, C1 (U+0080-009F) and the bidirectional controls (U+061C, U+200E,
//   U+200F, U+202A-202E, U+2066-2069). ESC gives "%1B", U+202E "%E2%80%AE".
//   Bytes that are not UTF-8 become %XX each, as a terminal in another
//   encoding could read them as controls. "%" itself stays as it is.
// - A text longer than 1024 bytes is cut at the last character that ends
//   within its first 1024 bytes, and "…(N bytes in all)" follows, N being the
//   length of the whole text: a report of a 150,000-character name still ends
//   with its reason.
// Throws only std::bad_alloc.
std::string shown_text(std::string_view outside);

// What a report says of a failure: the system's words for running out of
// memory (strerror(ENOMEM)) for std::bad_alloc, whose what() names a C++
// type; otherwise what(). Never throws.
const char* failure_text(const std::exception& failure) noexcept;

// Keeps a standard stream that was closed at the start closed for the
// program's own use: on POSIX its number is taken by a descriptor that refuses
// reading and writing, so no file or socket opened later gets it, and text
// meant for it fails as on a closed stream. Nothing on Windows.
void hold_closed_standard_streams();

// Learns the encoding a terminal takes from the user's locale (LC_ALL,
// LC_CTYPE, LANG): text for a terminal goes out in it, characters it cannot
// hold replaced by "?", while pipes and files get UTF-8. A UTF-8 locale, and
// the C locale, which says nothing of the terminal, keep UTF-8. Called once
// at the start, before any other thread runs. Nothing on Windows, where a
// console takes Unicode text.
void learn_console_encoding();

// "\r\n" on Windows, "\n" elsewhere.
extern const char* const line_end;

// True when standard input is an interactive console (a terminal on POSIX).
bool input_is_console();

// True when the given output stream is an interactive console.
bool output_is_console(out_stream stream);

// Writes UTF-8 text to the stream at once (no buffering left behind).
// Throws std::runtime_error when the stream cannot take it (closed, broken
// pipe); interrupted_error when the user interrupts the run, before the write
// or while it waits for a stream that takes nothing (a full pipe).
void write_text(out_stream stream, std::string_view utf8);

// Writes a failure report (UTF-8) to standard error, also after an interrupt;
// on a console where a line was left open (the prompt), on a line of its own.
// Goes on while standard error takes bytes, however slowly, and gives up
// without a word when it cannot take them or takes nothing for a second (a
// full pipe nobody reads). Never throws.
void write_report(std::string_view utf8) noexcept;

// Reads one line from standard input and discards it. The line ends at a line
// end, or at the end of input once a character has been read. On a Windows
// console a line that begins with Ctrl+Z is the end of input (console_input.h).
// Throws std::runtime_error on a read error or on end of input before any
// character; interrupted_error when the user interrupts the wait.
void read_line();

}  // namespace os
