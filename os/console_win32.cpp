#include <windows.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "os/console.h"
#include "os/console_input.h"
#include "os/console_window.h"
#include "os/interrupt.h"
#include "os/interrupt_win32.h"
#include "os/windows_text.h"
#include "text/utf8.h"

namespace os {

const char* const line_end = "\r\n";

namespace {

HANDLE stream_handle(out_stream stream) {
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
  const std::unique_ptr<std::shared_ptr<line_read>> own(
      static_cast<std::shared_ptr<line_read>*>(shared));
  line_read& r = **own;
  r.line_ended = is_console(r.input) ? read_console_line(r) : read_file_line(r);
  return 0;
}

}  // namespace

void hold_closed_standard_streams() {}

void learn_console_encoding() {}

bool input_is_console() { return is_console(GetStdHandle(STD_INPUT_HANDLE)); }

bool output_is_console(out_stream stream) { return is_console(stream_handle(stream)); }

namespace {

// Writes the whole of `data` with `write_some` (a console's wide text, or a
// file's or pipe's bytes); false, with the system's error, when a write fails.
template <typename text, typename writer>
bool write_whole(const text& data, DWORD& error, writer write_some) {
  for (std::size_t done = 0; done < data.size();) {
    DWORD written = 0;
    if (!write_some(data.data() + done, static_cast<DWORD>(data.size() - done), written) ||
        written == 0) {
      error = GetLastError();
      return false;
    }
    done += written;
  }
  return true;
}

// What the writing thread is given and what it found.
struct pipe_write {
  HANDLE output = nullptr;
  std::string bytes;
  bool ok = false;
  DWORD error = 0;
};

DWORD WINAPI pipe_write_thread(void* shared) {
  const std::unique_ptr<std::shared_ptr<pipe_write>> own(
      static_cast<std::shared_ptr<pipe_write>*>(shared));
  pipe_write& w = **own;
  w.ok = write_whole(w.bytes, w.error, [&](const char* data, DWORD size, DWORD& written) {
    return WriteFile(w.output, data, size, &written, nullptr);
  });
  return 0;
}

// A write to a pipe nobody reads blocks until someone does, and nothing ends
// it there (under wine not even CancelSynchronousIo). So the bytes go out on a
// thread of their own while this one waits for it, for `wake` (the interrupt)
// or for `limit` milliseconds; a write cut short leaves its thread blocked
// until the process ends. Throws interrupted_error when `wake` ended the wait.
bool write_pipe(HANDLE output, std::string_view bytes, DWORD& error, HANDLE wake, DWORD limit) {
  auto w = std::make_shared<pipe_write>();
  w->output = output;
  w->bytes = bytes;
  auto* share = new std::shared_ptr<pipe_write>(w);
  const HANDLE writer = CreateThread(nullptr, 0, pipe_write_thread, share, 0, nullptr);
  if (writer == nullptr) {
    delete share;
    error = GetLastError();
    return false;
  }
  const HANDLE waits[] = {writer, wake};
  const DWORD woke = WaitForMultipleObjects(wake != nullptr ? 2 : 1, waits, FALSE, limit);
  CloseHandle(writer);
  if (woke != WAIT_OBJECT_0) {
    throw_if_interrupted();
    error = ERROR_TIMEOUT;
    return false;
  }
  error = w->error;
  return w->ok;
}

// True while the last text written to a console left its line open (the
// prompt), so that a report there begins on a line of its own.
bool console_line_open = false;

// A console shows Unicode text whatever its code page; a file or pipe gets
// UTF-8 bytes.
bool write_to(HANDLE output, std::string_view utf8, DWORD& error, HANDLE wake, DWORD limit) {
  if (is_console(output)) {
    if (!utf8.empty()) console_line_open = utf8.back() != '\n';
    return write_whole(wide_from_utf8(utf8), error,
                       [&](const wchar_t* data, DWORD size, DWORD& written) {
                         return WriteConsoleW(output, data, size, &written, nullptr);
                       });
  }
  if (GetFileType(output) == FILE_TYPE_PIPE) return write_pipe(output, utf8, error, wake, limit);
  return write_whole(utf8, error, [&](const char* data, DWORD size, DWORD& written) {
    return WriteFile(output, data, size, &written, nullptr);
  });
}

}  // namespace

void write_text(out_stream stream, std::string_view utf8) {
  throw_if_interrupted();
  DWORD error = 0;
  if (!write_to(stream_handle(stream), utf8, error, interrupt_event(), INFINITE)) {
    throw_if_interrupted();  // a console write the interrupt handler cancelled
    throw std::runtime_error(std::string("cannot write to ") + stream_name(stream) + ": " +
                             system_message(error));
  }
}

namespace {

// True once write_report has written the whole of its report.
bool report_written = false;

}  // namespace

void write_report(std::string_view utf8) noexcept {
  try {
    // The run may have been interrupted, so the wait cannot end on that; it
    // ends when standard error takes nothing for a second instead. The wait
    // is for one piece at a time, so a reader that takes the report slowly
    // gets all of it; pieces end between characters, as a console is given
    // each as text of its own.
    constexpr std::size_t piece_bytes = 4096;
    DWORD error = 0;
    const HANDLE output = stream_handle(out_stream::standard_error);
    std::string line;
    line.reserve(utf8.size() + 2);
    if (console_line_open && is_console(output)) line.append("\r\n");
    line.append(utf8.data(), utf8.size());
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t size = std::min(rest.size(), piece_bytes);
      while (size < rest.size() && size > 1 &&
             text::is_utf8_continuation(static_cast<unsigned char>(rest[size])))
        --size;
      if (!write_to(output, rest.substr(0, size), error, nullptr, 1000)) return;
      rest.remove_prefix(size);
    }
    report_written = true;
  } catch (...) {
    // No memory for the text: the exit status still tells.
  }
}

void hold_window_after_report() noexcept {
  try {
    const HANDLE output = stream_handle(out_stream::standard_error);
    DWORD processes[2];
    const DWORD count = GetConsoleProcessList(processes, 2);
    if (!report_written ||
        !hold_window_after_failure(count, input_is_console(), is_console(output), interrupted()))
      return;
    // A Ctrl+C ends the wait too.
    DWORD error = 0;
    if (write_to(output, close_window_prompt, error, nullptr, 1000)) read_line();
  } catch (...) {
    // The wait ended in a failure or an interrupt: the report stands, and the window may close.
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
  if (r->error != 0)
    throw std::runtime_error("cannot read standard input: " + system_message(r->error));
  if (!r->line_ended && !r->got_any)
    throw std::runtime_error("standard input ended before a line was entered");
}

}  // namespace os
