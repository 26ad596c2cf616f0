#include <windows.h>

#include "os/interrupt.h"
#include "os/interrupt_win32.h"

namespace {

HANDLE event = nullptr;        // set at the first interrupt, for waits to end on
HANDLE main_thread = nullptr;  // the thread that runs the run
CRITICAL_SECTION stop_lock;    // orders note_run_stopped against the handler's cancels
bool run_stopped = false;

// Ends a synchronous write the main thread is blocked in (a console held
// still while the user selects text in its window; a pipe is written on a
// thread of its own, console_win32.cpp), and keeps doing so until the run
// has stopped: a call the main thread begins just after one cancel is ended
// by the next. Once the run has stopped nothing more is cancelled, so the
// failure report goes out.
void cancel_main_io_until_stopped() {
  for (;;) {
    EnterCriticalSection(&stop_lock);
    const bool stopped = run_stopped;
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
// ends the process itself. Other events keep the default.
BOOL WINAPI on_control(DWORD type) {
  const bool ends_process =
      type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !ends_process) return FALSE;
  note_interrupt();
  if (event != nullptr) SetEvent(event);
  if (main_thread != nullptr) cancel_main_io_until_stopped();
  if (ends_process) Sleep(INFINITE);  // main returns, and the process ends with this thread
  return TRUE;
}

}  // namespace

HANDLE interrupt_event() { return event; }

void install_interrupt_handler() {
  InitializeCriticalSection(&stop_lock);
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    main_thread = nullptr;
  SetConsoleCtrlHandler(on_control, TRUE);
}

void note_run_stopped() noexcept {
  if (main_thread == nullptr) return;
  EnterCriticalSection(&stop_lock);
  run_stopped = true;
  LeaveCriticalSection(&stop_lock);
}
