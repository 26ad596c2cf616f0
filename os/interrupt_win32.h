#pragma once

#include <windows.h>

namespace os {

// The event the console's control handler signals at Ctrl+C, so that a wait
// can end on it; nullptr before install_interrupt_handler.
HANDLE interrupt_event();

}  // namespace os
