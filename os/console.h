#pragma once

#include <string_view>

namespace os {

// The console as the program sees it: the two output streams, one line of
// input, the line end of the platform. How a failure report looks is
// text/report.h's.

enum class out_stream { standard_output, standard_error };

// "standard output" or "standard error", for failure reports.
const char* stream_name(out_stream stream);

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

// After a failure report, keeps a console window that would close with the
// program open until the user presses Enter (console_window.h), asking for it
// on standard error; only when the whole report went out there. Windows only:
// nothing elsewhere, where a terminal outlives the program. Never throws.
void hold_window_after_report() noexcept;

// Reads one line from standard input and discards it. The line ends at a line
// end, or at the end of input once a character has been read. On a Windows
// console a line that begins with Ctrl+Z is the end of input (console_input.h).
// Throws std::runtime_error on a read error or on end of input before any
// character; interrupted_error when the user interrupts the wait.
void read_line();

}  // namespace os
