#pragma once

namespace run {

// The whole run: creates the output folder, reads the hero list, saves every
// hero's skin images, then shows the closing prompt and waits for a line.
// Returns the exit status (0). Throws on the first failure of any step but the
// folder's creation, which is passed over.
int run_all();

// Writes the report line of `what` (text/report.h) to standard error. Never
// throws.
void report_failure(const char* what) noexcept;

}  // namespace run
