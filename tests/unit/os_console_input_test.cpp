/*
 * Feeds scan_console_input the pieces of one console read after another and checks how the line
 * ends. The console_line carries what earlier pieces held, which is how a later Ctrl+Z is known
 * not to stand at the start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/console_input.h"

namespace os {

// Each row is what the console reads return, one piece after another; every
// piece but the last leaves the line open.
TEST(ConsoleInput, CtrlZEndsInputOnlyAtTheStartOfTheLine) {
  using end = console_line_end;
  struct row {
    const char* label;
    std::vector<std::wstring> pieces;
    end want;
    bool got_any;
  };
  // With "abc" and then "\x1a\r\n", the first piece gives not_yet and the second ends the line,
  // since characters came before the Ctrl+Z. L"\x1a" stands apart from L"abc" because a hex escape
  // would swallow a, b and c as further digits.
  const row rows[] = {
      {"Enter alone", {L"\r\n"}, end::line, false},
      {"a typed line", {L"\x4e2d\x6587\r\n"}, end::line, true},
      {"Ctrl+Z then Enter", {L"\x1a\r\n"}, end::input, false},
      {"Ctrl+Z then more typed on the line",
       {L"\x1a"
        L"abc\r\n"},
       end::input,
       false},
      {"Ctrl+Z after characters", {L"abc\x1a\r\n"}, end::line, true},
      {"Ctrl+Z after a blank", {L" \x1a\r\n"}, end::line, true},
      {"Ctrl+Z at the start of a later piece", {L"abc", L"\x1a\r\n"}, end::line, true},
      {"a line in two pieces", {L"ab", L"c\r\n"}, end::line, true},
      {"the line end split between pieces", {L"abc\r", L"\n"}, end::line, true},
      {"a read of nothing", {L""}, end::input, false},
      {"a read of nothing after characters", {L"abc", L""}, end::input, true},
      {"pasted lines: a line, then Ctrl+Z", {L"abc\r\n\x1a\r\n"}, end::line, true},
      {"pasted lines: Ctrl+Z, then a line", {L"\x1a\r\nabc\r\n"}, end::input, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    // A new line for each row, or got_any would carry over from the row before.
    console_line line;
    for (std::size_t i = 0; i + 1 < r.pieces.size(); ++i)
      ASSERT_EQ(scan_console_input(line, r.pieces[i]), end::not_yet) << "piece " << i;
    EXPECT_EQ(scan_console_input(line, r.pieces.back()), r.want);
    EXPECT_EQ(line.got_any, r.got_any);
  }
}

}  // namespace os
