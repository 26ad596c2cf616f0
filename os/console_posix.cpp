#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <poll.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "os/console.h"
#include "os/interrupt.h"
#include "os/interrupt_posix.h"

namespace os {

const char* const line_end = "\n";

namespace {

int descriptor(out_stream stream) {
  return stream == out_stream::standard_output ? STDOUT_FILENO : STDERR_FILENO;
}

// Once poll has said a pipe can take more, a write of at most PIPE_BUF bytes
// goes through without blocking, so no write can hold up an interrupt.
ssize_t write_piece(int fd, std::string_view bytes) {
  return ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
}

// The terminal's encoding when it is not UTF-8 ("GB18030", "GBK"...), else empty.
std::string terminal_codeset;

// True while the last text written to a terminal left its line open (the
// prompt), so that a report there begins on a line of its own.
bool console_line_open = false;

struct converter_closer {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// UTF-8 text in the terminal's encoding, each character it cannot hold as
// "?"; the text as it is when there is nothing to convert or no converter.
std::string for_terminal(int fd, std::string_view utf8) {
  if (terminal_codeset.empty() || isatty(fd) != 1) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, converter_closer> converter(
      ucnv_open(terminal_codeset.c_str(), &status));
  if (U_FAILURE(status)) return std::string(utf8);
  ucnv_setSubstChars(converter.get(), "?", 1, &status);
  std::u16string wide(utf8.size(), u'\0');  // UTF-16 needs no more units than UTF-8 has bytes
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  std::string bytes(static_cast<std::size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(wide_length, 4)), '\0');
  const int32_t length =
      ucnv_fromUChars(converter.get(), bytes.data(), static_cast<int32_t>(bytes.size()),
                      wide.data(), wide_length, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  bytes.resize(static_cast<std::size_t>(length));
  return bytes;
}

}  // namespace

void learn_console_encoding() {
  // LC_CTYPE is taken from the environment only while the codeset is read:
  // everything else in the program works in the C locale.
  if (std::setlocale(LC_CTYPE, "") == nullptr) return;
  const std::string codeset = nl_langinfo(CODESET);
  std::setlocale(LC_CTYPE, "C");
  const std::string plain_c = nl_langinfo(CODESET);  // "ANSI_X3.4-1968" with glibc
  if (codeset != "UTF-8" && codeset != "utf8" && codeset != plain_c) terminal_codeset = codeset;
}

void hold_closed_standard_streams() {
  // /dev/null opened the other way round: standard input write-only, the
  // outputs read-only, so a read or write there fails with EBADF.
  const int modes[] = {O_WRONLY, O_RDONLY, O_RDONLY};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", modes[fd] | O_CLOEXEC);
    if (held >= 0 && held != fd) {  // a lower number was closed too and is held first
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

bool input_is_console() { return isatty(STDIN_FILENO) == 1; }

bool output_is_console(out_stream stream) { return isatty(descriptor(stream)) == 1; }

void write_text(out_stream stream, std::string_view utf8) {
  const int fd = descriptor(stream);
  const std::string shown = for_terminal(fd, utf8);
  if (!utf8.empty() && isatty(fd) == 1) console_line_open = utf8.back() != '\n';
  utf8 = shown;
  while (!utf8.empty()) {
    wait_for_descriptor(fd, POLLOUT);
    const ssize_t n = write_piece(fd, utf8);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      throw std::runtime_error(std::string("cannot write to ") + stream_name(stream) + ": " +
                               std::strerror(n < 0 ? errno : EIO));
    }
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_report(std::string_view report) noexcept {
  std::string text;
  try {
    std::string line;
    line.reserve(report.size() + 1);
    if (console_line_open && isatty(STDERR_FILENO) == 1) line.push_back('\n');
    line.append(report.data(), report.size());
    text = for_terminal(STDERR_FILENO, line);
  } catch (...) {
    // No memory for the conversion: the report goes out as it is.
  }
  std::string_view utf8 = text.empty() ? report : std::string_view(text);
  // The run may have been interrupted, so the wait cannot end on that; it
  // ends when standard error has taken nothing for a second instead. A
  // reader that takes the report slowly gets all of it, however many writes
  // that needs; signals that cut the wait short do not lengthen it.
  using clock = std::chrono::steady_clock;
  constexpr auto patience = std::chrono::seconds(1);
  auto last_taken = clock::now();
  while (!utf8.empty()) {
    const auto waited = clock::now() - last_taken;
    if (waited >= patience) return;
    pollfd wait{STDERR_FILENO, POLLOUT, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(patience - waited);
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;  // the clock above tells a time-out from a signal
    const ssize_t n = write_piece(STDERR_FILENO, utf8);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    utf8.remove_prefix(static_cast<std::size_t>(n));
    last_taken = clock::now();
  }
}

void hold_window_after_report() noexcept {}

void read_line() {
  bool got_any = false;
  for (;;) {
    wait_for_descriptor(STDIN_FILENO, POLLIN);
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0)
      throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
    if (n == 0) {
      if (got_any) return;
      throw std::runtime_error("standard input ended before a line was entered");
    }
    if (c == '\n') return;
    got_any = true;
  }
}

}  // namespace os
