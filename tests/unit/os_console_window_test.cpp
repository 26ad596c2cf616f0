#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "os/console_window.h"
#include "tests/unit/test_support.h"

namespace os {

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

// The release's README.txt tells Windows users what a failure looks like: the
// prompt it quotes is the one the window shows, and only the Windows text
// ("[Windows] " lines of the template; "[Linux] " lines are the tarball's)
// says so, in both languages.
TEST(ConsoleWindow, ReleaseReadmeQuotesThePromptForWindowsOnly) {
  std::istringstream readme(content_of(RELEASE_README_TEMPLATE));
  int windows_lines = 0;
  std::string line;
  while (std::getline(readme, line)) {
    SCOPED_TRACE(line);
    const bool windows = line.rfind("[Windows] ", 0) == 0;
    if (!windows && line.rfind('[', 0) == 0) {
      EXPECT_EQ(line.rfind("[Linux] ", 0), 0u);
    }
    if (line.find(close_window_prompt) == std::string::npos) continue;
    EXPECT_TRUE(windows);
    ++windows_lines;
  }
  EXPECT_EQ(windows_lines, 2);  // the Chinese text and the English one
}

}  // namespace os
