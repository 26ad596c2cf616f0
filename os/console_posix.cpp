#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "os/console.h"
#include "os/interrupt.h"
#include "os/interrupt_posix.h"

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

}  // namespace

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

void write_report(std::string_view utf8) noexcept {
  // The run may have been interrupted, so the wait cannot end on that; it
  // ends when standard error takes nothing for a second instead.
  for (int tries = 0; !utf8.empty() && tries < 100; ++tries) {
    pollfd wait{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&wait, 1, 1000);
    if (ready == 0) return;
    if (ready < 0) continue;
    const ssize_t n = write_piece(STDERR_FILENO, utf8);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

void read_line() {
  bool got_any = false;
  for (;;) {
    wait_for_descriptor(STDIN_FILENO, POLLIN);
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
    if (n == 0) {
      if (got_any) return;
      throw std::runtime_error("standard input ended before a line was entered");
    }
    if (c == '\n') return;
    got_any = true;
  }
}
