#include <windows.h>

#include "os/interrupt.h"
#include "os/interrupt_win32.h"

namespace {

HANDLE event = nullptr;

// Ctrl+C and Ctrl+Break are noted and handled by the run itself, which then
// stops where it stands and reports; other events keep the default. The
// handler runs on a thread the system starts for it.
BOOL WINAPI on_control(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  note_interrupt();
  if (event != nullptr) SetEvent(event);
  return TRUE;
}

}  // namespace

HANDLE interrupt_event() { return event; }

void install_interrupt_handler() {
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_control, TRUE);
}
