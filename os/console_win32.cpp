#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "os/console.h"
#include "os/console_input.h"
#include "os/interrupt.h"
#include "os/interrupt_win32.h"
#include "os/windows_text.h"

const char* const line_end = "\r\n";

namespace {

HANDLE handle_of(out_stream stream) {
  return GetStdHandle(stream == out_stream::standard_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// What the reading thread found on standard input.
struct line_read {
  HANDLE input = nullptr;
  bool line_ended = false;  // false: input ended, or a read failed
  bool got_any = false;     // a character came before that
  DWORD error = 0;          // why a read failed
};

// Ctrl+Z at the start of the line ends the input here, as the end of a file
// or pipe does (console_input.h).
bool read_console_line(line_read& r) {
  console_line line;
  for (;;) {
    wchar_t buffer[256];
    DWORD count = 0;
    SetLastError(0);
    const BOOL ok = ReadConsoleW(r.input, buffer, 256, &count, nullptr);
    // Ctrl+C ends the read with nothing in it; the control handler ends the wait.
    if ((!ok || count == 0) && GetLastError() == ERROR_OPERATION_ABORTED) continue;
    if (!ok) {
      r.error = GetLastError();
      return false;
    }
    const console_line_end end = scan_console_input(line, std::wstring_view(buffer, count));
    r.got_any = line.got_any;
    if (end != console_line_end::not_yet) return end == console_line_end::line;
  }
}

bool read_file_line(line_read& r) {
  for (;;) {
    char c = 0;
    DWORD count = 0;
    if (!ReadFile(r.input, &c, 1, &count, nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) r.error = error;
      return false;
    }
    if (count == 0) return false;
    if (c == '\n') return true;
    r.got_any = true;
  }
}

DWORD WINAPI read_line_thread(void* shared) {
  const std::unique_ptr<std::shared_ptr<line_read>> own(static_cast<std::shared_ptr<line_read>*>(shared));
  line_read& r = **own;
  r.line_ended = is_console(r.input) ? read_console_line(r) : read_file_line(r);
  return 0;
}

}  // namespace

bool input_is_console() { return is_console(GetStdHandle(STD_INPUT_HANDLE)); }

bool output_is_console(out_stream stream) { return is_console(handle_of(stream)); }

namespace {

// Writes the whole text; false (with the system's error) when a write fails.
// A console shows Unicode text whatever its code page; a file or pipe gets
// UTF-8 bytes. Before each piece, and when a piece fails, `before_piece` may
// throw (an interrupt).
template <typename check>
bool write_all(HANDLE handle, std::string_view utf8, DWORD& error, check before_piece) {
  const bool console = is_console(handle);
  const std::wstring wide = console ? wide_from_utf8(utf8) : std::wstring();
  const std::size_t size = console ? wide.size() : utf8.size();
  for (std::size_t done = 0; done < size;) {
    before_piece();
    const DWORD rest = static_cast<DWORD>(size - done);
    DWORD written = 0;
    const BOOL ok = console ? WriteConsoleW(handle, wide.data() + done, rest, &written, nullptr)
                            : WriteFile(handle, utf8.data() + done, rest, &written, nullptr);
    if (!ok || written == 0) {
      error = GetLastError();
      before_piece();  // a write the interrupt handler cancelled (a pipe nobody reads)
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

void write_text(out_stream stream, std::string_view utf8) {
  DWORD error = 0;
  if (!write_all(handle_of(stream), utf8, error, throw_if_interrupted))
    throw std::runtime_error(std::string("cannot write to ") + stream_name(stream) + ": " + system_message(error));
}

void write_report(std::string_view utf8) noexcept {
  try {
    DWORD error = 0;
    write_all(handle_of(out_stream::standard_error), utf8, error, [] {});
  } catch (...) {
    // No memory for the wide text: the exit status still tells.
  }
}

void read_line() {
  // Ctrl+C does not end a read of a pipe or file, and it ends a console read
  // before the control handler has run. So the line is read on a thread of its
  // own, which shares the result, while this one waits for the line or for
  // the interrupt; an interrupted run leaves the reader blocked until exit.
  auto r = std::make_shared<line_read>();
  r->input = GetStdHandle(STD_INPUT_HANDLE);
  auto* share = new std::shared_ptr<line_read>(r);
  const HANDLE reader = CreateThread(nullptr, 0, read_line_thread, share, 0, nullptr);
  if (reader == nullptr) {
    delete share;
    throw std::runtime_error("cannot read standard input: " + system_message(GetLastError()));
  }
  const HANDLE waits[] = {reader, interrupt_event()};
  WaitForMultipleObjects(waits[1] != nullptr ? 2 : 1, waits, FALSE, INFINITE);
  CloseHandle(reader);
  throw_if_interrupted();
  if (r->error != 0) throw std::runtime_error("cannot read standard input: " + system_message(r->error));
  if (!r->line_ended && !r->got_any) throw std::runtime_error("standard input ended before a line was entered");
}
