#include "os/interrupt_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "os/interrupt.h"

namespace {

// The self-pipe: the signal handler writes a byte into it, and every wait of
// the console polls its read end beside the descriptor it waits for. The byte
// is never read, so once an interrupt has come every later poll returns at
// once. A flag checked just before a blocking call would leave a window (the
// signal lands after the check and before the call, and the call then blocks
// for good); the byte in the pipe closes it.
int wake_read = -1;
int wake_write = -1;

void on_interrupt(int) {
  const int saved = errno;
  note_interrupt();
  const char byte = 1;
  // Non-blocking: a pipe already holding bytes from earlier signals just drops this one.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write, &byte, 1);
  errno = saved;
}

// Its ends are kept above the standard streams: with one of those closed,
// pipe() would hand out its number, and a write meant for standard output
// would go into the pipe instead of failing.
int above_standard_streams(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  if (moved >= 0) ::fcntl(moved, F_SETFL, ::fcntl(moved, F_GETFL) | O_NONBLOCK);
  return moved;
}

bool make_wake_pipe() {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  wake_read = above_standard_streams(ends[0]);
  wake_write = above_standard_streams(ends[1]);
  return wake_read >= 0 && wake_write >= 0;
}

}  // namespace

void install_interrupt_handler() {
  if (wake_read < 0 && !make_wake_pipe()) return;  // without it no interrupt is caught
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call must return EINTR
  // A closed terminal (SIGHUP) and a polite kill (SIGTERM) end the run as
  // Ctrl+C does, so a temporary file is removed on the way out.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void note_run_stopped() noexcept {}

void wait_for_descriptor(int fd, short events) {
  for (;;) {
    throw_if_interrupted();
    pollfd waits[2] = {{fd, events, 0}, {wake_read, POLLIN, 0}};
    const int ready = ::poll(waits, wake_read >= 0 ? 2 : 1, -1);
    throw_if_interrupted();
    if (ready > 0 && waits[0].revents != 0) return;
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return;  // the read or write reports it
  }
}
