/*
 * Keeps one process-wide interrupt flag, set by a handler and polled by the run.
 */
#include "run/interrupt.h"

#include <csignal>

namespace {
volatile std::sig_atomic_t interrupt_seen = 0;
}

void note_interrupt() { interrupt_seen = 1; }

bool interrupted() { return interrupt_seen != 0; }

void throw_if_interrupted() {
  if (interrupted()) throw interrupted_error("interrupted");
}
