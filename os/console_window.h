#pragma once

namespace os {

// Whether the console window the program runs in goes away with it.

// The line that asks for Enter before the window closes on a failure.
inline constexpr const char* close_window_prompt = "按回车键关闭窗口";

// True when a failure report should be followed by close_window_prompt and a
// wait for Enter: the program is its console's only process (`console_processes`
// is 1: started by a double-click, not from a command prompt or a script,
// whose shell shares the console and keeps the window), the report went to
// that console and its input is there to answer; not after the user's own
// interrupt, which asked for the end. The wait has no time limit: the window
// is there for someone to read it, and one left alone keeps the report until
// then.
inline bool hold_window_after_failure(unsigned long console_processes, bool input_is_console,
                                      bool report_on_console, bool interrupted) {
  return console_processes == 1 && input_is_console && report_on_console && !interrupted;
}

}  // namespace os
