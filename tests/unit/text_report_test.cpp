/*
 * Checks the text that goes into reports: controls and invalid UTF-8 are shown as %XX, long input
 * is cut, an exception is turned into its reason, and a line is joined from prefix, reason and
 * line end. The tests share no state, and the tables trace each row's label so that a failure
 * names its row.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "text/report.h"

namespace text {

// Encoding goes byte by byte, so U+009B, stored as C2 9B, becomes "%C2%9B". A percent sign already
// in the text is left alone, as "%20" shows, so the result cannot be decoded back with certainty.
TEST(ShownText, EncodesControlsAndKeepsTheRest) {
  struct row {
    const char* label;
    std::string outside;
    std::string want;
  };
  // Ranges are tried at their ends and just outside: U+009F is encoded, U+00A0 is not. The row
  // with a NUL gives its length, 5, because the bare literal would stop after "a".
  const row rows[] = {
      {"plain", "http://img.game.example/a b%20c", "http://img.game.example/a b%20c"},
      {"Chinese and an emoji stay", "甲-大😀", "甲-大😀"},
      {"empty", "", ""},
      // A window title, a screen clear, a bell and a line erased.
      {"escape sequences", "h\x1B]0;pwned\x07\x1B[2J\r\x1B[K", "h%1B]0;pwned%07%1B[2J%0D%1B[K"},
      {"NUL, tab, line feed, unit separator", std::string("a\0\t\n\x1F", 5), "a%00%09%0A%1F"},
      {"DEL", "a\x7F", "a%7F"},
      {"C1: U+0080, CSI U+009B, U+009F", "\xC2\x80\xC2\x9B\xC2\x9F", "%C2%80%C2%9B%C2%9F"},
      {"U+00A0 and U+00FF are no controls", "\xC2\xA0\xC3\xBF", "\xC2\xA0\xC3\xBF"},
      {"Arabic letter mark U+061C", "\xD8\x9C", "%D8%9C"},
      {"U+200D is no bidirectional control", "\xE2\x80\x8D", "\xE2\x80\x8D"},
      {"U+200E, U+200F", "\xE2\x80\x8E\xE2\x80\x8F", "%E2%80%8E%E2%80%8F"},
      {"U+202A to U+202E", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       "%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD%E2%80%AE"},
      {"U+2029 and U+202F are neither", "\xE2\x80\xA9\xE2\x80\xAF", "\xE2\x80\xA9\xE2\x80\xAF"},
      {"U+2066 to U+2069", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "%E2%81%A6%E2%81%A7%E2%81%A8%E2%81%A9"},
      {"U+2065 and U+206A are neither", "\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x81\xA5\xE2\x81\xAA"},
      // Bytes that are no UTF-8: a lone CSI byte, an overlong ESC, a surrogate, a cut sequence.
      {"lone 0x9B", "a\x9B[2J", "a%9B[2J"},
      {"overlong ESC", "\xC0\x9B", "%C0%9B"},
      {"surrogate", "\xED\xA0\x80", "%ED%A0%80"},
      {"cut sequence at the end", "ok\xE7\x94", "ok%E7%94"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "%F4%90%80%80"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(shown_text(r.outside), r.want);
  }
}

TEST(ShownText, CutsALongTextOnACharacterWithItsLength) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct row {
    const char* label;
    std::string outside;
    std::string want;
  };
  const row rows[] = {
      {"1024 bytes: whole", std::string(1024, 'a'), std::string(1024, 'a')},
      {"1025 bytes: cut", std::string(1025, 'a'),
       std::string(1024, 'a') + ellipsis + "(1025 bytes in all)"},
      // 341 characters of 3 bytes end at byte 1023; the 342nd would end at 1026.
      {"150,000 Chinese characters",
       [] {
         std::string s;
         // At 3 bytes each these make the 450,000 bytes in the notice, which counts the whole
         // input and not the 1023 bytes kept.
         for (int i = 0; i < 150000; ++i) s += "甲";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 341; ++i) s += "甲";
         return s;
       }() +
           ellipsis + "(450000 bytes in all)"},
      {"controls in the kept part are encoded", std::string(2000, '\x1B'),
       [] {
         std::string s;
         // Each ESC grows to three characters, so 1024 kept bytes show as 3072: the limit applies
         // to the input, before encoding.
         for (int i = 0; i < 1024; ++i) s += "%1B";
         return s;
       }() +
           ellipsis + "(2000 bytes in all)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(shown_text(r.outside), r.want);
  }
}

TEST(FailureText, NamesRunningOutOfMemoryInTheSystemsWords) {
  EXPECT_STREQ(failure_text(std::bad_alloc()), std::strerror(ENOMEM));
  // This type derives from std::bad_alloc, so it gets the same words.
  EXPECT_STREQ(failure_text(std::bad_array_new_length()), std::strerror(ENOMEM));
  EXPECT_STREQ(failure_text(std::runtime_error("GET x: refused")), "GET x: refused");
}

TEST(ReportLine, PutsPrefixReasonAndLineEndAndCutsOnlyTheReason) {
  struct row {
    const char* label;
    std::size_t room;
    std::string what;
    const char* line_end;
    std::string want;
  };
  const std::string long_reason(3000, 'x');
  // The prefix takes 17 bytes and "\n" one, so "interrupted" needs 17 + 11 + 1 = 29. With 28, ten
  // bytes of the reason fit; with 17, nothing is written.
  const row rows[] = {
      {"interrupted, POSIX", 64, "interrupted", "\n", "skin_downloader: interrupted\n"},
      {"interrupted, Windows", 64, "interrupted", "\r\n", "skin_downloader: interrupted\r\n"},
      {"exactly full", 29, "interrupted", "\n", "skin_downloader: interrupted\n"},
      {"one byte short: the reason is cut", 28, "interrupted", "\n",
       "skin_downloader: interrupte\n"},
      {"a long reason in kept_report_bytes", kept_report_bytes, long_reason, "\n",
       "skin_downloader: " + std::string(kept_report_bytes - 18, 'x') + "\n"},
      {"no room for the prefix and the line end", 17, "interrupted", "\n", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    // The '?' filling would show up in the comparison if the returned length covered bytes that
    // were not written.
    std::string line(r.room, '?');
    line.resize(put_report_line(line.data(), line.size(), r.what, r.line_end));
    EXPECT_EQ(line, r.want);
    // report_line takes no room, so it is compared only where the reason fits uncut; 18 is the
    // prefix and a one-byte line end.
    if (r.room >= r.what.size() + 18) {
      EXPECT_EQ(report_line(r.what, r.line_end), r.want);
    }
  }
}

}  // namespace text
