#pragma once

#include <filesystem>
#include <stdexcept>

namespace os {

// Thrown when the user interrupts the run (Ctrl+C; on POSIX also SIGTERM and
// SIGHUP, on Windows the console window closing, a logoff or a shutdown); the
// entry point reports it like any other failure, with its own exit status.
struct interrupted_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Installs the platform's interrupt handler (interrupt_posix.cpp,
// interrupt_win32.cpp). A signal the program was started with ignored (SIGHUP
// under nohup, SIGINT in a background job of a script) stays ignored, as the
// shell meant; on Windows an inherited "ignore Ctrl+C" stays in force. On
// POSIX a signal the program handles that it was started with blocked (a
// parent's mask lasts across exec) is unblocked: a blocked signal was never a
// request to pass it by. On POSIX also ignores SIGPIPE and SIGXFSZ, so a write
// to a closed pipe or past the file-size limit fails with an error instead of
// killing the process.
//
// The first interrupt asks the run to stop where it stands. Should the run
// still be going a second later (a library call that never returns), or
// should a second interrupt come, the handler removes the temporary file
// being written, writes the report line of interrupted_reason and ends the
// process at once with status 130.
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

// The temporary file being written, for the handler that ends the process at
// once to remove; forgotten by note_temporary_file_gone() once it is renamed
// into place or removed. A path too long to keep is not kept.
void note_temporary_file(const std::filesystem::path& path) noexcept;
void note_temporary_file_gone() noexcept;

// Bounds a call that may never return once it has failed inside a library:
// libxml2 2.9, out of memory inside a page, can loop for ever. After
// start_failure_deadline(report) the run has failure_grace_seconds to reach
// stop_failure_deadline(); past that, the process removes the temporary file,
// writes the report line of `report` (text/report.h) on standard error and
// ends at once with status 1 (an interrupt in that time ends it as interrupts
// do). Allocates nothing, so an allocator that has just failed may call it;
// the line is copied (cut at text::kept_report_bytes, room for a URL as
// reports show it). A second start before the stop changes nothing. Windows
// has no such bound.
void start_failure_deadline(const char* report) noexcept;
void stop_failure_deadline() noexcept;
constexpr unsigned failure_grace_seconds = 5;

// What the report of an interrupt says after the report's prefix.
inline constexpr const char* interrupted_reason = "interrupted";

// The exit status of an interrupted run.
constexpr int interrupted_status = 130;

}  // namespace os
