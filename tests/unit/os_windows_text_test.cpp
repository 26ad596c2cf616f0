#include <gtest/gtest.h>
#include <windows.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "os/system_text.h"
#include "os/windows_text.h"
#include "site/proxy.h"

namespace os {

namespace {

// What libcurl's error buffer holds on a Chinese system: the system's texts in GBK.
const char* const gbk_refused = "\xc1\xac\xbd\xd3\xb1\xbb\xbe\xdc\xbe\xf8\xa1\xa3";
const char* const gbk_untrusted =
    "SEC_E_UNTRUSTED_ROOT (0x80090325) - "
    "\xd6\xa4\xca\xe9\xc1\xb4\xca\xc7\xd3\xc9\xb2\xbb\xca\xdc\xd0\xc5\xc8\xce"
    "\xb5\xc4\xb0\xe4\xb7\xa2\xbb\xfa\xb9\xb9\xb0\xe4\xb7\xa2\xb5\xc4\xa1\xa3";
const char* const refused = "连接被拒绝。";
const char* const untrusted =
    "SEC_E_UNTRUSTED_ROOT (0x80090325) - 证书链是由不受信任的颁发机构颁发的。";

// Why the run cannot test the ANSI code page it was asked for, or "". A run
// under zh_CN.UTF-8 sets SKIN_TEST_ANSI_CODE_PAGE=936, so that a missing
// locale shows as a skip rather than as a test of 1252.
std::string wanted_code_page_missing() {
  const char* wanted = std::getenv("SKIN_TEST_ANSI_CODE_PAGE");
  if (wanted == nullptr || std::to_string(GetACP()) == wanted) return {};
  return "ANSI code page " + std::to_string(GetACP()) + ", not " + wanted +
         " (is the locale installed?)";
}

}  // namespace

TEST(WindowsText, ReadsTheNamedCodePage) {
  struct row {
    unsigned code_page;
    const char* text;
    const char* want;
  };
  const row rows[] = {
      {936, gbk_refused, refused},
      {936, gbk_untrusted, untrusted},
      {936, "Connection refused", "Connection refused"},
      {1252, "Caf\xe9 \x80", "Café €"},
      {1252, "", ""},
      // no such code page: the text as UTF-8, its ill-formed bytes as U+FFFD
      {12345,
       "a\xc1"
       "b",
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.code_page) + ": " + r.want);
    EXPECT_EQ(utf8_from_code_page(r.text, r.code_page), r.want);
  }
}

// UTF-8 stays as it is whatever the ANSI code page, and in neither 936 nor
// 1252 does a Chinese UTF-8 text read back as itself.
TEST(SystemText, KeepsUtf8) {
  for (const char* text : {"", "Connection refused", refused, untrusted}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(utf8_from_system_text(text), text);
  }
}

// Anything else is read in the ANSI code page of the machine (of the locale
// under wine).
TEST(SystemText, ReadsOtherTextInTheAnsiCodePage) {
  if (const std::string why = wanted_code_page_missing(); !why.empty()) GTEST_SKIP() << why;
  struct row {
    unsigned code_page;
    const char* text;
    const char* want;
  };
  const row rows[] = {
      {936, gbk_refused, refused},
      {936, gbk_untrusted, untrusted},
      {1252, "Caf\xe9 \x80", "Café €"},
  };
  bool tested = false;
  for (const row& r : rows) {
    if (r.code_page != GetACP()) continue;
    SCOPED_TRACE(r.want);
    EXPECT_EQ(utf8_from_system_text(r.text), r.want);
    tested = true;
  }
  if (!tested) GTEST_SKIP() << "no rows for ANSI code page " << GetACP();
}

// libcurl makes its texts narrow with wcstombs. In the C runtime's starting
// "C" locale that fails on the Chinese reason; in the system's own locale it
// gives ANSI text, which reads back as the reason itself.
TEST(SystemText, NarrowTextsOfTheSystemLocaleReadBack) {
  if (const std::string why = wanted_code_page_missing(); !why.empty()) GTEST_SKIP() << why;
  struct row {
    unsigned code_page;
    const wchar_t* reason;
    const char* want;
  };
  const row rows[] = {
      {936, L"\u8fde\u63a5\u88ab\u62d2\u7edd\u3002", refused},
      {1252, L"Caf\u00e9 \u20ac", "Café €"},
  };
  use_system_text_locale();
  bool tested = false;
  for (const row& r : rows) {
    if (r.code_page != GetACP()) continue;
    SCOPED_TRACE(r.want);
    char narrow[256] = "";
    ASSERT_NE(std::wcstombs(narrow, r.reason, sizeof narrow), static_cast<std::size_t>(-1));
    EXPECT_EQ(utf8_from_system_text(narrow), r.want);
    tested = true;
  }
  std::setlocale(LC_CTYPE, "C");
  if (!tested) GTEST_SKIP() << "no rows for ANSI code page " << GetACP();
}

// A proxy variable set in UTF-16, as Windows keeps the environment, reaches
// the proxy choice as UTF-8 whatever the ANSI code page: the user and password
// go out as the Linux build sends them.
TEST(SystemText, ProxyVariablesReadAsUtf8) {
  if (const std::string why = wanted_code_page_missing(); !why.empty()) GTEST_SKIP() << why;
  struct row {
    const wchar_t* value;
    const char* want;
  };
  const row rows[] = {
      {L"http://\u7528\u6237:\u5bc6\u7801@h:1", "http://用户:密码@h:1"},
      {L"http://Caf\u00e9:\u20ac@h:1", "http://Café:€@h:1"},
      {L"http://user:pw@h:1", "http://user:pw@h:1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    ASSERT_EQ(_wputenv_s(L"https_proxy", r.value), 0);
    EXPECT_EQ(site::proxy_for("https", "www.game.example").proxy, r.want);
  }
  _wputenv_s(L"https_proxy", L"");
}

}  // namespace os
