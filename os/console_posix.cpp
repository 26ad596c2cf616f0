#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "os/console.h"
#include "os/interrupt.h"

const char* const line_end = "\n";

namespace {

int descriptor(out_stream stream) {
  return stream == out_stream::standard_output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool input_is_console() { return isatty(STDIN_FILENO) == 1; }

bool output_is_console(out_stream stream) { return isatty(descriptor(stream)) == 1; }

void write_text(out_stream stream, std::string_view utf8) {
  const int fd = descriptor(stream);
  while (!utf8.empty()) {
    const ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw std::runtime_error(std::string("cannot write to ") + stream_name(stream) + ": " +
                               std::strerror(n < 0 ? errno : EIO));
    }
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

void read_line() {
  bool got_any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    throw_if_interrupted();  // an interrupt may also end the read as end of input
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
    if (n == 0) {
      if (got_any) return;
      throw std::runtime_error("standard input ended before a line was entered");
    }
    if (c == '\n') return;
    got_any = true;
  }
}
