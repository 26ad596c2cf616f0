#include <exception>

#include "os/console.h"
#include "os/interrupt.h"
#include "os/system_text.h"
#include "run/run.h"
#include "site/request.h"
#include "text/report.h"

int main() {
  os::hold_closed_standard_streams();
  os::install_interrupt_handler();
  os::learn_console_encoding();
  os::use_system_text_locale();
  try {
    site::init_requests();  // libcurl's own start-up is not thread-safe: done here, while the run
                            // is alone
    return run::run_all();
  } catch (const std::exception& e) {
    os::note_run_stopped();  // every file is closed and any temporary file removed by now
    // Memory that ran out where no step could name it says so in the
    // system's words, not as the name of a C++ type.
    run::report_failure(text::failure_text(e));
    os::hold_window_after_report();
    // An interrupt can also surface as another failure of the step it cut short.
    return os::interrupted() ? os::interrupted_status : 1;
  }
}
