#include "os/interrupt_win32.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>

#include "os/console.h"
#include "os/interrupt.h"
#include "text/report.h"

namespace os {

namespace {

HANDLE event = nullptr;        // set at the first interrupt, for waits to end on
HANDLE main_thread = nullptr;  // the thread that runs the run
CRITICAL_SECTION stop_lock;    // orders note_run_stopped against the handler's cancels
bool run_stopped = false;

// The temporary file being written, for end_at_once: the path is only
// changed while `temporary_kept` is false.
wchar_t temporary_path[MAX_PATH * 4];
std::atomic<bool> temporary_kept{false};

// How long the run has to stop by itself after the first interrupt, in the
// handler's steps of 20 ms: a second.
constexpr int grace_steps = 50;

// The report of an interrupt that ends the process at once, made at install
// by text/report.h.
char interrupted_line[text::kept_report_bytes];
std::size_t interrupted_line_size = 0;

DWORD WINAPI write_last_report(void*) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), interrupted_line,
            static_cast<DWORD>(interrupted_line_size), &written, nullptr);
  return 0;
}

// Ends the process from the handler's thread while the run is stuck in a
// call that does not look at the interrupt: the temporary file removed, the
// report, status 130. Called with stop_lock held, which it never gives back,
// so the run cannot begin a report of its own meanwhile. The report is
// written on a thread of its own and given a fifth of a second: a pipe nobody
// reads would hold the write for good. TerminateProcess, not ExitProcess: the
// stuck thread may hold a lock the C runtime's exit would wait for.
[[noreturn]] void end_at_once() {
  if (temporary_kept.load()) DeleteFileW(temporary_path);
  if (const HANDLE writer = CreateThread(nullptr, 0, write_last_report, nullptr, 0, nullptr)) {
    WaitForSingleObject(writer, 200);
    CloseHandle(writer);
  }
  TerminateProcess(GetCurrentProcess(), interrupted_status);
  for (;;) Sleep(INFINITE);
}

// Ends a synchronous write the main thread is blocked in (a console held
// still while the user selects text in its window; a pipe is written on a
// thread of its own, console_win32.cpp), and keeps doing so until the run
// has stopped: a call the main thread begins just after one cancel is ended
// by the next. Once the run has stopped nothing more is cancelled, so the
// failure report goes out.
// If the run has not stopped a second later, it is stuck (a library call
// that never returns), and the process ends at once.
void cancel_main_io_until_stopped() {
  for (int step = 0;; ++step) {
    EnterCriticalSection(&stop_lock);
    const bool stopped = run_stopped;
    if (!stopped && step == grace_steps) end_at_once();
    if (!stopped) CancelSynchronousIo(main_thread);
    LeaveCriticalSection(&stop_lock);
    if (stopped) return;
    Sleep(20);
  }
}

// Runs on a thread the system starts for each event. Ctrl+C and Ctrl+Break
// are noted, and the run stops where it stands and reports. A closed console
// window, a logoff and a shutdown are taken the same way, but the system ends
// the process as soon as the handler returns (or after a grace period of a
// few seconds), so the handler waits: the run removes its temporary file and
// ends the process itself. Other events keep the default. A second event
// while the run is still going ends the process at once.
//
// A process started with Ctrl+C ignored (CREATE_NEW_PROCESS_GROUP, or a parent
// that called SetConsoleCtrlHandler(NULL, TRUE)) inherits that state, and the
// system then calls no handler for CTRL_C_EVENT; this program never clears
// it, so such a process passes Ctrl+C by (Ctrl+Break still reaches it).
BOOL WINAPI on_control(DWORD type) {
  const bool ends_process =
      type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !ends_process) return FALSE;
  if (interrupted()) {
    EnterCriticalSection(&stop_lock);
    if (!run_stopped) end_at_once();
    LeaveCriticalSection(&stop_lock);
  }
  note_interrupt();
  if (event != nullptr) SetEvent(event);
  if (main_thread != nullptr) cancel_main_io_until_stopped();
  if (ends_process) Sleep(INFINITE);  // main returns, and the process ends with this thread
  return TRUE;
}

}  // namespace

HANDLE interrupt_event() { return event; }

void install_interrupt_handler() {
  interrupted_line_size = text::put_report_line(interrupted_line, sizeof interrupted_line,
                                                interrupted_reason, line_end);
  InitializeCriticalSection(&stop_lock);
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                       0, FALSE, DUPLICATE_SAME_ACCESS))
    main_thread = nullptr;
  SetConsoleCtrlHandler(on_control, TRUE);
}

void note_run_stopped() noexcept {
  if (main_thread == nullptr) return;
  EnterCriticalSection(&stop_lock);
  run_stopped = true;
  LeaveCriticalSection(&stop_lock);
}

void note_temporary_file(const std::filesystem::path& path) noexcept {
  temporary_kept.store(false);
  try {
    const std::wstring text = path.wstring();
    if (text.size() >= sizeof temporary_path / sizeof temporary_path[0]) return;
    std::memcpy(temporary_path, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    temporary_kept.store(true);
  } catch (...) {  // no memory for the conversion: the path is not kept
  }
}

void note_temporary_file_gone() noexcept { temporary_kept.store(false); }

// No deadline here: Ctrl+C still ends a run stuck in a failed call (its grace
// period above).
void start_failure_deadline(const char*) noexcept {}
void stop_failure_deadline() noexcept {}

}  // namespace os
