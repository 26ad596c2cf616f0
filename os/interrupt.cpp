#include "os/interrupt.h"

#include <atomic>

namespace os {

namespace {
// Set from a signal handler (POSIX) or the console's control thread (Windows).
std::atomic<bool> interrupt_seen{false};
static_assert(std::atomic<bool>::is_always_lock_free, "must be safe in a signal handler");
}  // namespace

void note_interrupt() { interrupt_seen.store(true); }

bool interrupted() { return interrupt_seen.load(); }

void throw_if_interrupted() {
  if (interrupted()) throw interrupted_error(interrupted_reason);
}

}  // namespace os
