#pragma once

namespace os {

// Waits until the descriptor is ready for `events` (POLLIN or POLLOUT), or is
// closed or in error, which the read or write that follows then reports.
// Throws interrupted_error once the user has interrupted the run, whether the
// interrupt came before the wait began or during it.
void wait_for_descriptor(int fd, short events);

}  // namespace os
