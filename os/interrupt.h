#pragma once

#include <stdexcept>

// Thrown when the user interrupts the run (Ctrl+C; on POSIX also SIGTERM and
// SIGHUP, on Windows the console window closing, a logoff or a shutdown); the
// entry point reports it like any other failure, with its own exit status.
struct interrupted_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Installs the platform's interrupt handler (interrupt_posix.cpp,
// interrupt_win32.cpp). On POSIX also ignores SIGPIPE, so a write to a closed
// pipe fails with an error instead of killing the process.
void install_interrupt_handler();

// Called from the platform's handler; async-signal-safe.
void note_interrupt();

// True once the user has interrupted the run.
bool interrupted();

// Throws interrupted_error once the user has interrupted the run.
void throw_if_interrupted();

// Tells the platform's handler that the run has stopped and cleaned up after
// itself (no temporary file left). On Windows, a control event that ends the
// process (the console window closing) waits for this before it lets the
// system go on; nothing on POSIX.
void note_run_stopped() noexcept;
