/*
 * Converts text between UTF-8, UTF-16 and Windows code pages, with UTF-16 as the middle form: code
 * page bytes are widened first, then narrowed to UTF-8. A conversion calls the API twice, once
 * without a buffer to learn the length and once to fill a string of that length. System messages
 * and environment values come from wide-character calls and are narrowed the same way.
 */
#include <windows.h>

#include <clocale>

#include "os/system_text.h"
#include "os/windows_text.h"

namespace os {

namespace {

// Empty text gives false as well, since the API answers 0 for it, so the caller tests for empty
// first.
bool is_utf8(std::string_view text) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), nullptr, 0) != 0;
}

}  // namespace

std::wstring wide_from_utf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string utf8_from_code_page(std::string_view text, unsigned code_page) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // The round trip through UTF-16 is what puts U+FFFD in place of ill-formed sequences; returning
  // the bytes as they are would let them through.
  if (n == 0) return utf8_from_wide(wide_from_utf8(text));
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return utf8_from_wide(wide);
}

std::string utf8_from_system_text(std::string_view text) {
  // UTF-8 is tried first: the bytes C3 A9 stay "é" even where the ANSI code page is 1252, which
  // would read them as two characters.
  if (text.empty() || is_utf8(text)) return std::string(text);
  return utf8_from_code_page(text, CP_ACP);
}

void use_system_text_locale() {
  // Character classes and narrow texts only; numbers keep their "C" form.
  std::setlocale(LC_CTYPE, "");
}

std::string system_message(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When the system has no text for the code, `text` stays null and n is 0, which leads to the
  // "error 5" form below.
  std::wstring message(text != nullptr ? text : L"", n);
  LocalFree(text);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  if (message.empty()) return "error " + std::to_string(code);
  return utf8_from_wide(message);
}

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide_name = wide_from_utf8(name);
  // The size with the terminating null, or 0 when the variable is not set;
  // it may change between the calls, so the second one is checked again.
  std::wstring value(32, L'\0');
  for (;;) {
    // A variable set to an empty value also returns 0, so the last error is cleared first to tell
    // it from one that is not set.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // On success n leaves out the null, so it is below the buffer size. A value of 40 characters
    // returns 41 at first, the buffer grows to 41, and the next call returns 40.
    if (n < value.size()) {
      value.resize(n);
      return utf8_from_wide(value);
    }
    value.assign(n, L'\0');
  }
}

}  // namespace os
