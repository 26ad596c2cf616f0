#include "os/interrupt_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "os/console.h"
#include "os/interrupt.h"
#include "text/report.h"

namespace os {

namespace {

// The self-pipe: the signal handler writes a byte into it, and every wait of
// the console polls its read end beside the descriptor it waits for. The byte
// is never read, so once an interrupt has come every later poll returns at
// once. A flag checked just before a blocking call would leave a window (the
// signal lands after the check and before the call, and the call then blocks
// for good); the byte in the pipe closes it.
int wake_read = -1;
int wake_write = -1;

// The temporary file being written, kept where a signal handler can read it:
// the path is only changed while `temporary_kept` is false.
char temporary_path[PATH_MAX];
std::atomic<bool> temporary_kept{false};
std::atomic<bool> run_stopped{false};
static_assert(std::atomic<bool>::is_always_lock_free, "must be safe in a signal handler");

// How long the run has to stop by itself after the first interrupt.
constexpr unsigned grace_seconds = 1;

// A whole report line, made ahead of time by text/report.h for a handler that
// ends the process at once and may not allocate.
struct kept_line {
  char bytes[text::kept_report_bytes];
  std::size_t size = 0;
};

// The report of an interrupt that ends the process at once, made at install.
kept_line interrupted_line;

// The report of a failed call that may not return (start_failure_deadline);
// kept where a signal handler can read it: the line is only written while
// `failure_kept` is false.
kept_line failure_line;
std::atomic<bool> failure_kept{false};
// Without the grace timer's handler, an alarm would end the process unreported.
std::atomic<bool> grace_installed{false};

// Ends the process from a signal handler, with only calls that are safe
// there: the temporary file removed, the report line, the status. The line is
// dropped when standard error cannot take it at once (a full pipe).
[[noreturn]] void end_at_once(const kept_line& report, int status) {
  if (temporary_kept.load()) ::unlink(temporary_path);
  pollfd wait{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&wait, 1, 0) == 1 && (wait.revents & POLLOUT) != 0) [[maybe_unused]]
    const ssize_t ignored = ::write(STDERR_FILENO, report.bytes, report.size);
  ::_exit(status);
}

[[noreturn]] void end_interrupted() { end_at_once(interrupted_line, interrupted_status); }

// Keeps the report line of `what` for end_at_once.
void keep_line(kept_line& line, std::string_view what) noexcept {
  line.size = text::put_report_line(line.bytes, sizeof line.bytes, what, line_end);
}

void on_interrupt(int) {
  const int saved = errno;
  // A second interrupt: the user means it, unless the run is already on its
  // way out (its report has a bound of its own).
  if (interrupted() && !run_stopped.load()) end_interrupted();
  note_interrupt();
  const char byte = 1;
  // Non-blocking: a pipe already holding bytes from earlier signals just drops this one.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write, &byte, 1);
  ::alarm(grace_seconds);
  errno = saved;
}

// The grace period is over and the run has not stopped: it is stuck in a
// call that does not look at the interrupt (a library spinning, a resolver
// that never answers), or in one that failed and has not come back.
void on_grace_over(int) {
  if (run_stopped.load()) return;
  if (interrupted()) end_interrupted();
  if (failure_kept.load()) end_at_once(failure_line, 1);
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
  keep_line(interrupted_line, interrupted_reason);
  // Past the file-size limit (ulimit -f) a write fails with EFBIG and is
  // reported like a full disk; by default the signal would end the process
  // with no report and the temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // A closed terminal (SIGHUP) and a polite kill (SIGTERM) end the run as
  // Ctrl+C does, so a temporary file is removed on the way out. A signal the
  // program was started with ignored (nohup, a background job of a script)
  // was meant to pass it by, and does.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction inherited {};
    if (sigaction(signal_number, nullptr, &inherited) != 0 || inherited.sa_handler != SIG_IGN)
      sigaddset(&interrupts, signal_number);
  }
  // Neither handler runs inside the other: a second interrupt that came
  // during the first waits until the first has returned. The grace timer is
  // set up even when interrupts cannot be caught: the failure deadline needs
  // it too.
  struct sigaction grace {};
  grace.sa_handler = on_grace_over;
  grace.sa_mask = interrupts;
  grace.sa_flags = 0;
  grace_installed.store(sigaction(SIGALRM, &grace, nullptr) == 0);
  sigset_t ours = interrupts;
  sigaddset(&ours, SIGALRM);
  if (wake_read < 0 && !make_wake_pipe()) {
    sigdelset(&ours, SIGINT);  // without the pipe no interrupt is caught
    sigdelset(&ours, SIGTERM);
    sigdelset(&ours, SIGHUP);
  } else {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call must return EINTR
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
      if (sigismember(&interrupts, signal_number) == 1) sigaction(signal_number, &action, nullptr);
  }
  // A parent's blocked mask lasts across exec (a service manager, a script
  // that blocked SIGINT around its child): kept, it would hold Ctrl+C and
  // SIGTERM back until the run ends, and the grace timer with them. Unblocked
  // only now that the handlers are in place, so a signal already waiting
  // reaches them and stops the run at its first step.
  pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
}

void note_run_stopped() noexcept {
  // Every file is closed and the temporary file gone: what is left (the
  // report, with its own bound of a second on a stream that takes nothing)
  // needs no watchdog.
  run_stopped.store(true);
  ::alarm(0);
}

void start_failure_deadline(const char* report) noexcept {
  if (failure_kept.load() || !grace_installed.load()) return;
  keep_line(failure_line, report);
  failure_kept.store(true);
  // After an interrupt its own, shorter grace is running already.
  if (!interrupted()) ::alarm(failure_grace_seconds);
}

void stop_failure_deadline() noexcept {
  if (!failure_kept.load()) return;
  failure_kept.store(false);
  ::alarm(0);
  // An interrupt that came meanwhile keeps its grace period (its handler
  // set the alarm, which was just cleared).
  if (interrupted() && !run_stopped.load()) ::alarm(grace_seconds);
}

void note_temporary_file(const std::filesystem::path& path) noexcept {
  temporary_kept.store(false);
  const std::string& text = path.native();
  if (text.size() >= sizeof temporary_path) return;
  std::memcpy(temporary_path, text.c_str(), text.size() + 1);
  temporary_kept.store(true);
}

void note_temporary_file_gone() noexcept { temporary_kept.store(false); }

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

}  // namespace os
