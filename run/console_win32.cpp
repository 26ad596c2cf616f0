/*
 * Reads and writes the standard streams through Win32 handles, choosing at each call between the
 * console's wide-character functions and plain bytes for a file or pipe. The control handler only
 * sets the flag in run/interrupt.cpp; the read loops look at it after each read and turn it into
 * an exception. Failed reads and writes are thrown with the system's reason.
 */
#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "run/console.h"
#include "run/interrupt.h"

const char* const line_end = "\r\n";

namespace {

HANDLE handle_of(out_stream stream) {
  return GetStdHandle(stream == out_stream::standard_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

const char* stream_name(out_stream stream) {
  return stream == out_stream::standard_output ? "standard output" : "standard error";
}

// GetConsoleMode fails on a file, a pipe or the NUL device, and that failure is the test; the mode
// itself is not used.
bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Call this before any other API call that could replace the thread's last error.
std::string last_error_text() { return std::system_category().message(static_cast<int>(GetLastError())); }

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Without MB_ERR_INVALID_CHARS, ill-formed UTF-8 is shown as U+FFFD instead of failing the
  // write.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Ctrl+C and Ctrl+Break are noted and handled by the run itself, which then
// stops where it stands and reports; other events keep the default.
BOOL WINAPI on_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // Windows runs the handler on a thread of its own, where an exception would not reach the run,
  // so it leaves only a flag. Returning TRUE keeps the default handler from ending the process.
  note_interrupt();
  return TRUE;
}

// Reads until a line end; true when the line ended, false at end of input.
bool read_console_line(HANDLE input, bool& got_any) {
  for (;;) {
    wchar_t buffer[256];
    DWORD count = 0;
    const BOOL ok = ReadConsoleW(input, buffer, 256, &count, nullptr);
    // This comes before the count is looked at, as a read of nothing would otherwise pass for the
    // end of input.
    throw_if_interrupted();  // Ctrl+C ends the read with nothing in it
    if (!ok) throw std::runtime_error("cannot read standard input: " + last_error_text());
    if (count == 0) return false;
    for (DWORD i = 0; i < count; ++i) {
      if (buffer[i] == L'\n') return true;
      if (buffer[i] != L'\r') got_any = true;
    }
  }
}

bool read_file_line(HANDLE input, bool& got_any) {
  for (;;) {
    char c = 0;
    DWORD count = 0;
    // One byte at a time, so that nothing after the line feed is taken from the file or pipe.
    const BOOL ok = ReadFile(input, &c, 1, &count, nullptr);
    throw_if_interrupted();
    // A pipe whose writer has closed it reports ERROR_BROKEN_PIPE; that is the end of input here,
    // not a failure.
    if (!ok && GetLastError() != ERROR_BROKEN_PIPE && GetLastError() != ERROR_HANDLE_EOF)
      throw std::runtime_error("cannot read standard input: " + last_error_text());
    if (!ok || count == 0) return false;
    if (c == '\n') return true;
    got_any = true;
  }
}

}  // namespace

void install_interrupt_handler() { SetConsoleCtrlHandler(on_control, TRUE); }

bool input_is_console() { return is_console(GetStdHandle(STD_INPUT_HANDLE)); }

bool output_is_console(out_stream stream) { return is_console(handle_of(stream)); }

void write_text(out_stream stream, std::string_view utf8) {
  const HANDLE handle = handle_of(stream);
  const auto fail = [&] {
    return std::runtime_error(std::string("cannot write to ") + stream_name(stream) + ": " +
                              last_error_text());
  };
  if (is_console(handle)) {  // a console shows Unicode text whatever its code page
    const std::wstring text = wide(utf8);
    // `done` counts UTF-16 units. A call may write fewer than asked, so the loop goes on from
    // there, and a write of nothing is a failure, or the loop might never end.
    for (std::size_t done = 0; done < text.size();) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                         nullptr) || written == 0)
        throw fail();
      done += written;
    }
    return;
  }
  for (std::size_t done = 0; done < utf8.size();) {  // a file or pipe gets UTF-8 bytes
    DWORD written = 0;
    if (!WriteFile(handle, utf8.data() + done, static_cast<DWORD>(utf8.size() - done), &written, nullptr) ||
        written == 0)
      throw fail();
    done += written;
  }
}

void read_line() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  bool got_any = false;
  const bool line_ended = is_console(input) ? read_console_line(input, got_any) : read_file_line(input, got_any);
  // An empty line is enough, and so is text that ends without a line feed; only an end of input
  // with nothing before it throws.
  if (!line_ended && !got_any) throw std::runtime_error("standard input ended before a line was entered");
}
