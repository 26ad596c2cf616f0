#include <gtest/gtest.h>

#include "os/console_window.h"

// A failure report waits for Enter only in a window that would close with the
// program and take the report with it.
TEST(ConsoleWindow, HeldAfterAFailureOnlyWhenItClosesWithTheProgram) {
  struct row {
    const char* name;
    unsigned long console_processes;
    bool input_is_console;
    bool report_on_console;
    bool interrupted;
    bool held;
  };
  const row rows[] = {
      {"double-clicked: its own console", 1, true, true, false, true},
      {"from a command prompt: the shell shares the console", 2, true, true, false, false},
      {"from a script in a prompt", 3, true, true, false, false},
      {"no console at all (GetConsoleProcessList fails)", 0, false, false, false, false},
      {"own console, input from a pipe or file", 1, false, true, false, false},
      {"own console, report to a file", 1, true, false, false, false},
      {"own console, the user pressed Ctrl+C", 1, true, true, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(hold_window_after_failure(r.console_processes, r.input_is_console,
                                        r.report_on_console, r.interrupted),
              r.held);
  }
}
