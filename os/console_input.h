#pragma once

#include <string_view>

namespace os {

// The line that a Windows console read returns, read without any system call,
// so that its rules can be tested on every platform.
//
// A console in line mode hands back what the user typed, Enter included as
// "\r\n", in one or more pieces. Ctrl+Z then Enter at the start of a line is
// the console's end of input, as Ctrl+D is at a terminal; ReadConsoleW hands
// it over as U+001A. Only a line that begins with it ends the input, whatever follows
// on that line, as ReadFile on a console has it (it returns nothing then).
// Anywhere else it is a character like any other, so "abc^Z" then Enter is a
// line; at the prompt that is the same as reading it as the end of input
// after characters, which also ends the line.

// How far the line being read has come.
struct console_line {
  bool started = false;  // some piece of the line has been scanned
  bool got_any = false;  // a character other than the line end came
};

enum class console_line_end { not_yet, line, input };

// Scans the next piece of console input for the line in `line`: `line` once
// the line end ("\n") came, `input` when the line began with Ctrl+Z, `not_yet`
// when the line goes on in the next piece. An empty piece (a read of nothing)
// is the end of input.
console_line_end scan_console_input(console_line& line, std::wstring_view piece);

}  // namespace os
